/*
 * Runs a scripted receiver server on one background thread that takes one client at a time.
 * Incoming bytes are gathered into complete messages, each message is logged and answered, and a
 * run command switches on the audio and spectrum streams, which the same loop paces by the clock.
 * The list of received items is shared with callers under a mutex and the progress counters are
 * atomics; the remaining streaming state belongs to the serving thread. start() must have opened
 * the listener before that thread runs, and stop() keeps the listener alive until the thread has
 * been stopped.
 */
#include "hollowquest_server_sim.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numbers>

#include "services/g726/g726.h"
#include "sources/devices/remote_receiver_codes.h"
#include "sources/remote/hollowquest_protocol.h"

namespace bm {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps the G.726 state between audio messages. The initial mode 255 lies outside the G.726 modes,
// so the first such message configures the codec.
struct HollowquestServerSim::Encoder {
    G726 g726;
    std::uint8_t mode = 255;
};

// Takes the magnitude, adds the bias, and stores the position of the highest set bit as exponent
// and the four bits below it as mantissa, all inverted. Sample 1000 becomes 1132, whose top bit is
// 1024: exponent 3, mantissa 1, result 0xCE. Sample 0 gives 0xFF.
std::uint8_t ulawEncode(std::int16_t sample) {
    constexpr int bias = 132, clip = 32635;
    int s = sample;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0) s = -s;
    // Clipping first keeps the sum at 32767 or less, so bit 14 is the highest that can be set. The
    // negation above is done in int, where -32768 has a positive counterpart.
    s = std::min(s, clip) + bias;
    int exponent = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (s >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
}

HollowquestServerSim::HollowquestServerSim(Options options)
    : options_(std::move(options)), encoder_(std::make_unique<Encoder>()) {}

HollowquestServerSim::~HollowquestServerSim() { stop(); }

bool HollowquestServerSim::start(std::uint16_t port, std::string& error) {
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    listener_ = TcpListener::listen(loopback, port, error);
    if (!listener_) return false;
    // Read back from the listener, because a request for port 0 leaves the choice to the system.
    port_ = listener_->port();
    thread_ = NamedThread("HlwqSim", [this](std::stop_token stop) { serve(stop); });
    return true;
}

void HollowquestServerSim::stop() {
    // Stopping the listener comes first to release a serving thread waiting in accept(); the
    // object is destroyed last because serve() uses it. The destructor calls stop() again after an
    // explicit stop, hence the test for an empty listener.
    if (listener_) listener_->stop();
    thread_.stop();
    listener_.reset();
}

std::vector<std::uint32_t> HollowquestServerSim::receivedItems() const {
    std::lock_guard lock(mutex_);
    return items_;
}

bool HollowquestServerSim::received(int type, std::uint16_t item) const {
    // Same packing as handleMessage() uses: type 1 with item 5 is 0x00010005.
    const std::uint32_t key = (static_cast<std::uint32_t>(type) << 16) | item;
    std::lock_guard lock(mutex_);
    return std::find(items_.begin(), items_.end(), key) != items_.end();
}

void HollowquestServerSim::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        Fd client = listener_->accept();
        if (!client) return;
        // The callback shuts the socket down by its number, never touching the Fd that this
        // thread closes (TSan saw the two meet when a client left as the server stopped).
        std::stop_callback wake(stop, [fd = client.get()] { ::shutdown(fd, SHUT_RDWR); });
        handleClient(client.get(), stop);
        // The next client has to send its own run command. The chosen audio mode, the tone phase
        // and the packet counters carry over from one client to the next.
        streaming_ = false;
    }
}

void HollowquestServerSim::sendRaw(int fd, const std::vector<std::uint8_t>& bytes) {
    // The result is not passed on; handleClient() learns from its next recv() that the peer has
    // gone.
    sendAll(fd, std::as_bytes(std::span(bytes)), 1000ms);
}

