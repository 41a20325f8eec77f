// Start, stop and per-frame upkeep of IQ forwarding and the two servers, against fakes of the
// services: forwarding is reported only after a real start, a refused UDP destination never
// reaches the forwarder, failed server starts switch their flag off through the main queue, and
// client counts are assigned only when they change.
#include "engine/service_control.h"
#include "dsp/iq_ring_buffer.h"
#include "platform/thread.h"
#include "state/app_state.h"
#include "state/state_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {
namespace {

// Runs ServiceControl against fake services handed in through its factories. Each fake keeps only
// a reference to a log struct in the fixture, so what it counted outlives it when ServiceControl
// replaces or drops it. A test sets the log's switches and the app state, calls a start, stop or
// per-frame method, then reads both the log and the state. beforeSamples looks after the two
// servers and the Doppler rate, afterSamples copies the forwarding counters. A failed server start
// reaches the state only once the fixture's queue is drained.
struct ForwarderLog {
    int made = 0, started = 0, stopped = 0;
    bool startSucceeds = true;
    bool noThread = false;  // the start throws as one with no thread to be had
    IQRingBuffer* ring = nullptr;
    std::string address, mode;
    std::uint16_t port = 0;
    double centerFrequency = 0, sampleRate = 0;
    std::int64_t packets = 0, bytes = 0;
};

class FakeForwarder : public IQForwarderService {
public:
    explicit FakeForwarder(ForwarderLog& log) : log_(log) {}
    bool start(IQRingBuffer& ring, const std::string& address, std::uint16_t port, const std::string& mode,
               double centerFrequency, double sampleRate) override {
        ++log_.started;
        log_.ring = &ring;
        log_.address = address;
        log_.port = port;
        log_.mode = mode;
        log_.centerFrequency = centerFrequency;
        log_.sampleRate = sampleRate;
        // Thrown after the arguments and the count are recorded, and before startSucceeds is
        // looked at, so a case with both flags set sees the exception and not a plain true.
        if (log_.noThread) throw ThreadsRefused();
        return log_.startSucceeds;
    }
    void stop() override { ++log_.stopped; }
    std::int64_t packetCount() const override { return log_.packets; }
    std::int64_t byteCount() const override { return log_.bytes; }

private:
    ForwarderLog& log_;
};

// What a FakePublisher was told and what it answers. Shared by every publisher one test makes, so
// made and stopped add up over restarts.
struct PublisherLog {
    int made = 0, stopped = 0;
    bool startSucceeds = true;
    bool noThread = false;
    std::uint16_t port = 0;
    std::int64_t packets = 0, bytes = 0, subscribers = 0;
};

class FakePublisher : public IQPublisherService {
public:
    explicit FakePublisher(PublisherLog& log) : log_(log) {}
    bool start(IQRingBuffer&, std::uint16_t port) override {
        log_.port = port;
        // The throw comes first here too: noThread wins over startSucceeds, which lets a table row
        // leave the latter true.
        if (log_.noThread) throw ThreadsRefused();
        return log_.startSucceeds;
    }
    void stop() override { ++log_.stopped; }
    std::int64_t packetCount() const override { return log_.packets; }
    std::int64_t byteCount() const override { return log_.bytes; }
    std::int64_t subscriberCount() const override { return log_.subscribers; }

private:
    PublisherLog& log_;
};

// Serves both the rigctld and the web server fake, one instance each. The port is written by the
// factory, not by the fake, because start() takes no arguments.
struct ServerLog {
    int made = 0, stopped = 0;
    bool startSucceeds = true;
    std::uint16_t port = 0;
    std::int64_t clients = 0;
    // Empty stands for a server that has not yet had a command; otherwise a time on the fixture's
    // ManualClock, never the real one.
    std::optional<Clock::TimePoint> lastCommand;
    int published = 0;
};

class FakeServer : public NetworkServerService {
public:
    explicit FakeServer(ServerLog& log) : log_(log) {}
    bool start() override { return log_.startSucceeds; }
    void stop() override { ++log_.stopped; }
    std::int64_t clientCount() const override { return log_.clients; }
    std::optional<Clock::TimePoint> lastCommandTime() const override { return log_.lastCommand; }
    // Counts the call and ignores the state it is given; the tests check how often the state is
    // handed over, not what is in it.
    void publishState(const AppState&) override { ++log_.published; }

private:
    ServerLog& log_;
};

// Owns all that ServiceControl is given. Members are built in the order declared, so the clock
// exists before the queue that takes it, and the logs and the ring before the control made in the
// constructor's body.
class ServiceControlTest : public test::StoreTest {
protected:
    ServiceControlTest() : s(store()), queue(clock) {
        ServiceControl::Factories f;
        f.forwarder = [this] {
            ++fwd.made;
            return std::make_unique<FakeForwarder>(fwd);
        };
        f.publisher = [this] {
            ++pub.made;
            return std::make_unique<FakePublisher>(pub);
        };
        // The port passed in is kept in the log, the one place where a test can see which port
        // setting a server start used.
        f.rigctld = [this](std::uint16_t port) {
            ++rig.made;
            rig.port = port;
            return std::make_unique<FakeServer>(rig);
        };
        f.webServer = [this](std::uint16_t port) {
            ++web.made;
            web.port = port;
            return std::make_unique<FakeServer>(web);
        };
        // The ring lookup reads haveRing at each call, so a test can take the ring away or give it
        // back after the control is built. A null pointer means the source has no ring.
        control = std::make_unique<ServiceControl>(
            std::move(f), [this](const AppState&) { return haveRing ? &ring : nullptr; }, queue, clock);
        s.source = SourceType::rtlSDR;
    }
    // The control goes first, while the queue, the ring and the logs its fakes write to still
    // exist. Both queues are emptied after it, so no task left from this test runs later against a
    // state that is gone.
    ~ServiceControlTest() override {
        control.reset();
        queue.clear();
        MainQueue::shared().clear();
    }

