/*
 * Makes test I/Q signals and sends them as UDP packets at a steady pace, or writes them to a
 * sample file. A signal generator keeps phases, noise state and a sample counter between calls, so
 * consecutive fills join without a seam; for the moving kind it asks a plan, a function of the
 * sample number, where the sweep and the hops stand. Packets are built from an index and either
 * generated samples or a known pattern that follows from the index. The streamer ties these
 * together on one thread, which reads its configuration without a lock, so that must stay
 * unchanged until the thread is joined.
 */
#include "receiver_sim/udp_streamer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace bm::sim {

namespace {

// Most significant byte first, as the VRT header words need. The caller sizes the buffer; nothing
// here checks it.
void putBE32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}
// Samples go least significant byte first on any host. The cast to unsigned makes the shift well
// defined for negative values: -2 becomes 0xFE, 0xFF.
void putLE16(std::vector<uint8_t>& b, std::size_t at, int16_t v) {
    b[at] = uint8_t(uint16_t(v));
    b[at + 1] = uint8_t(uint16_t(v) >> 8);
}

}  // namespace

// Compares with the names that signalModulationName() gives, so the two cannot disagree. The match
// is exact and case-sensitive, and `out` is left alone when nothing matches. A new modulation must
// be added to this list as well as to the switch.
bool parseSignalModulation(const std::string& text, SignalModulation& out) {
    for (SignalModulation m : {SignalModulation::cw, SignalModulation::am, SignalModulation::nfm, SignalModulation::wfm}) {
        if (text == signalModulationName(m)) {
            out = m;
            return true;
        }
    }
    return false;
}

const char* signalModulationName(SignalModulation m) {
    switch (m) {
        case SignalModulation::cw: return "cw";
        case SignalModulation::am: return "am";
        case SignalModulation::nfm: return "nfm";
        case SignalModulation::wfm: return "wfm";
    }
    // Reached only by a value outside the enumerators above.
    return "am";
}

bool parseSignalKind(const std::string& text, SignalKind& out) {
    for (SignalKind k : {SignalKind::carrier, SignalKind::moving}) {
        if (text == signalKindName(k)) {
            out = k;
            return true;
        }
    }
    return false;
}

const char* signalKindName(SignalKind k) { return k == SignalKind::moving ? "moving" : "carrier"; }

