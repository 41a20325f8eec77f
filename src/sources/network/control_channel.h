#pragma once
// The TCP control connection shared by the three control clients: connect with retries,
// framed exchanges (one request, its reply), flush, drain, identity and value queries, and the
// client's connection state. Every exchange runs under one lock per connection, and the
// descriptor is closed only under that lock, so no request can land on a reused descriptor.
// Any thread may call any member; calls block the caller (bounded by the time-outs).

#include "sources/network/ascp_protocol.h"
#include "sources/network/tesmer_connection_state.h"

#include "platform/log.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace bm {

// Time limits of one control connection. Tests shorten them; users get the defaults.
struct ControlTimeouts {
    std::chrono::milliseconds connectWait{3000};  // per connect attempt
    std::chrono::milliseconds io{5000};           // per send, per header and per body received
    std::chrono::milliseconds drain{200};         // quiet time that ends a drain
    std::chrono::milliseconds drainLimit{1000};   // longest drain of a device that keeps sending
    std::chrono::milliseconds retryPause{500};    // between attempts on an unreachable host
};

// Which client's dialect: log prefix and the small differences between the clients.
enum class ControlStyle { tesmer, wenhart, pavlix };

// Outcome of one exchange. A NAK (header-only message) is told apart from a reply.
struct ControlReply {
    enum class Status { reply, nak, none };
    Status status = Status::none;
    Bytes params;  // the reply's parameters (after the item code); empty unless `reply`

    bool isReply() const { return status == Status::reply; }
    bool isNak() const { return status == Status::nak; }
    // Reply length for log lines: -1 without a reply, 0 for a NAK.
    int loggedLength() const { return status == Status::none ? -1 : static_cast<int>(params.size()); }
};

class ControlChannel {
public:
    using StateObserver = std::function<void(const TesmerConnectionState&)>;

    ControlChannel(ControlStyle style, ControlTimeouts timeouts);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    bool connect(const std::string& ip, std::uint16_t port);
    // Closes the socket (waking an exchange that waits on it), resets state and identity.
    void disconnect();
    // First half of a disconnect: wakes an exchange blocked on the device without closing the
    // descriptor. Failures seen from then on are not reported as the device's.
    void interrupt();
    bool closing() const { return closing_.load(); }
    bool isConnected() const { return fd_.load() >= 0; }
    // True once the device has closed its end (or the link broke), seen without reading or
    // waiting: a link nobody exchanges on would otherwise stay "connected" for good.
    bool peerClosed() const;

    void flushReceiveBuffer();
    void drainUnsolicited();
    void queryDeviceInfo();
    std::uint64_t queryFrequency();
    std::uint32_t querySampleRate();

    // Sends one complete message and waits for the reply carrying `expectedItem` (any reply
    // when absent), skipping at most four unsolicited messages.
    ControlReply exchange(const Bytes& message, std::optional<std::uint16_t> expectedItem);
    // Frames item + params itself, then exchanges.
    ControlReply exchange(std::uint16_t item, const Bytes& params, std::uint8_t msgType);

    // Closes the connection after a loss detected outside an exchange (keep-alive): wakes any
    // exchange in progress, then closes under the exchange lock and sets `state`.
    void closeLost(const TesmerConnectionState& newState);

    TesmerConnectionState state() const;
    void setState(const TesmerConnectionState& s);
    // Called after every change of `state`, on the thread that made it (a worker, the
    // keep-alive queue), possibly while an exchange holds the connection: it must not call
    // back into the client. The engine posts the state on to the main queue.
    void setStateObserver(StateObserver observer);

    std::string deviceName() const;
    std::string serialNumber() const;
    // The last exchange's request went out and nothing at all came back in time (no reply, no
    // NAK, no other message) while the link stayed up: a device that does not answer.
    bool lastExchangeUnanswered() const { return silent_.load(); }

    std::atomic<std::uint64_t> actualFrequency{0};
    std::atomic<std::uint32_t> actualSampleRate{0};
    std::atomic<int> actualGain{0};

    ControlStyle style() const { return style_; }
    const char* prefix() const { return prefix_.load(); }
    // The model named at the head of each log line, where one client serves more than one
    // (the compact client also drives the Trummock model): a literal such as "Trummock: ".
    void setPrefix(const char* literal) { prefix_.store(literal); }
    void log(std::string_view text) const;
    template <typename... Args>
    void logf(fmt::format_string<Args...> format, Args&&... args) const {
        log(fmt::format(format, std::forward<Args>(args)...));
    }

private:
    struct Message {
        std::uint16_t item = 0;  // 0 for a short message (a NAK)
        std::uint8_t type = 0;
        Bytes params;
        std::size_t bodyLength = 0;
    };
    enum class RecvResult { ok, timeout, failed };

    bool connectLocked(const std::string& ip, std::uint16_t port);
    RecvResult recvExact(std::uint8_t* buf, std::size_t n, std::chrono::milliseconds timeout);
    std::optional<Message> readOneMessage(std::chrono::milliseconds timeout);
    ControlReply exchangeLocked(const Bytes& message, std::optional<std::uint16_t> expectedItem);
    // A receive or send that broke the connection: log, close, error state (unless we are
    // the ones closing it).
    void failConnection(const std::string& logText, const std::string& stateText);
    void closeSocketLocked();  // exchange lock held
    void setIdentity(std::optional<std::string> name, std::optional<std::string> serial);

    const ControlStyle style_;
    const ControlTimeouts timeouts_;
    std::atomic<const char*> prefix_;

    std::mutex exchangeMutex_;      // one exchange (or connect, flush, drain, close) at a time
    mutable std::mutex fdMutex_;    // pairs shutdown() with close() so neither hits a reused fd
    std::atomic<int> fd_{-1};
    std::atomic<bool> silent_{false};   // see lastExchangeUnanswered()
    std::atomic<bool> closing_{false};  // disconnect in progress: failures are ours, not the device's

    mutable std::mutex stateMutex_;
    TesmerConnectionState state_ = TesmerConnectionState::disconnected();
    std::string deviceName_;
    std::string serialNumber_;
    StateObserver observer_;
};

}  // namespace bm
