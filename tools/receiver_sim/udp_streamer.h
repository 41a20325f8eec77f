#pragma once
// The simulator's data side: UDP sample streams in every framing of the receiver family, at a
// chosen rate, with a known sample pattern so a receiver's ring can be checked bit for bit.
// Packets are built by makePacket(); a send order lets tests drop, repeat and reorder them.

#include <atomic>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bm::sim {

enum class StreamFormat {
    native16Small,  // 0x8204, 128 samples
    native16Large,  // 0x8404, 256 samples
    native16Jumbo,  // 0x8000, 2048 samples
    vrt,            // VITA-49 data, vrtSamples per packet, TSI/TSF as configured
    interleaved4,   // 4-channel interleaved VITA-49, vrtSamples vectors per packet
};

// A known signal instead of the pattern: a carrier `offsetHz` from the tuned centre, modulated by
// a 1 kHz tone, plus white noise. Levels are dBFS of the 16-bit full scale.
enum class SignalModulation { cw, am, nfm, wfm };
bool parseSignalModulation(const std::string& text, SignalModulation& out);
const char* signalModulationName(SignalModulation m);

// What rides on the noise: the carrier alone, or the carrier with two signals that move as on a
// busy band — a chirp sweeping most of the span once a second and a carrier hopping to another
// place every half second — each at the carrier's level.
enum class SignalKind { carrier, moving };
bool parseSignalKind(const std::string& text, SignalKind& out);
const char* signalKindName(SignalKind k);

struct SignalConfig {
    double offsetHz = 100e3;
    double levelDbfs = -20.0;
    double noiseDbfs = -70.0;
    SignalModulation modulation = SignalModulation::am;
    double toneHz = 1000.0;
    SignalKind kind = SignalKind::carrier;
    // Moving signal in multi-channel modes: each channel has noise of its own, and sees the chirp
    // and the hopping carrier turned by a phase of its own, as an array of antennas would.
    int channel = 0;
    // Moving signal: where no hop lands (the carrier's channel); unset, at offsetHz. The
    // channels of one receiver share it, so their hops land together.
    std::optional<double> hopGuardHz;
};

// Where the moving signal's chirp and hopping carrier are at sample n of a stream at `rate`
// (Hz from the tuned centre), the same however the samples are drawn.
class MovingPlan {
public:
    static constexpr double kChirpSeconds = 1.0;  // one sweep, then it starts again at the low end
    static constexpr double kChirpShare = 0.8;    // of the span, centred
    static constexpr double kHopSeconds = 0.5;
    static constexpr double kHopShare = 0.9;      // of the span, centred, where the hops land
    static constexpr double kGuardShare = 0.05;   // no hop this close to the carrier

    // No hop lands within kGuardShare of the span from `guardHz`.
    MovingPlan(double rate, double guardHz);
    double chirpHz(int64_t n) const;
    double hopHz(int64_t n) const;
    // Hz a sample the chirp climbs.
    double chirpStep() const { return kChirpShare * rate_ / static_cast<double>(chirpSamples_); }
    int64_t chirpSamples() const { return chirpSamples_; }
    int64_t hopSamples() const { return hopSamples_; }

private:
    double rate_, guardHz_;
    int64_t chirpSamples_, hopSamples_;
};

// Produces the signal's samples one after another (I, Q interleaved, int16), at one rate. The
// same configuration and rate give the same samples, however many are asked for at a time.
class SignalGenerator {
public:
    SignalGenerator(const SignalConfig& config, double sampleRate);
    void fill(int16_t* iq, int samples);

private:
    double next();  // noise sample of one component
    SignalConfig config_;
    double rate_;
    double carrierPhase_ = 0, tonePhase_ = 0;
    double amplitude_, noiseSigma_;
    uint64_t rng_ = 0x9E3779B97F4A7C15ull;
    // The moving signal, by phasor recurrences: no sine or cosine a sample.
    std::optional<MovingPlan> plan_;
    int64_t n_ = 0;  // samples made so far
    std::complex<double> chirp_{1, 0}, chirpTurn_, chirpTurnStep_;
    std::complex<double> hop_{1, 0}, hopTurn_;
    std::complex<double> channelTurn_{1, 0};
};

// Writes `seconds` of the signal at `rate` to `path` (replaced), exactly the samples a stream at
// that rate carries: cf32 (float I/Q, full scale 1.0, as SDR programs play files) or cs16 (the
// 16-bit I/Q of the packets, little-endian). False with the reason, and no file, when it fails.
enum class SampleFileFormat { cf32, cs16 };
bool writeSignalFile(const SignalConfig& signal, double rate, double seconds, SampleFileFormat format,
                     const std::string& path, std::string& error);

struct StreamConfig {
    StreamFormat format = StreamFormat::native16Large;
    int vrtSamples = 512;  // samples (vectors) per VITA-49 packet
    unsigned tsi = 0;      // 0..3
    unsigned tsf = 1;      // 0..3; timestamps count samples from `firstTimestamp`
    bool classId = false;  // interleaved only
    uint64_t firstTimestamp = 1000;
    uint32_t streamId = 0x04000000;
    double sampleRate = 1e6;   // complex samples per second (per channel); 0 = as fast as possible
    // Single-channel formats: the known signal instead of the pattern.
    std::optional<SignalConfig> signal;
    // The channel whose pattern a single-channel VITA-49 stream carries (one stream per channel).
    int channel = 0;
    // Interleaved formats: one known signal per channel instead of the patterns.
    std::vector<SignalConfig> channelSignals;
    // Native formats: this many channels alternate sample by sample (2: A0 B0 A1 B1 …), each
    // with its own signal from channelSignals, each at sampleRate / channels.
    int nativeChannels = 1;
    // The first packet leaves this much after start(), as a stream started late.
    double startDelaySeconds = 0;
};

// Sample k of channel c (the known pattern).
inline int16_t patternI(int channel, int64_t k) { return static_cast<int16_t>(k * 7 + channel * 1000); }
inline int16_t patternQ(int channel, int64_t k) { return static_cast<int16_t>(~(k * 13) - channel * 333); }

int samplesPerPacket(const StreamConfig& config);
// Packet `index` (0-based) of the stream: samples index*spp … , sequence/count from index. With
// `iq` (spp interleaved I/Q pairs; interleaved4: spp vectors of four channels' I/Q pairs) the
// packet carries those samples instead.
std::vector<uint8_t> makePacket(const StreamConfig& config, int64_t index, const int16_t* iq = nullptr);

class UdpStreamer {
public:
    explicit UdpStreamer(StreamConfig config) : config_(config) {}
    ~UdpStreamer() { stop(); }
    UdpStreamer(const UdpStreamer&) = delete;
    UdpStreamer& operator=(const UdpStreamer&) = delete;

    // Sends packets 0, 1, 2 … (or `order` when not empty) to 127.0.0.1:port, paced to the
    // sample rate; `packets` < 0 streams until stop(). `sourceAddress` picks the sending address
    // (a second loopback address plays another host); `destination` is the receiving host.
    // False when the socket cannot be made.
    bool start(uint16_t port, int64_t packets, std::vector<int64_t> order = {},
               const std::string& sourceAddress = "127.0.0.1", const std::string& destination = "127.0.0.1");
    void stop();
    // Blocks until every packet is sent.
    void wait();
    int64_t packetsSent() const { return sent_.load(); }

private:
    StreamConfig config_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> sent_{0};
    int fd_ = -1;
};

}  // namespace bm::sim
