/*
 * Drives one TCP session with a remote receiver: it connects, queries and challenges the server,
 * sends settings, then streams audio and spectrum. During setup the calling thread reads replies
 * one at a time through readSetupMessage(); after startRX() the receive thread reads the socket
 * and cuts messages out with consumeStream(). Both paths end in dispatchMessage(), whose handlers
 * store results in atomics, mutex-guarded texts or the spectrum buffers, where setup loops and
 * callers look for them. The expected order is connect(), queryDeviceInfo(), optionally
 * tryPassword(), the setters, startRX() and disconnect(). Audio passes through decoder, trimming
 * and resampler to the sink.
 */
#include "sources/remote/hollowquest_client.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "platform/log.h"
#include "platform/thread.h"
#include "sources/devices/remote_receiver_codes.h"
#include "sources/remote/g711.h"
#include "sources/remote/hollowquest_protocol.h"

namespace bm {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// At 8 kHz a block of 512 samples lasts 64 ms, which is also how often the sink's rate correction
// is read again during a long run.
constexpr std::size_t kResampleBlock = 512;  // 8 kHz input samples per resampler call
// Has to exceed the longest message the server sends, because receiveLoop() keeps a partial
// message here until its remaining bytes arrive.
constexpr std::size_t kReceiveBuffer = 256 * 1024;
constexpr auto kSendTimeout = 1000ms;
constexpr auto kSetupReadTimeout = 1000ms;
constexpr int kMaxLoggedMalformed = 5;

// Signed step for each 4-bit code of a format 2 spectrum line. handleSpectrum() adds the steps up
// from 0, so codes 1 and 2 at the start of a line give levels 7 and then 22.
constexpr int kDelta4[16] = {-1, 7, 15, 26, 42, 63, 91, 127, -128, -92, -80, -43, -28, -16, -6, -1};

// The span points into the initializer list's temporary array, which is gone at the end of the
// full expression. Use it directly as a call argument and do not store it.
std::span<const std::uint8_t> bytesOf(std::initializer_list<std::uint8_t> list) { return {list.begin(), list.size()}; }

// Text without a terminating 0 is taken whole, and an empty span gives an empty string, so a
// server reply needs no terminator to be read within its bounds.
std::string textUpToNul(std::span<const std::uint8_t> p) {
    const auto end = std::find(p.begin(), p.end(), std::uint8_t{0});
    return std::string(p.begin(), end);
}

}  // namespace

// One block of 512 samples becomes about 512 * 6 = 3072 ring samples. The extra 64 leave room for
// the rate correction, which can make a block come out slightly longer.
HollowquestClient::HollowquestClient()
    : pcm16Buf_(4096), pcmFloatBuf_(4096), resampler_(kResampleBlock), resampled_(kResampleBlock * 6 + 64) {}

// Ends the receive thread's work before the buffers, mutexes and decoder it uses are destroyed.
HollowquestClient::~HollowquestClient() { disconnect(); }

// This and the next three getters return copies made under the lock, since the receive thread may
// replace the texts while a caller is still using them.
std::string HollowquestClient::errorText() const {
    std::lock_guard lock(textMutex_);
    return errorText_;
}
std::string HollowquestClient::deviceName() const {
    std::lock_guard lock(textMutex_);
    return deviceName_;
}
std::string HollowquestClient::serialNumber() const {
    std::lock_guard lock(textMutex_);
    return serialNumber_;
}
std::string HollowquestClient::serverName() const {
    std::lock_guard lock(textMutex_);
    return serverName_;
}

// The text is stored before the status changes, so whoever sees Status::error finds the matching
// text already there.
void HollowquestClient::setError(const std::string& text) {
    {
        std::lock_guard lock(textMutex_);
        errorText_ = text;
    }
    status_ = Status::error;
}

// ---------------------------------------------------------------------------------------------
// Connection

bool HollowquestClient::connect(const std::string& host, std::uint16_t port) {
    // An open connection counts as success whatever host and port are asked for. Call disconnect()
    // first to change servers.
    if (socket_) {
        logLine("Hollowquest: Already connected");
        return true;
    }
    const auto address = resolveIPv4(host, kHostLookupTimeout);
    if (!address) {
        logf("Hollowquest: Cannot resolve '{}'", host);
        setError("Cannot resolve '" + host + "'");
        return false;
    }
    // tcpConnect() reports its error as text, so the two unreachable cases are recognised by
    // comparing with the system's own wording for those error codes.
    const std::string unreachableHost = std::strerror(EHOSTUNREACH);
    const std::string unreachableNet = std::strerror(ENETUNREACH);
    // Only an unreachable host or network is tried again, after 500 ms and at most twice. Other
    // errors, and an unreachable result on the third attempt, set the error text and return at
    // once.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ConnectResult result = tcpConnect(*address, port, 5000ms);
        if (result.fd) {
            socket_ = std::move(result.fd);
            break;
        }
        const bool unreachable = result.error == unreachableHost || result.error == unreachableNet;
        if (unreachable && attempt < 3) {
            logf("Hollowquest: Attempt {} — {} (ARP resolving), retrying in 500ms...", attempt, result.error);
            std::this_thread::sleep_for(500ms);
            continue;
        }
        if (result.error == "timed out") {
            logf("Hollowquest: Connect to {}:{} timed out", host, port);
        } else {
            const std::string reason =
                result.error == std::strerror(ECONNREFUSED) ? "Connection refused" : "Error " + result.error;
            logf("Hollowquest: {} — {}:{}", reason, host, port);
        }
        setError("Connect to " + host + ":" + std::to_string(port) + " failed: " + result.error);
        return false;
    }
    if (!socket_) return false;

    const int fd = socket_.get();
    const timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Control messages are small, and without this option the system may hold them back to merge
    // them with later ones.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t flushed = 0;
    std::uint8_t scratch[4096];
    // Drops whatever has arrived before the first request, so that parsing starts at the reply to
    // it. MSG_DONTWAIT makes the loop end as soon as nothing is waiting.
    for (;;) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) break;
        flushed += static_cast<std::size_t>(n);
    }
    if (flushed > 0) logf("Hollowquest: Flushed {} stale bytes after connect", flushed);
    host_ = host;
    port_ = port;
    {
        std::lock_guard lock(textMutex_);
        errorText_.clear();
    }
    status_ = Status::connected;
    logf("Hollowquest: TCP connected to {}:{}", host, port);
    return true;
}