namespace {

// splitmix64: a well-spread 64-bit value of any input.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
// result is at least 0 and below 1.
double unitOf(uint64_t x) { return static_cast<double>(mix(x) >> 11) * 0x1.0p-53; }

// Complex product written out: the library's checks for infinities cost more than the work.
inline std::complex<double> times(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// The unit-length factor that advances a phase by one sample at `hz`. At a quarter of the rate it
// is a quarter turn, so four multiplications come back to the start.
std::complex<double> turnOf(double hz, double rate) { return std::polar(1.0, 2.0 * std::numbers::pi * hz / rate); }

}  // namespace

// The lengths are computed from rate_, not from the argument, so that the 1 MHz fallback reaches
// them too; rate_ therefore has to be declared before them in the class. At least one sample each
// keeps the divisions and remainders by these lengths away from zero.
MovingPlan::MovingPlan(double rate, double guardHz)
    : rate_(rate > 0 ? rate : 1e6),
      guardHz_(guardHz),
      chirpSamples_(std::max<int64_t>(1, std::llround(kChirpSeconds * rate_))),
      hopSamples_(std::max<int64_t>(1, std::llround(kHopSeconds * rate_))) {}

// Starts half the sweep's share of the rate below zero and climbs by one step per sample. The
// remainder makes sample chirpSamples_ land on the low end again.
double MovingPlan::chirpHz(int64_t n) const {
    return -0.5 * kChirpShare * rate_ + chirpStep() * static_cast<double>(n % chirpSamples_);
}

// Depends on the slot number alone, so every sample within one slot, and every generator with the
// same rate and guard, gets the same frequency.
double MovingPlan::hopHz(int64_t n) const {
    const int64_t slot = n / hopSamples_;
    // Steps of the golden ratio with some jitter: each hop lands far from the one before, and
    // the hops spread over the whole range.
    double p = static_cast<double>(slot) * 0.6180339887498949 + 0.3 * (unitOf(static_cast<uint64_t>(slot)) - 0.5);
    // Folds into 0 to 1, negative values too: in slot 0 the jitter may give -0.1, whose floor is
    // -1, so p becomes 0.9 and f below becomes 0.8 of `half`.
    p -= std::floor(p);
    const double half = 0.5 * kHopShare * rate_;
    double f = (2.0 * p - 1.0) * half;
    // Not onto the carrier: its audio stays to be heard.
    const double guard = kGuardShare * rate_;
    const double d = f - guardHz_;
    if (std::abs(d) < guard) {
        // Pushes the hop outwards by the guard width on the side it was on. With a guard of 100
        // Hz, a hop 30 Hz above the carrier moves to 130 Hz above, one 30 Hz below to 130 Hz
        // below.
        f = guardHz_ + (d >= 0 ? guard + d : d - guard);
        // If the push left the hop range, the same distance is taken on the other side of the
        // carrier.
        if (std::abs(f) > half) f = guardHz_ - (d >= 0 ? guard + d : d - guard);
    }
    return f;
}

SignalGenerator::SignalGenerator(const SignalConfig& config, double sampleRate)
    : config_(config), rate_(sampleRate > 0 ? sampleRate : 1e6) {
    amplitude_ = 32767.0 * std::pow(10.0, config_.levelDbfs / 20.0);
    noiseSigma_ = 32767.0 * std::pow(10.0, config_.noiseDbfs / 20.0) / std::numbers::sqrt2;
    if (config_.kind == SignalKind::moving) {
        // Without a guard frequency of its own, the plan keeps the hops away from this signal's
        // carrier.
        plan_.emplace(rate_, config_.hopGuardHz.value_or(config_.offsetHz));
        // Gives each further channel a noise sequence of its own, while channel 0 keeps the
        // default seed.
        if (config_.channel != 0) rng_ ^= mix(static_cast<uint64_t>(config_.channel));
        // The xorshift steps in next() would turn a zero state into zero for ever.
        if (rng_ == 0) rng_ = 1;
        // The sweep and hops have the same frequencies in every channel and differ by a fixed
        // phase, 0.37 turn per channel: channel 2 is 0.74 turn ahead of channel 0.
        channelTurn_ = std::polar(1.0, 2.0 * std::numbers::pi * 0.37 * config_.channel);
        // Multiplying the sweep's turn by this once per sample raises its frequency by one chirp
        // step, so fill() needs no sine or cosine per sample for it.
        chirpTurnStep_ = turnOf(plan_->chirpStep(), rate_);
    }
}

double SignalGenerator::next() {
    // Sum of four uniforms: near enough to Gaussian for a noise floor, and cheap.
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        // Each term is uniform from -0.5 to 0.5 with variance 1/12, so four have 1/3 and the
        // factor below brings that to 1. The sum is bounded, so no value goes beyond about 3.46.
        sum += static_cast<double>(rng_ >> 11) * 0x1.0p-53 - 0.5;
    }
    return sum * std::sqrt(3.0);  // unit variance
}