void HollowquestServerSim::handleClient(int fd, std::stop_token stop) {
    std::vector<std::uint8_t> buffer;
    std::uint8_t chunk[4096];
    auto nextAudio = Clock::now();
    auto nextSpectrum = Clock::now();
    Clock::time_point disconnectAt = Clock::time_point::max();
    // Playing time of one message at 8000 samples per second: 160 samples give 20,000
    // microseconds.
    const auto audioInterval = std::chrono::microseconds(
        static_cast<std::int64_t>(options_.audioPacketSamples * 1'000'000.0 / 8000.0));
    while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 2);
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) return;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
            if (n > 0) buffer.insert(buffer.end(), chunk, chunk + n);
        }
        // TCP keeps no message boundaries, so a read may hold part of a message or several. The
        // length counts the two header bytes; an incomplete message stays in the buffer for the
        // next read.
        while (buffer.size() >= 2) {
            const hlwq::Header h = hlwq::parseHeader(buffer[0], buffer[1]);
            // A length of 0 would remove nothing from the buffer and keep this loop turning on the
            // same bytes.
            if (h.length < 2) return;  // a client never sends these
            if (buffer.size() < h.length) break;
            const std::vector<std::uint8_t> body(buffer.begin() + 2, buffer.begin() + static_cast<std::ptrdiff_t>(h.length));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(h.length));
            const bool wasStreaming = streaming_;
            handleMessage(fd, h.type, body);
            // Only the change from stopped to running restarts the clocks; a repeated run command
            // leaves the pacing alone. Without the restart, the time spent on the handshake would
            // be made up in a burst.
            if (!wasStreaming && streaming_) {
                nextAudio = nextSpectrum = Clock::now();
                if (options_.disconnectAfterMs > 0) disconnectAt = Clock::now() + std::chrono::milliseconds(options_.disconnectAfterMs);
                for (const auto& raw : options_.injectOnRun) sendRaw(fd, raw);
            }
        }
        const auto now = Clock::now();
        if (now >= disconnectAt) return;
        if (streaming_) {
            // Deadlines advance by fixed steps, not from the current time, so delays do not add
            // up. If the loop returns 60 ms after a deadline with 20 ms messages, four go out:
            // those due at 0, 20, 40 and 60 ms.
            while (now >= nextAudio) {
                // silenceSent_ makes this happen once; in replace mode the packet count stands
                // still, so the count alone would match again at once.
                if (options_.silenceAfterPackets > 0 && audioPacketsSent_ == options_.silenceAfterPackets && !silenceSent_) {
                    sendSilence(fd);
                    if (options_.silenceReplacesPacket) {
                        // The silence takes up its own playing time: 320 samples move the next
                        // audio message back by 40 ms.
                        nextAudio += std::chrono::microseconds(
                            static_cast<std::int64_t>(options_.silenceSamples * 1'000'000.0 / 8000.0));
                        continue;
                    }
                }
                sendAudio(fd);
                nextAudio += audioInterval;
            }
            // Both catch up after a stall, so a loaded machine still gets each second's share.
            while (now >= nextSpectrum) {
                sendSpectrum(fd);
                nextSpectrum += std::chrono::milliseconds(options_.spectrumIntervalMs);
            }
        }
    }
}

void HollowquestServerSim::handleMessage(int fd, int type, const std::vector<std::uint8_t>& body) {
    // A body without a full item code is dropped, neither logged nor answered.
    if (body.size() < 2) return;
    const std::uint16_t item = hlwq::get16(body.data());
    {
        std::lock_guard lock(mutex_);
        items_.push_back((static_cast<std::uint32_t>(type) << 16) | item);
    }
    auto text = [](const std::string& s) {
        std::vector<std::uint8_t> v(s.begin(), s.end());
        v.push_back(0);
        return v;
    };
    // Parameters start after the 16-bit item code; the cases test np before they read from p.
    const std::uint8_t* p = body.data() + 2;
    const std::size_t np = body.size() - 2;
    switch (item) {
        case hlwq::itemReceiverName: sendRaw(fd, hlwq::control(0, item, text(options_.deviceName))); return;
        case hlwq::itemSerialNumber: sendRaw(fd, hlwq::control(0, item, text(options_.serialNumber))); return;
        case hlwq::itemServerName: sendRaw(fd, hlwq::control(0, item, text(options_.serverName))); return;
        case hlwq::itemSpanRange: {
            std::vector<std::uint8_t> v;
            hlwq::put32(v, options_.spanMin);
            hlwq::put32(v, options_.spanMax);
            // Two 32-bit limits fill 8 bytes; the rest of the 14-byte parameter block is zeros.
            v.resize(14, 0);
            sendRaw(fd, hlwq::control(0, item, v));
            return;
        }
        case hlwq::itemFrequency:
            // Only the range request gets an answer; setting a frequency is logged and otherwise
            // ignored.
            if (type == hlwq::typeRequestRange) {
                std::vector<std::uint8_t> v{0x00, 0x01};
                hlwq::put40(v, options_.minFrequency);
                hlwq::put40(v, options_.maxFrequency);
                sendRaw(fd, hlwq::control(2, item, v));
            }
            return;
        case hlwq::itemChallenge: {
            // One leading byte and a 32-bit challenge make the minimum of 5 bytes.
            if (np < 5 || options_.challenge == Options::Challenge::silent) return;
            std::uint32_t answer = hlwq::challengeAnswer(hlwq::get32(p + 1));
            // Flipping a single bit guarantees that the answer differs from the correct one.
            if (options_.challenge == Options::Challenge::wrong) answer ^= 0x00010000u;
            std::vector<std::uint8_t> v{0x01};
            hlwq::put32(v, answer);
            sendRaw(fd, hlwq::control(0, item, v));
            return;
        }
        case hlwq::itemRxPassword:
        case hlwq::itemTxPassword: {
            // The length is bounded by np, as the client may leave out the terminating zero.
            const std::string given(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), np));
            const bool ok = options_.password.empty() || given == options_.password;
            sendRaw(fd, hlwq::control(0, item, std::vector<std::uint8_t>{static_cast<std::uint8_t>(ok ? 0x00 : 0xFF)}));
            return;
        }
        case hlwq::itemReceiverState:
            // Any value other than kRun stops the stream.
            if (np >= 2) streaming_ = p[1] == hlwq::kRun;
            return;
        case hlwq::itemAudioCompression:
            if (np >= 2) options_.audioMode = p[1];
            return;
        case hlwq::itemSpectrumSettings:
            if (np >= 6) spectrumPoints_ = hlwq::get16(p + 4);
            return;
        case hlwq::itemSpectrumCompression:
            if (np >= 2) spectrumFormat_ = p[1] == HLWQ_COMP_MODE_4BIT ? 2 : 1;
            return;
        case hlwq::itemKeepalive:
            if (options_.answerKeepalive) sendRaw(fd, hlwq::control(0, item));
            return;
        // Known items that need no reply end here, so that they do not reach the NAK below.
        case hlwq::itemClientName:
        case hlwq::itemAudioCompression2:
        case hlwq::itemDemodMode:
        case hlwq::itemRFGain:
        case hlwq::itemAFGain:
        case hlwq::itemAGC:
        case hlwq::itemDemodFilter:
        case hlwq::itemSquelch:
            return;
        default:
            sendRaw(fd, hlwq::message(0, {}));  // NAK: a header-only message
            return;
    }
}

