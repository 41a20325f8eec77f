#pragma once
// The ZMTP IQ publisher: the publish side of ZMTP 3.1 with the NULL mechanism, so any libzmq SUB
// socket can take the current source's samples. Every message is one frame holding one VITA-49
// signal data packet of 10000 complex 16-bit samples with a class identifier and a wall-clock
// timestamp. Every subscriber receives every message; one that falls more than eight messages
// behind is dropped so the others never wait for it. At most 64 subscribers are served; at the
// cap a newcomer takes the slot of one that shut its sending side and has been sent nothing
// since (see HalfClose). While no samples flow, a subscriber that shut its sending side and
// speaks ZMTP 3.1 is sent a PING command now and then, which its ZMTP layer answers and never
// passes on, and which one that closed answers with a reset, so it leaves within seconds.
//
// Threads: "IQZMQAccept" accepts connections and runs their handshakes side by side: it keeps
// accepting however many handshakes are pending (past the cap the oldest pending one makes
// room), so a peer that stalls never holds up another beyond its own deadline;
// "IQZMQPublish" reads the ring through its forward cursor and broadcasts without blocking.

#include "engine/service_control.h"
#include "platform/feed_clients.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace bm {

class IQRingBuffer;

class IQZMQPublisher final : public IQPublisherService {
public:
    static constexpr int samplesPerPacket = 10000;
    static constexpr int headerWords = 7;
    static constexpr int packetWords = 10007;
    static constexpr std::uint32_t dusmarlOUI = 0xFF5454;
    static constexpr std::uint16_t defaultPort = 50100;
    static constexpr std::size_t frameHeaderBytes = 9;
    static constexpr std::size_t packetBytes = packetWords * 4;                  // 40028
    static constexpr std::size_t messageBytes = frameHeaderBytes + packetBytes;  // 40037
    static constexpr std::size_t backlogCap = 320224;
    // Handshakes in progress at once; a new connection past this closes the oldest of them.
    static constexpr std::size_t maxHandshakes = 64;
    // Connected subscribers at once (each may hold backlogCap bytes); more are refused.
    static constexpr std::size_t maxSubscribers = 64;
    // Quiet this long, a subscriber that shut its sending side is sent a PING (ZMTP 3.1)...
    static constexpr std::chrono::seconds pingHalfClosedAfter{1};
    // ... this command, with no time-to-live and no context.
    static constexpr std::uint8_t pingCommand[9] = {0x04, 7, 4, 'P', 'I', 'N', 'G', 0, 0};

    struct Options {
        // Loopback unless the user opened the services to the network.
        in_addr bindAddress{htonl(INADDR_LOOPBACK)};
        std::chrono::milliseconds handshakeDeadline{5000};
    };

    IQZMQPublisher() : IQZMQPublisher(Options{}) {}
    explicit IQZMQPublisher(Options options);
    ~IQZMQPublisher() override;
    IQZMQPublisher(const IQZMQPublisher&) = delete;
    IQZMQPublisher& operator=(const IQZMQPublisher&) = delete;

    // True once listening (or when already running); false after a logged failure, with
    // nothing left open; throws ThreadsRefused, nothing left open, when its threads cannot be
    // made. Port 0 lets the kernel choose (see port()).
    bool start(IQRingBuffer& ring, std::uint16_t port) override;
    void stop() override;

    bool isRunning() const { return running_; }
    std::uint16_t port() const { return port_; }
    std::int64_t packetCount() const override { return packetsSent_.load(std::memory_order_relaxed); }
    std::int64_t byteCount() const override { return bytesSent_.load(std::memory_order_relaxed); }
    std::int64_t subscriberCount() const override { return clientCount_.load(std::memory_order_relaxed); }

private:
    struct Client {
        Fd fd;
        std::vector<std::uint8_t> pending;
        bool knowsPing = false;  // greeted with ZMTP 3.1 or later
        HalfClose halfClose;     // shut its sending side: still a subscriber while it reads
    };
    struct Handshake;

    void acceptLoop(std::stop_token stop);
    void publishLoop(std::stop_token stop);
    // False when the handshake failed or is complete (`done` tells which).
    bool advanceHandshake(Handshake& h, bool& done);
    // Takes a subscriber whose handshake is complete; at the cap it takes the slot of the
    // subscriber in doubt longest, or is refused.
    void admit(Fd fd, bool knowsPing);
    // Accept thread: whether a newcomer would be taken now.
    bool roomForNewcomer();
    // Says that a subscriber was refused: at once, then at most once a minute with a count.
    void noteRefused();
    // Why a subscriber leaves the table.
    enum class Fate { keep, slow, closed };
    // Sends what the socket takes from the front of the backlog; false when the peer is gone.
    bool drainPending(Client& c, HalfClose::Clock::time_point now);
    Fate broadcastTo(Client& c, const std::vector<std::uint8_t>& message, HalfClose::Clock::time_point now);
    // While no samples flow: watches a subscriber for the end of its sending and pings it when
    // due; false when the peer is gone.
    bool watchIdle(Client& c, HalfClose::Clock::time_point now);
    // Removes the subscribers whose fate is not `keep`, and logs drops and closes apart.
    // Caller holds clientLock_.
    void removeGone(std::vector<Fate>& fates);
    IQRingBuffer* lockRing(std::shared_ptr<IQRingBuffer>& hold) const;

    Options options_;
    std::uint16_t port_ = defaultPort;
    bool running_ = false;  // main thread only
    Fd listenFd_;
    NamedThread acceptThread_;
    NamedThread pumpThread_;
    std::mutex clientLock_;
    std::vector<Client> clients_;
    std::weak_ptr<IQRingBuffer> ringOwned_;
    IQRingBuffer* ring_ = nullptr;
    bool ringShared_ = false;
    std::uint8_t packetCount_ = 0;  // publish thread only
    LogThrottle refusals_;  // accept thread only
    std::atomic<std::int64_t> clientCount_{0}, packetsSent_{0}, bytesSent_{0};
};

}  // namespace bm