    test::LogCapture log;
    AppState s;
    ManualClock clock;
    MainQueue queue;
    IQRingBuffer ring{1024};
    bool haveRing = true;
    ForwarderLog fwd;
    PublisherLog pub;
    ServerLog rig, web;
    std::unique_ptr<ServiceControl> control;
};

TEST_F(ServiceControlTest, WithoutARingNothingStarts) {
    haveRing = false;
    s.source = SourceType::testSignal;
    // The change count is compared instead of the value: a flag switched on and straight off again
    // would read false as before, but its count would have moved.
    const auto changes = s.forwardEnabled.changeCount();
    control->startForward(s);
    EXPECT_EQ(log.count("DisplayEngine: No ring buffer for IQ forwarding (source Test Signal)"), 1) << log.all();
    EXPECT_EQ(fwd.made, 0);
    EXPECT_EQ(s.forwardEnabled.changeCount(), changes);
}

// What the pressed control says when a start does not take: the true reason, by source for a
// source without a ring (a streaming multi-channel receiver has none to forward either).
TEST_F(ServiceControlTest, ARefusedStartSaysWhy) {
    struct Case {
        SourceType source;
        bool ring;
        ForwardTransport transport;
        std::string ip;
        // The answer both fakes give to start(). Only the one the transport picks is asked, so a
        // row need not say which it means.
        bool starts;
        // The exact text forwardRefusal() must give. Empty means the start must take, and the flag
        // and forwarding() are both checked against that.
        std::string reason;
        bool noThread = false;
    };
    const std::string noSource = "No IQ source to forward: start a receiver or play a recording";
    const std::vector<Case> cases{
        {SourceType::testSignal, false, ForwardTransport::udp, "127.0.0.1", true, noSource},
        {SourceType::rtlSDR, false, ForwardTransport::udp, "127.0.0.1", true, noSource},
        {SourceType::tesmer4CH, false, ForwardTransport::udp, "127.0.0.1", true,
         "Multi-channel sources are not forwarded (Tesmer 4CH Coherent)"},
        {SourceType::tesmer4CHInterleaved, false, ForwardTransport::zmq, "127.0.0.1", true,
         "Multi-channel sources are not forwarded (Tesmer 4CH Interleaved)"},
        {SourceType::pavlix2CH, false, ForwardTransport::udp, "127.0.0.1", true,
         "Multi-channel sources are not forwarded (Pavlix 2CH)"},
        {SourceType::hollowquest, false, ForwardTransport::udp, "127.0.0.1", true,
         "Hollowquest delivers audio and a spectrum, no IQ samples to forward"},
        {SourceType::rtlSDR, true, ForwardTransport::zmq, "127.0.0.1", false, "ZMQ publisher could not listen on port 50100"},
        {SourceType::rtlSDR, true, ForwardTransport::udp, "localhost", true, "Cannot send to localhost:50001"},
        {SourceType::rtlSDR, true, ForwardTransport::udp, "127.0.0.1", false, "UDP forwarder could not start"},
        {SourceType::rtlSDR, true, ForwardTransport::udp, "127.0.0.1", true, std::string(kNoThreadReason), true},
        {SourceType::rtlSDR, true, ForwardTransport::zmq, "127.0.0.1", true, std::string(kNoThreadReason), true},
        {SourceType::rtlSDR, true, ForwardTransport::udp, "127.0.0.1", true, ""},
        {SourceType::rtlSDR, true, ForwardTransport::zmq, "127.0.0.1", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.source)) + " " + std::string(rawValue(c.transport)) + " " + c.ip);
        // Each case begins from a stopped control, so neither a service still running nor a
        // refusal from the row before can pass for this row's result.
        control->stopForward(s);
        s.source = c.source;
        haveRing = c.ring;
        s.forwardTransport = c.transport;
        s.forwardIP = c.ip;
        // Set before startForward, which makes the fake and asks it within the same call. The
        // localhost row has this true and is still refused: there the address is at fault, not the
        // service.
        fwd.startSucceeds = pub.startSucceeds = c.starts;
        fwd.noThread = pub.noThread = c.noThread;
        control->startForward(s);
        EXPECT_EQ(control->forwardRefusal(), c.reason);
        EXPECT_EQ(s.forwardEnabled.get(), c.reason.empty());
        EXPECT_EQ(control->forwarding(), c.reason.empty());
        fwd.startSucceeds = pub.startSucceeds = true;
        fwd.noThread = pub.noThread = false;
    }
    // Stopping forgets the last refusal.
    haveRing = false;
    // The last row left a source that forwarded well; with the ring taken away the same source is
    // refused, which gives the stop below a reason to forget.
    control->startForward(s);
    ASSERT_FALSE(control->forwardRefusal().empty());
    control->stopForward(s);
    EXPECT_EQ(control->forwardRefusal(), "");
}

