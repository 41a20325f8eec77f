#pragma once
// The far end of IQout in the end-to-end tests: a UDP socket of the test, or a python3-zmq
// subscriber (tests/services/forward/peers/zmq_sub.py) that reports every message it takes. The
// test adds tests/services/forward/peer.cpp to its sources.

#include "platform/socket.h"
#include "services/forward/peer.h"
#include "state/app_state.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bmtest {

// What reaches the forwarding peer: datagrams on a UDP socket of the test, or the messages a
// python3-zmq subscriber reports receiving.
class ForwardPeer {
public:
    explicit ForwardPeer(bm::ForwardTransport t) : transport_(t) {
        std::string error;
        if (t == bm::ForwardTransport::udp) {
            udp_ = bm::udpBind(*bm::parseIPv4("127.0.0.1"), 0, 1 << 22, error);
            port_ = bm::localPort(udp_.get());
        } else {
            port_ = freeLoopbackPort(SOCK_STREAM);
        }
    }
    void pointAt(bm::AppState& s) {
        s.forwardTransport = transport_;
        s.forwardIP = std::string("127.0.0.1");
        if (transport_ == bm::ForwardTransport::udp)
            s.forwardPort = port_;
        else
            s.forwardZMQPort = port_;
    }
    // Once the publisher listens: the subscriber connects and reports every message it takes.
    void subscribe() {
        if (transport_ != bm::ForwardTransport::zmq || zmq_) return;
        zmq_ = std::make_unique<RunningPeer>(std::vector<std::string>{
            "/usr/bin/python3", forwardPeerPath("zmq_sub.py"), std::to_string(port_), "100000000",
            dir_.path() + "/sub.bin", "progress"});
        ASSERT_EQ(zmq_->readLine(), "connected") << zmq_->rest();
    }
    // Messages received so far (what arrived up to now).
    std::int64_t received() {
        if (transport_ == bm::ForwardTransport::udp) {
            char buf[65536];
            while (::recv(udp_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) ++count_;
        } else if (zmq_) {
            // The subscriber's report lines, as many as came within a moment (it may report
            // faster than they are read).
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            for (std::string line; std::chrono::steady_clock::now() < until && !(line = zmq_->readLine(std::chrono::milliseconds(50))).empty();)
                if (line != "connected") count_ = std::stoll(line);
        }
        return count_;
    }

private:
    bm::ForwardTransport transport_;
    bm::Fd udp_;
    std::uint16_t port_ = 0;
    TempDir dir_;
    std::unique_ptr<RunningPeer> zmq_;
    std::int64_t count_ = 0;
};

}  // namespace bmtest