void HollowquestClient::send(const std::vector<std::uint8_t>& msg) {
    // Without a socket nothing goes out, so the setters can be called before connect(), but their
    // values are not kept for sending later.
    if (!socket_ || msg.empty()) return;
    std::lock_guard lock(sendMutex_);  // messages from the keep-alive and the setters never interleave
    sendAll(socket_.get(), std::as_bytes(std::span(msg)), kSendTimeout);
}

void HollowquestClient::sendControl(int type, std::uint16_t item, std::span<const std::uint8_t> params) {
    send(hlwq::control(type, item, params));
}

void HollowquestClient::sendSecretControl(int type, std::uint16_t item, std::span<const std::uint8_t> params) {
    // As hlwq::control builds it, but every buffer that held the secret is wiped before it is freed.
    std::vector<std::uint8_t> body;
    // Reserves the full size up front, two bytes for the item and the rest for the parameters. A
    // vector that grew while being filled would free an old block with part of the secret still in
    // it.
    body.reserve(params.size() + 2);
    hlwq::put16(body, item);
    body.insert(body.end(), params.begin(), params.end());
    std::vector<std::uint8_t> frame = hlwq::message(type, body);
    send(frame);
    // Wipes by capacity rather than by size, which covers the whole allocation.
    wipeBytes(body.data(), body.capacity());
    wipeBytes(frame.data(), frame.capacity());
}

