// libFuzzer target: the IIOD client's reply parsing. A loopback daemon answers each connection
// with the input as its whole reply stream, then closes; the client connects (VERSION, the
// PRINT context) and, when that succeeds, reads and writes attributes from the same stream.
#include "sources/devices/pluto_sdr_client.h"

#include "platform/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class ReplyDaemon {
public:
    ReplyDaemon() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0)
            std::abort();
        socklen_t len = sizeof a;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();  // lives as long as the fuzzing process
    }
    std::uint16_t port() const { return port_; }
    void setReply(std::string reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

private:
    void serve() {
        while (true) {
            const int c = ::accept(listenFd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                reply = reply_;
            }
            std::size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            char sink[4096];
            while (::recv(c, sink, sizeof sink, 0) > 0) {
            }
            ::close(c);
        }
    }

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ReplyDaemon* daemon = [] {
        bm::setLogSink([](std::string_view) {});
        return new ReplyDaemon;
    }();
    daemon->setReply(std::string(reinterpret_cast<const char*>(data), size));
    bm::PlutoSDRClient client(1 << 12);
    if (client.connect("127.0.0.1", daemon->port())) {
        (void)client.queryFrequency();
        (void)client.querySampleRate();
        (void)client.readDeviceAttr(client.phyDevice(), "tx_path_rates");
        (void)client.setFrequency(433920000);
    }
    client.disconnect();
    return 0;
}