// Writes `samples` I/Q pairs, so `iq` must hold twice as many values. All running state is in
// members: two calls for 100 samples give the same output as one for 200.
void SignalGenerator::fill(int16_t* iq, int samples) {
    constexpr double twoPi = 2.0 * std::numbers::pi;
    const double toneStep = twoPi * config_.toneHz / rate_;
    double deviation = 0;
    if (config_.modulation == SignalModulation::nfm) deviation = 2500.0;
    if (config_.modulation == SignalModulation::wfm) deviation = 75000.0;
    for (int k = 0; k < samples; ++k) {
        const double tone = std::sin(tonePhase_);
        double envelope = 1.0;
        // 80 % modulation depth: the envelope swings between 0.1 and 0.9, so AM never exceeds the
        // set amplitude.
        if (config_.modulation == SignalModulation::am) envelope = 0.5 * (1.0 + 0.8 * tone);
        // The deviation is zero for cw and am. For the FM kinds the tone shifts the momentary
        // frequency, and summing that into carrierPhase_ below makes the modulation.
        const double freq = config_.offsetHz + deviation * tone;
        const double a = amplitude_ * envelope;
        double i = a * std::cos(carrierPhase_) + noiseSigma_ * next();
        double q = a * std::sin(carrierPhase_) + noiseSigma_ * next();
        if (plan_) {
            // The sweep starts again at its low end; the hop lands somewhere new; both are
            // brought back to unit length now and then, at the same samples however filled.
            if (n_ % plan_->chirpSamples() == 0) {
                // Sample 0 meets all three conditions here, so the turns are set before their
                // first use.
                chirp_ = {1, 0};
                chirpTurn_ = turnOf(plan_->chirpHz(n_), rate_);
            }
            // Only the turn changes; hop_ keeps its phase, so the signal has no jump when the
            // frequency does.
            if (n_ % plan_->hopSamples() == 0) hopTurn_ = turnOf(plan_->hopHz(n_), rate_);
            if (n_ % 4096 == 0) {
                chirp_ /= std::abs(chirp_);
                chirpTurn_ /= std::abs(chirpTurn_);
                hop_ /= std::abs(hop_);
            }
            const std::complex<double> m = times(chirp_ + hop_, channelTurn_) * amplitude_;
            i += m.real();
            q += m.imag();
            chirp_ = times(chirp_, chirpTurn_);
            chirpTurn_ = times(chirpTurn_, chirpTurnStep_);
            hop_ = times(hop_, hopTurn_);
            ++n_;
        }
        // Carrier, sweep, hop and noise can add up beyond full scale. Clamping saturates such a
        // sample, where a bare cast would wrap it to the opposite sign.
        iq[2 * k] = static_cast<int16_t>(std::clamp(std::lround(i), -32768L, 32767L));
        iq[2 * k + 1] = static_cast<int16_t>(std::clamp(std::lround(q), -32768L, 32767L));
        // Keeps the phase within one turn, so a long run does not lose precision to a growing
        // number.
        carrierPhase_ = std::fmod(carrierPhase_ + twoPi * freq / rate_, twoPi);
        tonePhase_ = std::fmod(tonePhase_ + toneStep, twoPi);
    }
}