// For use before startRX(): once the receive thread is running, two readers would each take parts
// of the same byte stream and both would lose the message boundaries.
bool HollowquestClient::readSetupMessage() {
    if (!socket_) return false;
    std::uint8_t header[2];
    if (!recvExact(socket_.get(), std::as_writable_bytes(std::span(header)), kSetupReadTimeout).ok()) return false;
    const hlwq::Header h = hlwq::parseHeader(header[0], header[1]);
    // The length includes the two header bytes, so 1 is impossible and the message boundary is
    // lost. Setup gives up here, whereas consumeStream() searches on.
    if (h.length == 1) return false;
    if (h.length <= 2) return true;  // header only (a NAK): nothing to apply
    std::vector<std::byte> body;
    if (!recvExact(socket_.get(), body, h.length - 2, hlwq::kMaxBodyLength, kSetupReadTimeout).ok()) return false;
    dispatchMessage(h.type, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    return true;
}

// Sends all requests first and then collects the replies in whatever order they come. The handlers
// store them, so progress is seen by checking whether the device name has been filled in.
bool HollowquestClient::queryDeviceInfo() {
    if (!socket_) return false;
    sendControl(hlwq::typeRequestItem, hlwq::itemReceiverName);
    sendControl(hlwq::typeRequestItem, hlwq::itemSerialNumber);
    sendControl(hlwq::typeRequestItem, hlwq::itemServerName);
    sendControl(hlwq::typeRequestItem, hlwq::itemSpanRange);
    sendControl(hlwq::typeRequestRange, hlwq::itemFrequency, bytesOf({0x00}));
    {
        static constexpr char kName[] = "Brindlemoor";  // with its terminating 0
        sendControl(hlwq::typeSetItem, hlwq::itemClientName,
                    {reinterpret_cast<const std::uint8_t*>(kName), sizeof kName});
    }

    bool named = false;
    const auto phase1End = Clock::now() + 3000ms;
    // Waits up to 3 s for the name alone. A read that fails or times out ends the wait early.
    while (Clock::now() < phase1End) {
        if (!readSetupMessage()) break;
        if (!deviceName().empty()) {
            named = true;
            break;
        }
    }
    if (named) {
        const auto phase2End = Clock::now() + 1000ms;
        // The body is empty because readSetupMessage() does the work in the condition. The
        // remaining replies get up to 1 s more, and a first quiet second ends the phase through
        // the read time-out.
        while (Clock::now() < phase2End && readSetupMessage()) {
        }
        logf("Hollowquest: Device = {}, Serial = {}", deviceName(), serialNumber());
        logf("Hollowquest: Freq range: {} – {} Hz", minFrequency(), maxFrequency());
        logf("Hollowquest: Span range: {} – {} Hz", rxSpanMin(), rxSpanMax());
    }
    // The challenge runs even when no name came, but a missing name is the error reported first.
    const bool verified = runChallenge();
    if (!named) {
        setError("No receiver name from the server (handshake failed)");
        return false;
    }
    if (!verified) {
        setError("Server failed the security check");
        return false;
    }
    return true;
}

// Sends a random seed and waits until handleControl() has compared the reply with the answer
// computed from the same seed. A wrong answer ends the wait just as a right one does; only silence
// or a failed read counts as no response.
bool HollowquestClient::runChallenge() {
    std::random_device random;
    securitySeed_ = static_cast<std::uint32_t>(random());
    // Both flags are cleared before the request goes out, so a result left from an earlier
    // challenge cannot end the wait below.
    securityVerified_ = false;
    challengeAnswered_ = false;
    std::vector<std::uint8_t> params{0x01};
    hlwq::put32(params, securitySeed_);
    sendControl(hlwq::typeRequestItem, hlwq::itemChallenge, params);
    const auto end = Clock::now() + 3000ms;
    while (Clock::now() < end && !challengeAnswered_) {
        if (!readSetupMessage()) break;
    }
    if (securityVerified_) {
        logLine("Hollowquest: Security check passed");
        logLine("Hollowquest: (the check uses no shared secret: it does not authenticate the server, and the "
                "password is sent in clear)");
        return true;
    }
    if (!challengeAnswered_) logLine("Hollowquest: Security check — no response");
    return false;
}

// Needs a successful challenge from queryDeviceInfo() first. Only the receive password decides the
// result; the reply to a transmit password is at most logged.
HollowquestClient::PasswordResult HollowquestClient::tryPassword(const SecretBuffer& password, bool transmitting) {
    if (!socket_) return PasswordResult::notSent;
    if (!securityVerified_) {
        // Not to a server that did not even answer the challenge (which proves nothing more).
        logLine("Hollowquest: Password not sent (the server did not answer the challenge)");
        return PasswordResult::notSent;
    }
    // The password with its terminating 0, straight from its own pages.
    const std::span<const std::uint8_t> params(reinterpret_cast<const std::uint8_t*>(password.c_str()),
                                               password.size() + 1);
    // Reset before sending: the loop below waits for a value of 0 or more, and an old verdict
    // would satisfy it at once.
    rxPasswordVerdict_ = -1;
    sendSecretControl(hlwq::typeSetItem, hlwq::itemRxPassword, params);
    if (transmitting) sendSecretControl(hlwq::typeSetItem, hlwq::itemTxPassword, params);
    const auto end = Clock::now() + 2000ms;
    while (Clock::now() < end && rxPasswordVerdict_ < 0) {
        if (!readSetupMessage()) break;
    }
    switch (rxPasswordVerdict_.load()) {
        case 0: return PasswordResult::accepted;
        case 1:
            setError("Password rejected");
            return PasswordResult::rejected;
        // Unlike a rejection this leaves the status as it was, so startRX() is still possible
        // after an unanswered password.
        default:
            logLine("Hollowquest: No answer to the password");
            return PasswordResult::noAnswer;
    }
}

// ---------------------------------------------------------------------------------------------
// Setters

void HollowquestClient::setFrequency(std::uint64_t hz) {
    std::vector<std::uint8_t> p{0x00};
    // The field is five bytes wide. Higher values are held at 2^40 - 1 instead of losing their top
    // bits and tuning somewhere else.
    hlwq::put40(p, std::min<std::uint64_t>(hz, (std::uint64_t{1} << 40) - 1));
    sendControl(hlwq::typeSetItem, hlwq::itemFrequency, p);
}

void HollowquestClient::setDemodMode(std::uint8_t code) {
    sendControl(hlwq::typeSetItem, hlwq::itemDemodMode, bytesOf({0x00, code}));
}

void HollowquestClient::setRFGain(std::int8_t db) {
    // Rounds to the steps 0, -10, -20 and -30 dB: -4 gives 0, -5 and -14 give -10, -15 gives -20
    // and -25 gives -30. Positive values become 0. The result travels as a two's complement byte,
    // so -10 is sent as 0xF6.
    const std::int8_t snapped = db >= -4 ? 0 : db >= -14 ? -10 : db >= -24 ? -20 : -30;
    sendControl(hlwq::typeSetItem, hlwq::itemRFGain, bytesOf({0x00, static_cast<std::uint8_t>(snapped)}));
}

void HollowquestClient::setAFGain(std::uint8_t level) {
    sendControl(hlwq::typeSetItem, hlwq::itemAFGain, bytesOf({0x00, std::min<std::uint8_t>(level, 99)}));
}

void HollowquestClient::setAGC(std::int8_t threshold, std::uint8_t slope, std::uint16_t decay) {
    // The signed threshold is sent as its two's complement byte; -100 becomes 0x9C.
    std::vector<std::uint8_t> p{0x00, static_cast<std::uint8_t>(threshold), slope};
    hlwq::put16(p, decay);
    sendControl(hlwq::typeSetItem, hlwq::itemAGC, p);
}

void HollowquestClient::setDemodFilter(std::int16_t loCut, std::int16_t hiCut, std::int16_t offset) {
    std::vector<std::uint8_t> p{0x00};
    // The casts keep the bit pattern of negative edges, so a low cut of -2800 goes out as the
    // 16-bit value 0xF510.
    hlwq::put16(p, static_cast<std::uint16_t>(loCut));
    hlwq::put16(p, static_cast<std::uint16_t>(hiCut));
    hlwq::put16(p, static_cast<std::uint16_t>(offset));
    sendControl(hlwq::typeSetItem, hlwq::itemDemodFilter, p);
}

void HollowquestClient::setSquelchThreshold(std::int16_t db) {
    std::vector<std::uint8_t> p{0x00};
    // Limits the threshold to -160 … 0 dB before the cast, so a positive value is sent as 0.
    hlwq::put16(p, static_cast<std::uint16_t>(std::clamp<std::int16_t>(db, -160, 0)));
    sendControl(hlwq::typeSetItem, hlwq::itemSquelch, p);
}

void HollowquestClient::applyAudioMode(std::uint8_t mode) {
    currentAudioCompression_ = mode;
    // ADPCM decoding depends on the samples before it, so state from the old mode would distort
    // the start of the new stream.
    g726_.reset();
    if (mode >= HLWQ_COMP_MODE_G726_40 && mode <= HLWQ_COMP_MODE_G726_16) {
        // The number of bits per code word is 8 - mode, so mode 4 selects 4 bits. rateFromRaw()
        // accepts 2 to 5 and its result is used unchecked, so the mode constants in the condition
        // must stay within 3 to 6.
        g726_.setRate(*G726Decoder::rateFromRaw(8 - mode));
    }
}

void HollowquestClient::setAudioCompression(std::uint8_t mode) {
    // Only before streaming: afterwards the receive thread owns the decoder, and a message in
    // the new mode switches it there.
    if (!running_) applyAudioMode(mode);
    sendControl(hlwq::typeSetItem, hlwq::itemAudioCompression, bytesOf({0x00, mode}));
    sendControl(hlwq::typeSetItem, hlwq::itemAudioCompression2, bytesOf({0x00, mode}));
}

void HollowquestClient::setVideoCompression(std::uint8_t mode) {
    sendControl(hlwq::typeSetItem, hlwq::itemSpectrumCompression, bytesOf({0x02, mode}));
}

void HollowquestClient::setSpectrumSettings(std::uint32_t span, std::uint16_t points, std::int16_t maxDB,
                                            std::int16_t minDB, std::uint8_t averaging, std::uint8_t updateRate) {
    {
        // The new size and scale are in place before the request is sent, so the first line in the
        // new format is decoded with them. Clearing the flag keeps a line in the old scale from
        // being handed out.
        std::lock_guard lock(spectrumMutex_);
        spectrumNumPoints_ = points;
        spectrumMinDB_ = minDB;
        spectrumMaxDB_ = maxDB;
        spectrumBufA_.assign(points, static_cast<float>(minDB));
        spectrumBufB_.assign(points, static_cast<float>(minDB));
        spectrumNewData_ = false;
    }
    std::vector<std::uint8_t> p;
    hlwq::put32(p, span);
    hlwq::put16(p, points);
    hlwq::put16(p, static_cast<std::uint16_t>(maxDB));
    hlwq::put16(p, static_cast<std::uint16_t>(minDB));
    p.push_back(averaging);
    p.push_back(updateRate);
    sendControl(hlwq::typeSetItem, hlwq::itemSpectrumSettings, p);
}

// ---------------------------------------------------------------------------------------------
// Streaming

bool HollowquestClient::startRX() {
    if (!socket_) return false;
    // A second call while streaming succeeds without touching the counters or sending anything.
    if (running_) return true;
    if (status_ == Status::error) return false;  // e.g. a rejected password: never stream
    audioPacketsReceived_ = 0;
    spectrumPacketsReceived_ = 0;
    audioSamplesDropped_ = 0;
    audioSamplesWritten_ = 0;
    keepaliveCount_ = 0;
    {
        std::lock_guard lock(spectrumMutex_);
        spectrumNewData_ = false;
    }
    resampler_.reset();
    // Starts with a full second of silence credit. The empty time point tells writeSilence() that
    // there is no earlier message to measure elapsed time from.
    silenceCredit_ = kMaxSilenceRun;
    silenceCreditAt_ = {};
    sendControl(hlwq::typeSetItem, hlwq::itemReceiverState, bytesOf({0x00, hlwq::kRun, 0x00, 0x00}));
    // Asks for a large socket buffer so that data can wait in the system while the loop is busy
    // decoding. The system may grant less.
    const int size = 4 * 1024 * 1024;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const Status before = status_;
    // Flag and status are set before the thread exists. receiveLoop() tests running_ at once and
    // would leave if it were still false, and a status written later could cover an "ended" set by
    // a loop that stopped quickly.
    running_ = true;
    status_ = Status::streaming;
    thread_ = NamedThread("HollowquestRX", [this](std::stop_token stop) { receiveLoop(stop); });
    rxThreadRefused_ = !thread_.running();
    if (!thread_.running()) {
        // No thread to be had: not streaming, which the connect reports.
        running_ = false;
        status_ = before;
        logf("Hollowquest: ⚠️ RX not started — {}", kNoThreadReason);
        return false;
    }
    logLine("Hollowquest: RX started");
    return true;
}

// For a loop that ends by itself. The callback comes last, so it already sees running() false, the
// reason in errorText() and the status "ended". It runs on the receive thread, still inside
// receiveLoop().
void HollowquestClient::endLoop(const std::string& reason) {
    running_ = false;
    {
        std::lock_guard lock(textMutex_);
        errorText_ = reason;
    }
    status_ = Status::ended;
    if (onEnded_) onEnded_(reason);
}

void HollowquestClient::receiveLoop(std::stop_token stop) {
    logLine("Hollowquest: Receive loop started");
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    std::size_t filled = 0;
    auto nextTick = Clock::now() + keepaliveInterval_;
    const int fd = socket_.get();
    while (running_ && !stop.stop_requested()) {
        const auto now = Clock::now();
        if (now >= nextTick) {
            // Advances from the planned time and not from now, so small delays do not add up.
            nextTick += keepaliveInterval_;
            const int count = ++keepaliveCount_;
            // handleControl() sets the count back to 0; audio and spectrum messages do not. With
            // the 5 s interval and no control message coming in, requests go out after 5, 10 and
            // 15 s and the tick at 20 s reaches 4 and gives up.
            if (count >= 4) {
                logLine("Hollowquest: Keepalive timeout — disconnecting");
                endLoop("Keepalive timeout: the server stopped answering");
                break;
            }
            sendControl(hlwq::typeRequestItem, hlwq::itemKeepalive);
        }
        // Sleeps until the next tick at the latest. The upper limit of 250 ms bounds how long a
        // stop request can go unnoticed, and the lower limit of 1 ms covers a tick that is already
        // due, where the difference is zero or negative.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
        const IoResult r = recvSome(fd, std::as_writable_bytes(std::span(buffer).subspan(filled)),
                                    std::clamp(wait, 1ms, 250ms));
        if (r.status == IoStatus::timeout) continue;
        if (!r.ok() || r.bytes == 0) {
            // disconnect() clears running_ before it shuts the socket down, so a read that fails
            // for that reason is not reported as a lost connection.
            if (running_ && !stop.stop_requested()) {
                const std::string reason = r.status == IoStatus::closed ? "Connection closed by the server"
                                                                       : "Receive failed: " + r.error;
                logf("Hollowquest: recv failed, {}", r.status == IoStatus::closed ? "connection closed" : r.error);
                endLoop(reason);
            }
            break;
        }
        filled += r.bytes;
        // With 100 bytes buffered and 84 of them consumed, the last 16 move to the front and the
        // next read appends after them. The regions may overlap, hence memmove.
        const std::size_t used = consumeStream({buffer.data(), filled});
        std::memmove(buffer.data(), buffer.data() + used, filled - used);
        filled -= used;
    }
    logf("Hollowquest: Receive loop ended — {} audio, {} spectrum", audioPacketsReceived_.load(),
         spectrumPacketsReceived_.load());
}

std::size_t HollowquestClient::consumeStream(std::span<const std::uint8_t> data) {
    std::size_t pos = 0;
    // The subtraction cannot wrap: pos moves by one while at least two bytes remain, or by a
    // length already checked against the remainder.
    while (data.size() - pos >= 2) {
        const hlwq::Header h = hlwq::parseHeader(data[pos], data[pos + 1]);
        if (h.length == 1) {  // cannot be a message: step over one byte to resynchronise
            ++pos;
            continue;
        }
        // The message is not complete yet. If its header says 6 and 4 bytes are here, all 4 stay
        // for the next call.
        if (data.size() - pos < h.length) break;
        // A message of just a header is consumed without being dispatched.
        if (h.length > 2) dispatchMessage(h.type, data.subspan(pos + 2, h.length - 2));
        pos += h.length;
    }
    return pos;
}

// Returns a copy of the buffer that is not the next write target, which is the last finished line.
// Each line is handed out at most once, and lines that arrive between two polls replace one
// another.
std::optional<std::vector<float>> HollowquestClient::getLatestSpectrum() {
    std::lock_guard lock(spectrumMutex_);
    if (!spectrumNewData_) return std::nullopt;
    spectrumNewData_ = false;
    return spectrumWriteToA_ ? spectrumBufB_ : spectrumBufA_;
}

// The order matters. Clearing running_ first marks the end as intended, the stop message needs the
// socket still open, and the shutdown wakes a waiting read. The thread is stopped before the
// socket is closed because receiveLoop() holds the bare descriptor, whose number the system could
// reuse. May be called again or without a connection.
void HollowquestClient::disconnect() {
    const bool wasRunning = running_.exchange(false);
    if (wasRunning && socket_) sendControl(hlwq::typeSetItem, hlwq::itemReceiverState, bytesOf({0x00, hlwq::kStop, 0x00, 0x00}));
    if (socket_) socket_.shutdown();  // wakes the receive thread
    thread_.stop();
    const bool wasOpen = static_cast<bool>(socket_);
    socket_.reset();
    {
        std::lock_guard lock(textMutex_);
        deviceName_.clear();
        serialNumber_.clear();
        serverName_.clear();
    }
    audioPacketsReceived_ = 0;
    spectrumPacketsReceived_ = 0;
    keepaliveCount_ = 0;
    sMeterDB_ = -120.0f;
    {
        std::lock_guard lock(spectrumMutex_);
        spectrumNewData_ = false;
    }
    securityVerified_ = false;
    securitySeed_ = 0;
    // Back to the values a new client starts with, so the limits of one server do not carry over
    // to the next.
    rxSpanMin_ = 1000;
    rxSpanMax_ = 10'000'000;
    g726_.reset();
    status_ = Status::closed;
    if (wasOpen) logLine("Hollowquest: Disconnected");
}

// ---------------------------------------------------------------------------------------------
// Messages

void HollowquestClient::countMalformed(const char* what) {
    // The total keeps counting past the logging limit, so a stream of bad messages shows in
    // malformedMessages() without filling the log. It is not reset between connections.
    const auto n = ++malformedMessages_;
    if (n <= kMaxLoggedMalformed) logf("Hollowquest: Ignored malformed {} message", what);
}

// Runs on the calling thread during setup and on the receive thread while streaming. Unknown types
// are ignored and not counted as malformed.
void HollowquestClient::dispatchMessage(int type, std::span<const std::uint8_t> body) {
    switch (type) {
        case hlwq::typeSetItem:
        case hlwq::typeRequestItem: handleControl(body); break;
        case hlwq::typeRequestRange: handleRange(body); break;
        case hlwq::typeAudio: handleAudio(body); break;
        case hlwq::typeSpectrum: handleSpectrum(body); break;
        default: break;
    }
}

void HollowquestClient::handleControl(std::span<const std::uint8_t> body) {
    if (body.size() < 2) {
        countMalformed("control");
        return;
    }
    // A control message for any item, even an unknown one, proves that the server still answers
    // and restarts the keep-alive count.
    keepaliveCount_ = 0;
    const std::uint16_t item = hlwq::get16(body.data());
    const auto p = body.subspan(2);
    switch (item) {
        case hlwq::itemReceiverName: {
            std::lock_guard lock(textMutex_);
            deviceName_ = textUpToNul(p);
            break;
        }
        case hlwq::itemSerialNumber: {
            std::lock_guard lock(textMutex_);
            serialNumber_ = textUpToNul(p);
            break;
        }
        case hlwq::itemServerName: {
            std::lock_guard lock(textMutex_);
            serverName_ = textUpToNul(p);
            break;
        }
        case hlwq::itemChallenge: {
            if (p.size() < 5) {
                countMalformed("challenge");
                break;
            }
            const std::uint32_t answer = hlwq::get32(p.data() + 1);
            const std::uint32_t expected = hlwq::challengeAnswer(securitySeed_);
            // The result is stored before challengeAnswered_, the flag that ends the wait in
            // runChallenge(). The reply mirrors the request: one leading byte, which is skipped,
            // and then the 32-bit value.
            securityVerified_ = answer == expected;
            challengeAnswered_ = true;
            if (answer != expected) {
                logf("Hollowquest: Security mismatch — server={:08X} expected={:08X}", answer, expected);
            }
            break;
        }
        case hlwq::itemRxPassword:
            // Only a first byte of 0xFF means rejection; other replies, including one without
            // parameters, set the accepted verdict that tryPassword() waits for.
            if (!p.empty() && p[0] == 0xFF) {
                logLine("Hollowquest: RX password rejected");
                rxPasswordVerdict_ = 1;
            } else {
                logLine("Hollowquest: RX password accepted");
                rxPasswordVerdict_ = 0;
            }
            break;
        case hlwq::itemTxPassword:
            if (!p.empty() && p[0] == 0xFF) logLine("Hollowquest: TX password rejected");
            break;
        case hlwq::itemSpanRange: {
            if (p.size() < 8) {
                countMalformed("span range");
                break;
            }
            const std::uint32_t lo = hlwq::get32(p.data());
            const std::uint32_t hi = hlwq::get32(p.data() + 4);
            // The limits are checked separately, and one outside 1,000 … 9,999,999 falls back to
            // its default. A reply of 0 and 12,000,000 therefore gives 1,000 and 10,000,000.
            rxSpanMin_ = (lo >= 1000 && lo <= 9'999'999) ? lo : 1000;
            rxSpanMax_ = (hi >= 1000 && hi <= 9'999'999) ? hi : 10'000'000;
            logf("Hollowquest: Span range {} – {} Hz", rxSpanMin_.load(), rxSpanMax_.load());
            break;
        }
        default: break;
    }
}

void HollowquestClient::handleRange(std::span<const std::uint8_t> body) {
    if (body.size() < 14 || hlwq::get16(body.data()) != hlwq::itemFrequency) {
        countMalformed("range");
        return;
    }
    // Byte 3 holds the number of ranges, each 10 bytes long: a 5-byte low and a 5-byte high
    // frequency. One range needs 14 bytes and two need 24. All must be present, though only the
    // first is used.
    const std::size_t n = body[3];
    if (n == 0 || body.size() < n * 10 + 4) {
        countMalformed("range");
        return;
    }
    const std::uint64_t lo = hlwq::get40(body.data() + 4);
    const std::uint64_t hi = hlwq::get40(body.data() + 9);
    minFrequency_ = lo;
    maxFrequency_ = hi;
    logf("Hollowquest: RX range {} – {} Hz", lo, hi);
}

void HollowquestClient::handleAudio(std::span<const std::uint8_t> body) {
    if (body.size() < 3) {
        countMalformed("audio");
        return;
    }
    // The level comes in signed tenths of a dB, so -735 reads as -73.5.
    sMeterDB_ = static_cast<float>(static_cast<std::int16_t>(hlwq::get16(body.data()))) / 10.0f;
    const std::uint8_t mode = body[2];
    // The mode named in the message decides, not the one last requested, so a change by the server
    // takes effect exactly at the first message that uses it.
    if (mode != currentAudioCompression_) applyAudioMode(mode);
    const auto payload = body.subspan(3);
    const std::size_t n = payload.size();
    ++audioPacketsReceived_;

    // A two-byte payload is a count of silent samples and not audio, in whatever mode the message
    // names.
    if (n == 2) {
        writeSilence(hlwq::get16(payload.data()));
        return;
    }
    // The buffers only grow, so after the largest message no further allocation is needed.
    auto grow = [this](std::size_t need) {
        if (pcm16Buf_.size() < need) pcm16Buf_.assign(need, 0);
        if (pcmFloatBuf_.size() < need) pcmFloatBuf_.assign(need, 0.0f);
    };
    if (mode == HLWQ_COMP_MODE_G711) {
        grow(n);
        G711::ulawDecode(pcm16Buf_.data(), payload.data(), static_cast<int>(n));
        for (std::size_t i = 0; i < n; ++i) pcmFloatBuf_[i] = pcm16Buf_[i] * (1.0f / 32768.0f);
        writeAudio(pcmFloatBuf_.data(), n);
    } else if (mode == HLWQ_COMP_MODE_RAW) {
        grow(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Raw samples are signed 8-bit values: 64 becomes 16384 / 32768 = 0.5 and -128 becomes
            // -1.0.
            pcmFloatBuf_[i] = static_cast<float>(static_cast<std::int8_t>(payload[i]) * 256) / 32768.0f;
        }
        writeAudio(pcmFloatBuf_.data(), n);
    } else if (mode >= HLWQ_COMP_MODE_G726_40 && mode <= HLWQ_COMP_MODE_G726_16) {
        const std::size_t width = static_cast<std::size_t>(g726_.rate());
        // Number of whole code words: 160 bytes at 4 bits give 320 samples, and 100 bytes at 3
        // bits give 266 with 2 bits left over.
        const std::size_t k = n * 8 / width;
        grow(k + 1);
        const std::size_t bytes = g726_.decode(pcm16Buf_.data(), payload.data(), 0, n * 8);
        const std::size_t samples = bytes / 2;
        for (std::size_t i = 0; i < samples; ++i) pcmFloatBuf_[i] = pcm16Buf_[i] * (1.0f / 32768.0f);
        if (samples > 0) writeAudio(pcmFloatBuf_.data(), samples);
    }
}

void HollowquestClient::writeSilence(std::size_t count) {
    // A server-supplied count (up to 65,535 = 8 s) is capped so silence never floods the ring,
    // and the silence written over time is bounded by the time that passed: each run is
    // resampled, so a flood of short messages would otherwise cost far more than real time.
    const auto now = Clock::now();
    if (silenceCreditAt_ != Clock::time_point{}) {
        const double elapsed = std::chrono::duration<double>(now - silenceCreditAt_).count();
        // Credit grows by 8000 samples per second up to one full run; half a second of waiting
        // adds 4000.
        silenceCredit_ = std::min<double>(kMaxSilenceRun, silenceCredit_ + elapsed * kAudioRate);
    }
    silenceCreditAt_ = now;
    // With a credit of 8000, a count of 10,000 writes 8000 samples and counts 2000 * 6 = 12,000
    // ring samples as dropped. Any fraction of a sample stays in the credit.
    const std::size_t run = std::min<std::size_t>(count, static_cast<std::size_t>(silenceCredit_));
    silenceCredit_ -= static_cast<double>(run);
    if (count > run) audioSamplesDropped_ += static_cast<std::int64_t>((count - run) * kRingPerAudio);
    static const std::vector<float> zeros(kResampleBlock, 0.0f);
    for (std::size_t done = 0; done < run;) {
        const std::size_t chunk = std::min(run - done, kResampleBlock);
        resampleToSink(zeros.data(), chunk);
        done += chunk;
    }
}

void HollowquestClient::writeAudio(const float* samples, std::size_t count) {
    // The sink's rate lock holds the ring at half. Audio fills it only up to three quarters: an
    // output further off the server's clock than the lock follows would otherwise keep it full,
    // and a silence message would find no room and be cut short. The excess is dropped here,
    // before the resampler, so silence still in its delay line comes out in full.
    std::size_t keep = count;
    if (audioSink_ != nullptr) {
        // Room is measured in 48 kHz samples and divided by 6 for the input side: a ring of 48,000
        // holding 30,000 has 6000 left below its three quarters, enough for 1000 input samples.
        // Silence can take the ring above that mark, which makes the room negative and drops the
        // whole message.
        const std::int64_t room = audioSink_->capacity() * 3 / 4 - audioSink_->available();
        keep = std::min<std::size_t>(count, static_cast<std::size_t>(std::max<std::int64_t>(room, 0) / kRingPerAudio));
    }
    if (count > keep) audioSamplesDropped_ += static_cast<std::int64_t>((count - keep) * kRingPerAudio);
    resampleToSink(samples, keep);
}

void HollowquestClient::resampleToSink(const float* samples, std::size_t count) {
    // 8 kS/s to the ring's 48 kHz, in blocks the resampler and the ring can take, steered by
    // the sink's rate lock.
    for (std::size_t done = 0; done < count;) {
        // The rate is input samples per output sample, nominally 8000 / 48000 = 1/6. A positive
        // correction raises it and yields fewer ring samples, which lets the ring drain.
        const double rate = kAudioRate / kRingRate * (1.0 + (audioSink_ ? audioSink_->rateCorrection() : 0.0));
        const std::size_t chunk = std::min(count - done, kResampleBlock);
        const std::int64_t produced =
            resampler_.resample(samples + done, static_cast<std::int64_t>(chunk), resampled_.data(),
                                static_cast<std::int64_t>(resampled_.size()), rate);
        writeToSink(resampled_.data(), produced);
        done += chunk;
    }
}

void HollowquestClient::writeToSink(const float* samples, std::int64_t count) {
    if (count <= 0) return;
    // Without a sink the samples count as written, so the counters still show that audio is
    // arriving and being decoded.
    if (audioSink_ == nullptr) {
        audioSamplesWritten_ += count;
        return;
    }
    // Only what fits: overrunning the ring would discard audio not yet played and wrap past its end.
    const std::int64_t room = std::max<std::int64_t>(audioSink_->capacity() - audioSink_->available(), 0);
    // When the ring is nearly full the front part is written and the tail counted as dropped, so
    // written and dropped together make up the count.
    const std::int64_t n = std::min(count, room);
    if (n > 0) audioSink_->write(samples, n);
    audioSamplesWritten_ += n;
    audioSamplesDropped_ += count - n;
}

void HollowquestClient::handleSpectrum(std::span<const std::uint8_t> body) {
    if (body.empty()) {
        countMalformed("spectrum");
        return;
    }
    const std::uint8_t format = body[0];
    const auto data = body.subspan(1);
    // Held for the whole decode, so setSpectrumSettings() cannot change the point count or scale
    // halfway through a line.
    std::unique_lock lock(spectrumMutex_);
    const std::size_t points = spectrumNumPoints_;
    const float minDB = spectrumMinDB_;
    const float range = spectrumMaxDB_ - spectrumMinDB_;
    std::vector<float>& target = spectrumWriteToA_ ? spectrumBufA_ : spectrumBufB_;
    // Makes the indexing below fit the current point count even if no settings have sized the
    // buffers yet.
    if (target.size() != points) target.assign(points, minDB);
    if (format == 1) {
        const std::size_t m = std::min(points, data.size());
        // One byte per point, with 0 at the minimum and 255 at the maximum. From -130 to -30 dB a
        // value of 51 gives -130 + 100 * 0.2 = -110 dB. Extra bytes are ignored, and missing
        // points are set to the minimum.
        for (std::size_t i = 0; i < m; ++i) target[i] = minDB + range * (static_cast<float>(data[i]) / 255.0f);
        std::fill(target.begin() + static_cast<std::ptrdiff_t>(m), target.end(), minDB);
    } else if (format == 2) {
        // Starts from 0 on every line, so a lost line does not disturb the next one.
        int acc = 0;
        std::size_t i = 0;
        for (std::size_t b = 0; b < data.size() && i < points; ++b) {
            for (int half = 0; half < 2 && i < points; ++half) {
                // The low half of the byte comes first: 0x21 is code 1 and then code 2. With an
                // odd number of points the last high half is left unread.
                const int code = half == 0 ? (data[b] & 0x0F) : (data[b] >> 4);
                acc = std::clamp(acc + kDelta4[code], 0, 255);
                target[i++] = minDB + range * (static_cast<float>(acc) / 255.0f);
            }
        }
        std::fill(target.begin() + static_cast<std::ptrdiff_t>(i), target.end(), minDB);
    }
    // Swapping under the lock publishes the line: getLatestSpectrum() now reads the buffer just
    // filled, and the next line goes into the other one.
    spectrumWriteToA_ = !spectrumWriteToA_;
    spectrumNewData_ = true;
    ++spectrumPacketsReceived_;
}

}  // namespace bm
