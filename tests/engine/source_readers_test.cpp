// Leaving a source, by STOP or by a switch to another, through the engine's table of source calls:
// for every kind in the table, whatever read the source's ring stops with it, once, forwarding
// over UDP and ZMTP and both decoders included, and IQout's state says so.
#include "dsp/iq_ring_buffer.h"
#include "engine/control/decoder_control.h"
#include "engine/display_engine.h"
#include "engine/service_control.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "state/state_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bm {
namespace {

// Puts a real DisplayEngine through leaving each kind of source that has calls in its table, with
// counting fakes as forwarding services and a ring lent by a hook so that any kind seems to
// deliver. Each pass starts forwarding and both decoders, leaves the source one way, drains the
// shared main queue and checks that the readers stopped once and the state agrees. The counts run
// on through all passes, so the checks use differences.
struct ServiceCounts {
    int started = 0, stopped = 0;
};

class LeaveCountingForwarder : public IQForwarderService {
public:
    explicit LeaveCountingForwarder(ServiceCounts& c) : c_(c) {}
    bool start(IQRingBuffer&, const std::string&, std::uint16_t, const std::string&, double, double) override {
        ++c_.started;
        return true;
    }
    void stop() override { ++c_.stopped; }
    std::int64_t packetCount() const override { return 0; }
    std::int64_t byteCount() const override { return 0; }

private:
    ServiceCounts& c_;
};

class LeaveCountingPublisher : public IQPublisherService {
public:
    explicit LeaveCountingPublisher(ServiceCounts& c) : c_(c) {}
    bool start(IQRingBuffer&, std::uint16_t) override {
        ++c_.started;
        return true;
    }
    void stop() override { ++c_.stopped; }
    std::int64_t packetCount() const override { return 0; }
    std::int64_t byteCount() const override { return 0; }
    std::int64_t subscriberCount() const override { return 0; }

private:
    ServiceCounts& c_;
};

// The hook and the factories capture this fixture, and the ring and the counts are declared after
// the engine, so they are destroyed before it. The engine therefore has to be shut down in the
// destructor's body.
class SourceReadersTest : public test::StoreTest {
protected:
    SourceReadersTest() : s(store()), engine(nullptr) {
        // This queue is shared by the whole process; emptied here and at the end, it carries no
        // task from one test into another.
        MainQueue::shared().clear();
        engine.serviceFactories.forwarder = [this] { return std::make_unique<LeaveCountingForwarder>(udp); };
        engine.serviceFactories.publisher = [this] { return std::make_unique<LeaveCountingPublisher>(zmtp); };
        // A delivering source's ring, whatever the kind.
        engine.activeRingBufferHook = [this](const AppState&) { return ring.get(); };
        // A numeric address and a port in range, since a refused destination would keep the UDP
        // passes from starting at all.
        s.forwardIP = std::string("127.0.0.1");
        s.forwardPort = 5000;
        s.forwardZMQPort = 5001;
        s.adsbBeastEnabled = false;
        s.aisServerEnabled = false;
        s.demodMode = DemodMode::off;
    }
    ~SourceReadersTest() override {
        // Taken away first, so that nothing in the shutdown is handed the ring through the hook
        // again.
        engine.activeRingBufferHook = nullptr;
        engine.shutdown(s);
        MainQueue::shared().clear();
    }

    AppState s;
    DisplayEngine engine;
    std::shared_ptr<IQRingBuffer> ring = std::make_shared<IQRingBuffer>(1 << 16);
    ServiceCounts udp, zmtp;
};

TEST_F(SourceReadersTest, StopOrLeaveOfEveryKindStopsForwardingAndTheDecoders) {
    struct Way {
        const char* name;
        std::function<void(SourceType)> call;
        // False leaves the recording kind out of this way, which needs a connection held or a file
        // that plays.
        bool fileToo;
    };
    // The web's stop acts on a source that holds a connection (one just asked for counts); the
    // file's own ways are in the file control's tests, with a file that plays.
    const Way ways[] = {{"STOP", [&](SourceType k) { engine.stopSource(k, s); }, true},
                        {"switch", [&](SourceType k) { engine.leaveSource(k, s); }, true},
                        {"web stop", [&](SourceType) { engine.webStopSource(s, true); }, false}};
    int kinds = 0;
    for (const auto& row : kSourceTypeTable) {
        const SourceType kind = row.value;
        // Kinds without calls in the engine's table are passed over and not counted, which the
        // total at the end relies on.
        if (!engine.hasSourceCalls(kind)) continue;
        ++kinds;
        for (const Way& way : ways) {
            if (kind == SourceType::wavFile && !way.fileToo) continue;
            for (ForwardTransport transport : {ForwardTransport::udp, ForwardTransport::zmq}) {
                SCOPED_TRACE(std::string(displayName(kind)) + ", " + way.name +
                             (transport == ForwardTransport::udp ? ", UDP" : ", ZMTP"));
                ServiceCounts& c = transport == ForwardTransport::udp ? udp : zmtp;
                // A copy, while c goes on counting: the checks below compare the two.
                const ServiceCounts before = c;
                s.source = kind;
                s.forwardTransport = transport;
                engine.startForward(s);
                ASSERT_TRUE(s.forwardEnabled.get());
                s.adsbActive = true;
                s.aisActive = true;
                // The active flags alone start nothing; this tick acts on them, and the assertion
                // after it makes sure there are two running decoders to stop.
                engine.decodersTick(s);
                ASSERT_TRUE(engine.lastAdsbActive && engine.lastAisActive);

                const std::uint64_t stops = engine.sourceReaderStops;
                way.call(kind);
                // Leaving may put part of its work on the main queue, so the state is looked at
                // only when that has run.
                MainQueue::shared().drain();
                EXPECT_EQ(engine.sourceReaderStops - stops, 1u) << "the stop place ran other than once";
                // Still one start: leaving must stop the forwarder without starting another in its
                // place.
                EXPECT_EQ(c.started - before.started, 1);
                EXPECT_EQ(c.stopped - before.stopped, 1) << "the forwarder reads on";
                EXPECT_FALSE(engine.serviceControl().forwarding());
                EXPECT_FALSE(s.forwardEnabled.get()) << "IQout shown on with nothing forwarded";
                EXPECT_FALSE(engine.lastAdsbActive);
                EXPECT_FALSE(engine.lastAisActive);
                EXPECT_EQ(engine.decoderControl().adsbProcessor(), nullptr);
                EXPECT_EQ(engine.decoderControl().aisProcessor(), nullptr);
            }
        }
    }
    // Keeps the loop from passing by skipping kinds. With the recording among the 15, that is 14
    // kinds by 3 ways by 2 transports plus 4 passes for the recording, 88 in all.
    EXPECT_EQ(kinds, 15) << "every kind but the test signal has its calls";
}

}  // namespace
}  // namespace bm
