#pragma once
// The engine against simulated network receivers on loopback: the state in a fresh settings
// store, an engine with a large network ring, simulators that live as long as the test, and
// frames run as the frame loop runs them (the test's frame() drains the main queue and makes the
// engine's per-frame calls).

#include "engine/display_engine.h"
#include "platform/dispatch.h"
#include "receiver_sim/receiver_sim.h"
#include "sources/network/control_channel.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/frame_loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bm::test {

// A UDP socket holding `port` on every address, without address reuse, so nobody else binds
// it; -1 when someone holds it already.
inline int occupyUdp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool udpPortTaken(std::uint16_t port) {
    const int fd = occupyUdp(port);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

class ReceiverSimTest : public StoreTest {
protected:
    // `frameWait`: how long runFrames waits by default.
    explicit ReceiverSimTest(std::chrono::milliseconds frameWait) : s(store()), engine(nullptr), frameWait_(frameWait) {
        MainQueue::shared().clear();
        engine.networkRingCapacity = 1 << 20;
        s.isRunning = true;
        s.isPaused = false;
    }
    ~ReceiverSimTest() override {
        engine.shutdown(s);
        MainQueue::shared().clear();
    }

    // Short connect and drain waits for loopback.
    static void useLoopbackTimeouts(ControlTimeouts& t) {
        using namespace std::chrono_literals;
        t.connectWait = 1000ms;
        // A reply late under load is no lost link: no test here waits for this limit.
        t.io = 5000ms;
        t.drain = 20ms;
    }

    // One frame of the program: the main queue, then the engine's per-frame calls.
    virtual void frame() = 0;

    bool runFrames(const std::function<bool()>& done) { return runFrames(done, frameWait_); }
    bool runFrames(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return bmtest::runFrames([this] { frame(); }, done, timeout);
    }
    void runFor(std::chrono::milliseconds d) {
        runFrames([] { return false; }, d);
    }

    // A started simulator of `c`, kept until the test ends.
    sim::ReceiverSim& startSim(const sim::ReceiverSimConfig& c) {
        sims.push_back(std::make_unique<sim::ReceiverSim>(c));
        EXPECT_TRUE(sims.back()->start());
        return *sims.back();
    }
    // The same, on a control port whose `dataPorts` UDP ports from it up are free too (the
    // 4-channel mode streams to four consecutive ports above its control port).
    sim::ReceiverSim& startSimWithFreePorts(const sim::ReceiverSimConfig& c, int dataPorts) {
        for (int tries = 0; tries < 20; ++tries) {
            auto rx = std::make_unique<sim::ReceiverSim>(c);
            EXPECT_TRUE(rx->start());
            bool free = rx->port() <= 65536 - dataPorts;
            for (int k = 0; free && k < dataPorts; ++k) free = !udpPortTaken(static_cast<std::uint16_t>(rx->port() + k));
            if (free) {
                sims.push_back(std::move(rx));
                break;
            }
        }
        EXPECT_FALSE(sims.empty());
        return *sims.back();
    }

    AppState s;
    DisplayEngine engine;
    std::vector<std::unique_ptr<sim::ReceiverSim>> sims;

private:
    std::chrono::milliseconds frameWait_;
};

}  // namespace bm::test