bool writeSignalFile(const SignalConfig& signal, double rate, double seconds, SampleFileFormat format,
                     const std::string& path, std::string& error) {
    // Written as negated comparisons so that NaN is refused as well.
    if (!(rate > 0) || !(seconds > 0)) {
        error = "the rate and the length must be above zero";
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    SignalGenerator generator(signal, rate);
    constexpr int kChunk = 8192;
    std::vector<int16_t> iq(2 * kChunk);
    std::vector<float> floats(format == SampleFileFormat::cf32 ? 2 * kChunk : 0);
    bool ok = true;
    // Works in chunks to bound the memory: 48,000 samples/s for 0.5 s is 24,000 samples, written
    // as 8192, 8192 and 7616.
    for (int64_t left = std::llround(rate * seconds); left > 0 && ok;) {
        const int n = static_cast<int>(std::min<int64_t>(left, kChunk));
        generator.fill(iq.data(), n);
        if (format == SampleFileFormat::cf32) {
            for (int k = 0; k < 2 * n; ++k) floats[std::size_t(k)] = static_cast<float>(iq[std::size_t(k)] / 32767.0);
            ok = std::fwrite(floats.data(), sizeof(float), 2 * std::size_t(n), f) == 2 * std::size_t(n);
        } else {
            // The packets' byte order, whatever the host's.
            std::vector<uint8_t> bytes(4 * std::size_t(n));
            for (int k = 0; k < 2 * n; ++k) {
                bytes[2 * std::size_t(k)] = uint8_t(uint16_t(iq[std::size_t(k)]));
                bytes[2 * std::size_t(k) + 1] = uint8_t(uint16_t(iq[std::size_t(k)]) >> 8);
            }
            ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        }
        left -= n;
    }
    if (!ok) error = "cannot write " + path + ": " + std::strerror(errno);
    // Buffered data may only reach the disk in fclose(), so its failure counts too. The file is
    // closed in either case, and an earlier error message is kept.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        error = "cannot write " + path + ": " + std::strerror(errno);
    }
    // A partial file goes; a device or pipe written to stays.
    struct stat st {};
    if (!ok && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(path.c_str());
    return ok;
}

// For the interleaved format the number counts vectors, each holding one sample of all four
// channels.
int samplesPerPacket(const StreamConfig& c) {
    switch (c.format) {
        case StreamFormat::native16Small: return 128;
        case StreamFormat::native16Large: return 256;
        case StreamFormat::native16Jumbo: return 2048;
        default: return c.vrtSamples;
    }
}

// `index` sets the counters, the timestamp and the pattern position, so a skipped or reordered
// index shows up as such at the receiving end. `iq` holds spp pairs, or 4 * spp for the
// interleaved format; null selects the known pattern.
std::vector<uint8_t> makePacket(const StreamConfig& c, int64_t index, const int16_t* iq) {
    const int spp = samplesPerPacket(c);
    const int64_t k0 = index * spp;
    std::vector<uint8_t> b;
    if (c.format == StreamFormat::native16Small || c.format == StreamFormat::native16Large ||
        c.format == StreamFormat::native16Jumbo) {
        const uint16_t key = c.format == StreamFormat::native16Small ? 0x8204
                             : c.format == StreamFormat::native16Large ? 0x8404 : 0x8000;
        b.assign(4 + std::size_t(spp) * 4, 0);
        // This header is little-endian, unlike the VRT ones: 0x8204 goes out as 0x04, 0x82. The
        // next two bytes carry the low 16 bits of the index, which return to 0 after 65535.
        b[0] = uint8_t(key);
        b[1] = uint8_t(key >> 8);
        b[2] = uint8_t(index);
        b[3] = uint8_t(index >> 8);
        for (int i = 0; i < spp; ++i) {
            putLE16(b, 4 + 4 * std::size_t(i), iq ? iq[2 * i] : patternI(0, k0 + i));
            putLE16(b, 6 + 4 * std::size_t(i), iq ? iq[2 * i + 1] : patternQ(0, k0 + i));
        }
        return b;
    }
    // The timestamp counts samples: with 256 per packet, index 2 is 512 past the first.
    const uint64_t ts = c.firstTimestamp + uint64_t(k0);
    const unsigned count = unsigned(index) & 0xF;
    if (c.format == StreamFormat::vrt) {
        const int h = c.tsi != 0 ? 6 : 4;
        const uint32_t words = uint32_t(h + spp);
        b.assign(std::size_t(words) * 4, 0);
        // The length in 32-bit words, header included, shares this word with the 4-bit packet
        // count above it, so it must fit in 16 bits.
        putBE32(b, 0, (1u << 28) | (c.tsi << 24) | (c.tsf << 22) | (count << 16) | words);
        putBE32(b, 4, c.streamId);
        if (c.tsf != 0) {
            // An integer timestamp word, left at zero, comes first when `tsi` is set and moves the
            // fractional timestamp from byte 8 to byte 12.
            const std::size_t at = c.tsi != 0 ? 12 : 8;
            putBE32(b, at, uint32_t(ts >> 32));
            putBE32(b, at + 4, uint32_t(ts));
        }
        for (int i = 0; i < spp; ++i) {
            putLE16(b, 4 * std::size_t(h + i), iq ? iq[2 * i] : patternI(c.channel, k0 + i));
            putLE16(b, 4 * std::size_t(h + i) + 2, iq ? iq[2 * i + 1] : patternQ(c.channel, k0 + i));
        }
        return b;
    }
    // Here the header holds only the fields that are switched on: 4 words with just the fractional
    // timestamp, 7 with class ID and integer timestamp as well. Those last two are left at zero.
    const int h = 2 + (c.classId ? 2 : 0) + (c.tsi != 0 ? 1 : 0) + (c.tsf != 0 ? 2 : 0);
    const uint32_t words = uint32_t(h + 4 * spp);
    b.assign(std::size_t(words) * 4, 0);
    putBE32(b, 0, (1u << 28) | (uint32_t(c.classId) << 27) | (c.tsi << 24) | (c.tsf << 22) | (count << 16) | words);
    putBE32(b, 4, c.streamId);
    if (c.tsf != 0) {
        const std::size_t at = 8 + (c.classId ? 8 : 0) + (c.tsi != 0 ? 4 : 0);
        putBE32(b, at, uint32_t(ts >> 32));
        putBE32(b, at + 4, uint32_t(ts));
    }
    for (int i = 0; i < spp; ++i)
        for (int ch = 0; ch < 4; ++ch) {
            // With a 4-word header, vector 1 of channel 2 starts at byte 16 + 16 + 8 = 40 and
            // comes from iq[12] and iq[13].
            const std::size_t at = 4 * std::size_t(h) + 16 * std::size_t(i) + 4 * std::size_t(ch);
            putLE16(b, at, iq ? iq[8 * i + 2 * ch] : patternI(ch, k0 + i));
            putLE16(b, at + 2, iq ? iq[8 * i + 2 * ch + 1] : patternQ(ch, k0 + i));
        }
    return b;
}

bool UdpStreamer::start(uint16_t port, int64_t packets, std::vector<int64_t> order, const std::string& sourceAddress,
                        const std::string& destination) {
    // Joins an earlier thread and closes its socket before either member is overwritten.
    stop();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int sndbuf = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Both addresses must be numeric IPv4, as inet_pton() resolves no names. The source port stays
    // 0, so the kernel picks one; `port` is the destination's.
    if (::inet_pton(AF_INET, destination.c_str(), &to.sin_addr) != 1 ||
        ::inet_pton(AF_INET, sourceAddress.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // stop() above left the flag set, and the new thread would end at once if it were not cleared
    // first.
    stop_ = false;
    sent_ = 0;
    // An explicit order wins over the packet count. A list that is still empty when the thread
    // gets it means indices 0, 1, 2 and so on until stop().
    if (order.empty() && packets >= 0)
        for (int64_t i = 0; i < packets; ++i) order.push_back(i);
    thread_ = std::thread([this, to, order = std::move(order)] {
        const bool single = config_.format != StreamFormat::interleaved4;
        const int spp = samplesPerPacket(config_);
        // Channels of the packet that carry a known signal, and how many samples each adds.
        const int channels = single ? std::max(config_.nativeChannels, 1) : 4;
        // Channels in a single-stream packet share its samples and its rate: 128 samples with two
        // channels are 64 each at half the rate. Interleaved vectors give every channel the full
        // rate.
        const int perChannel = single ? spp / channels : spp;
        const double channelRate = single ? config_.sampleRate / channels : config_.sampleRate;
        std::vector<SignalGenerator> generators;
        if (single && channels == 1 && config_.signal) generators.emplace_back(*config_.signal, channelRate);
        // With fewer signals than channels no generator is made, and the packets carry the known
        // pattern instead.
        if (channels > 1 && static_cast<int>(config_.channelSignals.size()) >= channels)
            for (int ch = 0; ch < channels; ++ch) generators.emplace_back(config_.channelSignals[std::size_t(ch)], channelRate);
        const bool generated = !generators.empty();
        std::vector<int16_t> iq(generated ? 2 * std::size_t(spp) * (single ? 1 : 4) : 0);
        std::vector<int16_t> one(generated ? 2 * std::size_t(perChannel) : 0);
        auto fill = [&] {
            if (generators.size() == 1) return generators[0].fill(iq.data(), spp);
            for (int ch = 0; ch < channels; ++ch) {
                generators[std::size_t(ch)].fill(one.data(), perChannel);
                for (int i = 0; i < perChannel; ++i) {
                    // Interleaves by channel: with two channels, sample 3 of channel 1 goes to
                    // pair 7, values 14 and 15.
                    iq[2 * std::size_t(i * channels + ch)] = one[2 * std::size_t(i)];
                    iq[2 * std::size_t(i * channels + ch) + 1] = one[2 * std::size_t(i) + 1];
                }
            }
        };
        // A rate of zero turns pacing off, and packets go out as fast as the loop runs.
        const double packetSeconds = config_.sampleRate > 0 ? spp / config_.sampleRate : 0.0;
        const auto t0 = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(config_.startDelaySeconds));
        // Waits in short naps so that stop() need not sit out a long start delay.
        while (!stop_.load() && std::chrono::steady_clock::now() < t0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (int64_t n = 0; !stop_.load(); ++n) {
            if (!order.empty() && n >= int64_t(order.size())) break;
            const int64_t index = order.empty() ? n : order[std::size_t(n)];
            // Generated samples run on in sending order, whatever index the packet carries.
            if (generated) fill();
            const std::vector<uint8_t> pkt = makePacket(config_, index, generated ? iq.data() : nullptr);
            if (packetSeconds > 0) {
                // Due times count from t0, not from the previous packet, so sleep errors do not
                // add up and a late thread catches up. With 256 samples at 256 kHz, packet 1000 is
                // due after exactly one second.
                const auto due = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(double(n) * packetSeconds));
                if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
            }
            ::sendto(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            sent_.fetch_add(1);
        }
    });
    return true;
}

// Leaves stop_ alone, so a finite order is sent to its end; an endless stream would block here.
// The socket stays open until stop().
void UdpStreamer::wait() {
    if (thread_.joinable()) thread_.join();
}

// The join must come before the close, or the thread could send on a closed or reused descriptor.
// A thread sleeping until its next packet is due sees the flag only after that. A second call
// finds nothing to join or close.
void UdpStreamer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace bm::sim