TEST_F(ServiceControlTest, UdpForwardingStartsWithTheSettings) {
    s.forwardIP = std::string("127.0.0.1");
    s.forwardPort = 50002;
    s.forwardMode = std::string("VRT1024-CF32LE");
    s.centerFrequency = 145e6;
    s.sampleRate = 2.048e6;
    control->startForward(s);
    EXPECT_TRUE(s.forwardEnabled.get());
    // Compared by address: the forwarder must read the very ring the lookup returned.
    EXPECT_EQ(fwd.ring, &ring);
    EXPECT_EQ(fwd.address, "127.0.0.1");
    EXPECT_EQ(fwd.port, 50002);
    EXPECT_EQ(fwd.mode, "VRT1024-CF32LE");
    EXPECT_EQ(fwd.centerFrequency, 145e6);
    EXPECT_EQ(fwd.sampleRate, 2.048e6);

    // A second start first stops the running forwarder.
    control->startForward(s);
    // The two forwarders share one log: two made and one stopped means the first was stopped and
    // the second still runs.
    EXPECT_EQ(fwd.stopped, 1);
    EXPECT_EQ(fwd.made, 2);
    EXPECT_TRUE(s.forwardEnabled.get());
}

struct DestinationCase {
    std::string address;
    // Wider than a port on purpose, like the cases: narrowed to 16 bits unchecked, 65536 would
    // become 0 and -1 would become 65535, which looks like a usable port.
    std::int64_t port;
};