void HollowquestServerSim::sendAudio(int fd) {
    const int n = options_.audioPacketSamples;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(n));
    for (auto& s : pcm) {
        // phase_ runs on from message to message, which keeps the tone free of jumps at the seams.
        // At 1000 Hz one period is 8 samples. Subtracting a full turn keeps the angle small, so
        // precision does not fade over a long run.
        s = static_cast<std::int16_t>(std::lround(options_.toneAmplitude * 32767.0 * std::sin(phase_)));
        phase_ += 2.0 * std::numbers::pi * options_.toneHz / 8000.0;
        if (phase_ > 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
    }
    const std::uint8_t mode = options_.audioMode;
    std::vector<std::uint8_t> body;
    hlwq::put16(body, static_cast<std::uint16_t>(-735));  // S-meter -73.5 dB
    body.push_back(mode);
    if (mode == HLWQ_COMP_MODE_G711) {
        for (auto s : pcm) body.push_back(ulawEncode(s));
    } else if (mode == HLWQ_COMP_MODE_RAW) {
        // Keeps only the high byte of each sample, as a signed 8-bit value.
        for (auto s : pcm) body.push_back(static_cast<std::uint8_t>(s >> 8));
    } else if (mode >= HLWQ_COMP_MODE_G726_40 && mode <= HLWQ_COMP_MODE_G726_16) {
        // The codec is adaptive, so its state must continue across messages; it is reset only when
        // the mode changes.
        if (encoder_->mode != mode) {
            encoder_->g726.SetRate(8 - mode);
            encoder_->g726.Reset();
            encoder_->mode = mode;
        }
        // 8 - mode is the number of bits per sample: with 4 bits, 160 samples fill 640 bits, or 80
        // bytes. The buffer has one byte to spare, which is not sent.
        const std::size_t bits = static_cast<std::size_t>(n) * static_cast<std::size_t>(8 - mode);
        std::vector<std::uint8_t> packed((bits + 7) / 8 + 1, 0);
        encoder_->g726.Encode(packed.data(), 0, pcm.data(), pcm.size() * 2);
        body.insert(body.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>((bits + 7) / 8));
    } else {
        // A mode with no encoder sends nothing and leaves the counters as they are.
        return;
    }
    sendRaw(fd, hlwq::message(hlwq::typeAudio, body));
    audioSamplesSent_ += n;
    ++audioPacketsSent_;
}

// Shares the message type, level and mode fields with sendAudio(), but carries a 16-bit sample
// count in place of the samples. It does not count as an audio packet.
void HollowquestServerSim::sendSilence(int fd) {
    std::vector<std::uint8_t> body;
    hlwq::put16(body, static_cast<std::uint16_t>(-735));
    body.push_back(options_.audioMode);
    hlwq::put16(body, options_.silenceSamples);
    sendRaw(fd, hlwq::message(hlwq::typeAudio, body));
    silenceSent_ = true;
}

void HollowquestServerSim::sendSpectrum(int fd) {
    std::vector<std::uint8_t> body{spectrumFormat_};
    if (spectrumFormat_ == 1) {
        for (std::size_t i = 0; i < spectrumPoints_; ++i) {
            // A single peak of 230 in the middle point over a floor that varies between 40 and 59.
            body.push_back(static_cast<std::uint8_t>(i == spectrumPoints_ / 2 ? 230 : 40 + (i * 7) % 20));
        }
    } else {
        // Two points share a byte, so an odd count is rounded up.
        for (std::size_t i = 0; i < (spectrumPoints_ + 1u) / 2; ++i) body.push_back(0x71);  // +26, +7 steps
    }
    const auto msg = hlwq::message(hlwq::typeSpectrum, body);
    if (msg.empty()) return;
    sendRaw(fd, msg);
    ++spectraSent_;
}

}  // namespace bm
