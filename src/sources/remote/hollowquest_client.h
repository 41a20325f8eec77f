#pragma once
// Client of a remote-receiver server: one TCP connection that carries control items, the
// server's spectrum lines and its compressed 8 kS/s audio. Audio is decoded, converted to the
// 48 kHz ring rate and written into the sink; spectrum lines go through a two-buffer hand-off
// that the display polls once per frame.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/fract_resampler.h"
#include "platform/secret_buffer.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "sources/remote/g726_decoder.h"
#include "sources/remote/remote_audio_sink.h"

namespace bm {

class HollowquestClient {
public:
    enum class Status { closed, connected, streaming, ended, error };
    enum class PasswordResult { accepted, rejected, noAnswer, notSent };

    static constexpr double kAudioRate = 8000.0;
    static constexpr double kRingRate = 48000.0;
    static constexpr std::size_t kRingPerAudio = 6;  // ring samples per 8 kS/s sample
    // Longest silence run written for one message (1 s); the rest is counted as dropped.
    // Silence is also written at most as fast as real time passes, with one run of slack: a
    // server that floods silence messages gets the excess counted as dropped, not resampled.
    // Audio fills the ring only to half, which keeps the other half for silence messages.
    static constexpr int kMaxSilenceRun = 8000;

    HollowquestClient();
    ~HollowquestClient();
    HollowquestClient(const HollowquestClient&) = delete;
    HollowquestClient& operator=(const HollowquestClient&) = delete;

    bool connect(const std::string& host, std::uint16_t port);
    bool queryDeviceInfo();
    // Sends the receive password (and the transmit password only when `transmitting`), and only
    // after the server answered the challenge. The challenge uses no shared secret, so any server
    // written for the protocol answers it: it does not authenticate the server, and the
    // password goes over the connection in clear. A rejection puts the client in the error state.
    PasswordResult tryPassword(const SecretBuffer& password, bool transmitting = false);

    void setFrequency(std::uint64_t hz);
    void setDemodMode(std::uint8_t code);
    void setRFGain(std::int8_t db);
    void setAFGain(std::uint8_t level);
    void setAGC(std::int8_t threshold, std::uint8_t slope, std::uint16_t decay);
    void setDemodFilter(std::int16_t loCut, std::int16_t hiCut, std::int16_t offset);
    void setSquelchThreshold(std::int16_t db);
    void setAudioCompression(std::uint8_t mode);
    void setVideoCompression(std::uint8_t mode);
    void setSpectrumSettings(std::uint32_t span, std::uint16_t points, std::int16_t maxDB, std::int16_t minDB,
                             std::uint8_t averaging, std::uint8_t updateRate);

    bool startRX();
    // The last startRX() failed for want of a thread for the receive loop.
    bool rxThreadRefused() const { return rxThreadRefused_.load(); }
    std::optional<std::vector<float>> getLatestSpectrum();
    void disconnect();

    // The audio destination (not owned; must outlive the streaming). None: audio is decoded and
    // counted but not played.
    void setAudioSink(RemoteAudioSink* sink) { audioSink_ = sink; }
    // Called on the receive thread when the loop ends by itself (lost connection, keep-alive
    // time-out), with the reason; the engine posts it to its own thread.
    void setOnEnded(std::function<void(const std::string&)> callback) { onEnded_ = std::move(callback); }
    // Keep-alive tick interval (5 s; tests shorten it).
    void setKeepaliveInterval(std::chrono::milliseconds interval) { keepaliveInterval_ = interval; }

    // Applies one server message (type and body after the header). Every length and count is
    // checked against the body first. Public for the stream tests and the fuzz target.
    void dispatchMessage(int type, std::span<const std::uint8_t> body);
    // Parses whole messages from the front of `data`; returns the bytes consumed (a partial
    // message at the end is left).
    std::size_t consumeStream(std::span<const std::uint8_t> data);

