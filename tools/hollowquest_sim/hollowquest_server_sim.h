#pragma once
// A stand-in for a remote-receiver server: answers the identity requests, the challenge and the
// password, NAKs items it does not know, and while running streams a test tone as audio
// messages and a synthetic spectrum, paced in real time. Scripted faults (wrong challenge
// answer, hostile messages, disconnects) let the client's error paths be exercised.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"

namespace bm {

class HollowquestServerSim {
public:
    struct Options {
        std::string deviceName = "SimReceiver";
        std::string serialNumber = "SIM-0001";
        std::string serverName = "HollowquestSim";
        std::uint32_t spanMin = 5000;
        std::uint32_t spanMax = 2'000'000;
        std::uint64_t minFrequency = 10'000;
        std::uint64_t maxFrequency = 30'000'000;
        enum class Challenge { correct, wrong, silent } challenge = Challenge::correct;
        std::string password;            // empty: any password is accepted
        bool answerKeepalive = true;
        std::uint8_t audioMode = 2;      // until the client asks for another
        int audioPacketSamples = 160;    // 20 ms at 8 kS/s
        double toneHz = 1000.0;
        double toneAmplitude = 0.5;
        // > 0: once that many audio messages have gone, one silence message of `silenceSamples`
        // (8 kS/s), in addition to the audio or in place of the next audio message.
        int silenceAfterPackets = 0;
        std::uint16_t silenceSamples = 320;
        bool silenceReplacesPacket = false;
        int spectrumIntervalMs = 50;
        int disconnectAfterMs = 0;       // > 0: close the connection that long after the run command
        std::vector<std::vector<std::uint8_t>> injectOnRun;  // raw bytes sent right after the run command
    };

    explicit HollowquestServerSim(Options options);
    ~HollowquestServerSim();

    // Listens on 127.0.0.1 (port 0: any free port). False with `error` set on failure.
    bool start(std::uint16_t port, std::string& error);
    void stop();
    std::uint16_t port() const { return port_; }

    // Items received from the client so far, in order (type << 16 | item).
    std::vector<std::uint32_t> receivedItems() const;
    bool received(int type, std::uint16_t item) const;
    std::int64_t audioSamplesSent() const { return audioSamplesSent_.load(); }
    std::int64_t spectraSent() const { return spectraSent_.load(); }
    bool streaming() const { return streaming_.load(); }
    bool silenceSent() const { return silenceSent_.load(); }

private:
    void serve(std::stop_token stop);
    void handleClient(int fd, std::stop_token stop);
    void handleMessage(int fd, int type, const std::vector<std::uint8_t>& body);
    void sendAudio(int fd);
    void sendSilence(int fd);
    void sendSpectrum(int fd);
    void sendRaw(int fd, const std::vector<std::uint8_t>& bytes);

    Options options_;
    std::optional<TcpListener> listener_;
    std::uint16_t port_ = 0;
    NamedThread thread_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> items_;
    std::atomic<bool> streaming_{false};
    std::atomic<std::int64_t> audioSamplesSent_{0};
    std::atomic<std::int64_t> spectraSent_{0};
    std::atomic<bool> silenceSent_{false};
    int audioPacketsSent_ = 0;
    std::uint16_t spectrumPoints_ = 512;
    std::uint8_t spectrumFormat_ = 1;
    double phase_ = 0.0;
    struct Encoder;
    std::unique_ptr<Encoder> encoder_;
};

// G.711 mu-law compression of one 16-bit sample (the simulator's encoder).
std::uint8_t ulawEncode(std::int16_t sample);

}  // namespace bm