TEST_F(ServiceControlTest, RefusedDestinationIsNotReportedRunning) {
    const std::vector<DestinationCase> cases{
        {"", 50001}, {"localhost", 50001}, {"256.1.1.1", 50001}, {"10.0.0.1:5", 50001},
        {"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"127.0.0.1", -1},
    };
    for (const DestinationCase& c : cases) {
        SCOPED_TRACE(c.address + " " + std::to_string(c.port));
        log.clear();
        s.forwardEnabled = true;  // whatever it showed before
        s.forwardIP = c.address;
        s.forwardPort = c.port;
        control->startForward(s);
        EXPECT_FALSE(s.forwardEnabled.get());
        // Never reset between cases, so it shows that not one of the seven destinations got as far
        // as the factory.
        EXPECT_EQ(fwd.made, 0);
        EXPECT_EQ(log.count("DisplayEngine: ⚠️ IQ forwarding not started"), 1) << log.all();
    }
}

TEST_F(ServiceControlTest, ForwarderThatCannotStartIsNotReportedRunning) {
    fwd.startSucceeds = false;
    control->startForward(s);
    // Unlike a refused destination, this start does reach the forwarder; it is the forwarder's own
    // false that must keep the flag off.
    EXPECT_EQ(fwd.started, 1);
    EXPECT_FALSE(s.forwardEnabled.get());
    EXPECT_FALSE(control->forwarding());
    EXPECT_EQ(log.count("could not start"), 1) << log.all();
}

TEST_F(ServiceControlTest, ZmqPublisherCountersAndStop) {
    s.forwardTransport = ForwardTransport::zmq;
    s.forwardZMQPort = 50110;
    control->startForward(s);
    EXPECT_TRUE(s.forwardEnabled.get());
    EXPECT_EQ(pub.port, 50110);
    // The transport alone decides which factory is called: with ZMQ chosen no UDP forwarder is
    // made, even to be thrown away.
    EXPECT_EQ(fwd.made, 0);
    // The port in use stays what the panel shows when the bind port is edited while it runs.
    s.forwardZMQPort = 50111;
    EXPECT_EQ(control->publisherPort(), std::optional<std::uint16_t>(50110));

    pub.packets = 12;
    pub.bytes = 12 * 1500;
    pub.subscribers = 2;
    // The counters reach the state only through this call: 12 packets of 1500 bytes show as 12 and
    // 18000.
    control->afterSamples(s);
    EXPECT_EQ(s.forwardPacketCount.get(), 12);
    EXPECT_EQ(s.forwardByteCount.get(), 18000);
    EXPECT_EQ(s.forwardZMQClients.get(), 2);

    // A new start replaces the publisher.
    control->startForward(s);
    EXPECT_EQ(pub.made, 2);
    EXPECT_EQ(pub.stopped, 1);

    // The restart is what takes up the edited port: 50110 until then, 50111 from here on.
    EXPECT_EQ(control->publisherPort(), std::optional<std::uint16_t>(50111));
    control->stopForward(s);
    EXPECT_FALSE(control->publisherPort());
    EXPECT_FALSE(s.forwardEnabled.get());
    EXPECT_EQ(s.forwardPacketCount.get(), 0);
    EXPECT_EQ(s.forwardByteCount.get(), 0);
    EXPECT_EQ(s.forwardZMQClients.get(), 0);  // none without a publisher
    // One stop from the restart and one from stopForward, so each publisher made was stopped once.
    EXPECT_EQ(pub.stopped, 2);
    pub.packets = 99;
    control->afterSamples(s);
    EXPECT_EQ(s.forwardPacketCount.get(), 0);  // no publisher, no copy
}

TEST_F(ServiceControlTest, ZmqPortInUseLeavesForwardingOff) {
    s.forwardTransport = ForwardTransport::zmq;
    pub.startSucceeds = false;
    control->startForward(s);
    EXPECT_FALSE(s.forwardEnabled.get());
    EXPECT_FALSE(control->forwarding());
    // The port is reported for a publisher that listens; one that was made but failed to start
    // must leave this empty.
    EXPECT_FALSE(control->publisherPort());
}

// A publisher replaced by one that cannot listen leaves no subscriber count beside STOPPED.
TEST_F(ServiceControlTest, ZmqRestartThatCannotListenShowsNoSubscribers) {
    s.forwardTransport = ForwardTransport::zmq;
    control->startForward(s);
    pub.subscribers = 1;
    control->afterSamples(s);
    // Makes sure there is a count to clear. Were it still 0 here, the last check would pass
    // without showing anything.
    ASSERT_EQ(s.forwardZMQClients.get(), 1);
    pub.startSucceeds = false;
    control->startForward(s);
    EXPECT_FALSE(s.forwardEnabled.get());
    EXPECT_EQ(s.forwardZMQClients.get(), 0);
}

TEST_F(ServiceControlTest, SavedServerFlagsStartOnceInTheFirstFrame) {
    s.rigctldEnabled = true;
    s.rigctldPort = 4600;
    s.webServerEnabled = true;
    s.webServerPort = 8090;
    control->beforeSamples(s);
    // The flags are still on in the second frame, yet each factory must have been called once: a
    // server that already runs is not started again.
    control->beforeSamples(s);
    EXPECT_EQ(rig.made, 1);
    EXPECT_EQ(rig.port, 4600);
    EXPECT_EQ(web.made, 1);
    EXPECT_EQ(web.port, 8090);
    EXPECT_TRUE(control->rigctldRunning());
    EXPECT_TRUE(control->webServerRunning());
}

TEST_F(ServiceControlTest, FailedServerStartSwitchesItsFlagOffThroughTheMainQueue) {
    struct Case {
        const char* name;
        ServerLog* server;
        Published<bool>* flag;
        // A pointer to the member function, so that one loop body holds both servers to the same
        // rule.
        void (ServiceControl::*start)(AppState&);
    };
    const std::vector<Case> cases{
        {"rigctld", &rig, &s.rigctldEnabled, &ServiceControl::startRigctld},
        {"web server", &web, &s.webServerEnabled, &ServiceControl::startWebServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.server->startSucceeds = false;
        *c.flag = true;
        (control.get()->*c.start)(s);
        EXPECT_TRUE(c.flag->get()) << "changed only on the main queue";
        // Runs the queued change on this thread. The flag must still be on before this and off
        // after it.
        queue.drain();
        EXPECT_FALSE(c.flag->get());
    }
    EXPECT_FALSE(control->rigctldRunning());
    EXPECT_FALSE(control->webServerRunning());
}

TEST_F(ServiceControlTest, ServerRestartStopsTheOldOneAndCountsChangeOnlyWhenDifferent) {
    control->startRigctld(s);
    control->startRigctld(s);
    EXPECT_EQ(rig.made, 2);
    EXPECT_EQ(rig.stopped, 1);

    // Taken after both starts, so the difference below comes from the frames alone.
    const auto before = s.rigctldClients.changeCount();
    control->beforeSamples(s);  // 0 clients, as shown
    EXPECT_EQ(s.rigctldClients.changeCount(), before);
    rig.clients = 2;
    control->beforeSamples(s);
    control->beforeSamples(s);
    EXPECT_EQ(s.rigctldClients.get(), 2);
    // Two frames saw 2 clients, but only the first found the shown value different (0 to 2), hence
    // one change and not two.
    EXPECT_EQ(s.rigctldClients.changeCount(), before + 1);

    control->stopRigctld();
    // The fake's count now differs from the shown 2, so a frame that still asked the stopped
    // server would be caught.
    rig.clients = 0;
    control->beforeSamples(s);
    EXPECT_EQ(s.rigctldClients.get(), 2);  // kept after the stop
}

// Both servers answer from what the main thread hands them every frame (the web server's
// status must not wait for a main thread that is busy).
TEST_F(ServiceControlTest, EveryFrameHandsTheServersTheState) {
    control->startRigctld(s);
    control->startWebServer(s);
    // Whatever the starts themselves hand over is left out by counting from here.
    const int rigBefore = rig.published, webBefore = web.published;
    for (int frame = 0; frame < 3; ++frame) control->beforeSamples(s);
    EXPECT_EQ(rig.published, rigBefore + 3);
    EXPECT_EQ(web.published, webBefore + 3);
}

TEST_F(ServiceControlTest, SilentRigctldStopsTheDopplerDrift) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        DopplerSource source;
        bool serverRuns;
        // Age of the last command when the frame runs; empty means none has come. The cases at 500
        // ms and 1500 ms lie on either side of the limit.
        std::optional<std::chrono::milliseconds> sinceCommand;
        bool rateKept;
    };
    const std::vector<Case> cases{
        {"command 0.5 s ago", DopplerSource::rigctld, true, 500ms, true},
        {"silent 1.5 s", DopplerSource::rigctld, true, 1500ms, false},
        {"no command yet", DopplerSource::rigctld, true, std::nullopt, false},
        {"ramp source", DopplerSource::ramp, true, 1500ms, true},
        {"no server", DopplerSource::rigctld, false, 1500ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives every case a server of its own, or none: in the last case a command time is set,
        // but there is no server to ask for it, so the rate stays.
        control->stopRigctld();
        if (c.serverRuns) control->startRigctld(s);
        clock.advance(10s);
        // Worked back from the clock just advanced: for 1500 ms the command falls 8.5 s into the
        // 10 s step, so it never lies before the case began.
        rig.lastCommand = c.sinceCommand ? std::optional(clock.now() - *c.sinceCommand) : std::nullopt;
        s.dopplerSource = c.source;
        s.dopplerRateHzPerSec = 25.0;
        control->beforeSamples(s);
        // 25 Hz/s must survive or drop to exactly 0; it drops only where the source is rigctld, a
        // server runs and no recent command is known.
        EXPECT_EQ(s.dopplerRateHzPerSec.get(), c.rateKept ? 25.0 : 0.0);
    }
}

}  // namespace
}  // namespace bm