    Status status() const { return status_.load(); }
    std::string errorText() const;
    bool running() const { return running_.load(); }
    float sMeterDB() const { return sMeterDB_.load(); }
    std::string deviceName() const;
    std::string serialNumber() const;
    std::string serverName() const;
    std::uint64_t minFrequency() const { return minFrequency_.load(); }
    std::uint64_t maxFrequency() const { return maxFrequency_.load(); }
    std::uint32_t rxSpanMin() const { return rxSpanMin_.load(); }
    std::uint32_t rxSpanMax() const { return rxSpanMax_.load(); }
    bool securityVerified() const { return securityVerified_.load(); }
    std::int64_t audioPacketsReceived() const { return audioPacketsReceived_.load(); }
    std::int64_t spectrumPacketsReceived() const { return spectrumPacketsReceived_.load(); }
    // 48 kHz samples that did not fit the ring: audio over its half, silence beyond the caps.
    std::int64_t audioSamplesDropped() const { return audioSamplesDropped_.load(); }
    std::int64_t audioSamplesWritten() const { return audioSamplesWritten_.load(); }
    std::int64_t malformedMessages() const { return malformedMessages_.load(); }
    std::uint8_t currentAudioCompression() const { return currentAudioCompression_; }

private:
    void send(const std::vector<std::uint8_t>& msg);
    void sendControl(int type, std::uint16_t item, std::span<const std::uint8_t> params = {});
    // The same for a message that carries a secret: its frame is wiped once sent.
    void sendSecretControl(int type, std::uint16_t item, std::span<const std::uint8_t> params);
    // Reads one control message within the socket's 1-s time-out and dispatches it; false on a
    // read failure or a length of 1.
    bool readSetupMessage();
    bool runChallenge();
    void receiveLoop(std::stop_token stop);
    void endLoop(const std::string& reason);
    void setError(const std::string& text);

    void handleControl(std::span<const std::uint8_t> body);
    void handleRange(std::span<const std::uint8_t> body);
    void handleAudio(std::span<const std::uint8_t> body);
    void handleSpectrum(std::span<const std::uint8_t> body);
    void applyAudioMode(std::uint8_t mode);
    // Decoded audio, trimmed to the ring's half; silence goes straight to resampleToSink.
    void writeAudio(const float* samples, std::size_t count);
    void resampleToSink(const float* samples, std::size_t count);
    void writeSilence(std::size_t count);
    void writeToSink(const float* samples, std::int64_t count);
    void countMalformed(const char* what);

    Fd socket_;
    std::mutex sendMutex_;
    NamedThread thread_;
    std::atomic<bool> rxThreadRefused_{false};
    std::atomic<bool> running_{false};
    std::atomic<Status> status_{Status::closed};
    mutable std::mutex textMutex_;  // the texts below
    std::string errorText_;
    std::string deviceName_, serialNumber_, serverName_;
    std::string host_;
    std::uint16_t port_ = 0;

    RemoteAudioSink* audioSink_ = nullptr;
    std::function<void(const std::string&)> onEnded_;
    std::chrono::milliseconds keepaliveInterval_{5000};

    // Spectrum hand-off: the receive thread fills one buffer, then publishes it under the lock.
    std::mutex spectrumMutex_;
    std::vector<float> spectrumBufA_, spectrumBufB_;
    bool spectrumWriteToA_ = true;
    bool spectrumNewData_ = false;
    std::vector<float> spectrumWork_;
    std::size_t spectrumNumPoints_ = 0;
    float spectrumMinDB_ = -160.0f;
    float spectrumMaxDB_ = 0.0f;

    std::atomic<float> sMeterDB_{-120.0f};
    std::atomic<std::uint64_t> minFrequency_{0};
    std::atomic<std::uint64_t> maxFrequency_{30'000'000};
    std::atomic<std::uint32_t> rxSpanMin_{1000};
    std::atomic<std::uint32_t> rxSpanMax_{10'000'000};
    std::uint32_t securitySeed_ = 0;
    std::atomic<bool> securityVerified_{false};  // the challenge was answered as expected (no authentication)
    std::atomic<bool> challengeAnswered_{false};
    std::atomic<int> rxPasswordVerdict_{-1};  // -1 none, 0 accepted, 1 rejected
    std::atomic<std::int64_t> audioPacketsReceived_{0};
    std::atomic<std::int64_t> spectrumPacketsReceived_{0};
    std::atomic<std::int64_t> audioSamplesDropped_{0};
    std::atomic<std::int64_t> audioSamplesWritten_{0};
    std::atomic<std::int64_t> malformedMessages_{0};
    std::atomic<int> keepaliveCount_{0};

    G726Decoder g726_;
    std::uint8_t currentAudioCompression_ = 2;
    std::vector<std::int16_t> pcm16Buf_;
    std::vector<float> pcmFloatBuf_;
    FractResampler resampler_;
    double silenceCredit_ = kMaxSilenceRun;  // 8 kHz samples of silence that may still be written
    std::chrono::steady_clock::time_point silenceCreditAt_{};
    std::vector<float> resampled_;
};

}  // namespace bm
