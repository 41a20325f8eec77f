// Prints the per-SNR decode table of the AIS demodulator on synthetic bursts (types 1, 5, 18 in
// turn, on both channels, noise gaps of 5-300 ms) at 96 kS/s and 2.4 MS/s, for several carrier
// errors and channel positions, plus a noise-only run per rate for false decodes. Exits 1 when
// a target is missed: every burst at 15 dB and above, at least half at 11 dB, no false decodes.
//
// Usage: ais_snr_table [bursts-per-point]   (default 100)

#include "ais_scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// One receiver setup; main runs it at each SNR in snrs and prints a row for each.
struct Group {
    double rate;
    double channelA, channelB;  // channel offsets from the tuned centre, Hz
    double errorBias, errorSpread;  // each burst's carrier error: bias ± uniform spread, Hz
};

// The sign is printed for positive values too: -25000 gives "-25k" and 25000 gives "+25k".
std::string khz(double hz) { return fmt::format("{:+g}k", hz / 1000); }

}  // namespace

// Returns 0 when the targets hold or help was asked for, 1 when a target is missed and 2 for a bad
// argument. Each table point builds, decodes and scores its own stream, so just one stream is in
// memory at a time.
int main(int argc, char** argv) {
    using namespace bm::aisgen;
    constexpr const char* usage = "usage: ais_snr_table [bursts-per-point]   (default 100, at least 3)\n";
    int packets = 100;
    if (argc > 1) {
        const std::string arg = argv[1];
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}", usage);
            return 0;
        }
        char* end = nullptr;
        const long n = std::strtol(argv[1], &end, 10);
        // end == argv[1] means no digits, and a character left at end means a tail as in "10x".
        // Values too big for long come back as its limit, and the range check refuses them.
        if (argc > 2 || end == argv[1] || *end != '\0' || n < 1 || n > 1000000) {
            fmt::print(stderr, "ais_snr_table: bad burst count\n{}", usage);
            return 2;
        }
        // Types come in turns of three, so fewer bursts would leave a type untested; 1 runs as 3.
        packets = std::max(3, static_cast<int>(n));
    }
    // Complex sampling at 96 kS/s spans ±48 kHz, so the wide channel pair of the last group needs
    // the higher rate.
    const Group groups[] = {
        {96000, -25000, 25000, 0, 500},
        {96000, -25000, 25000, 1000, 0},
        {96000, -25000, 25000, -1000, 0},
        {2400000, -25000, 25000, 0, 500},
        {2400000, -25000, 25000, -1000, 0},
        {2400000, -400000, 500000, 0, 500},
    };
    const double snrs[] = {5, 7, 9, 11, 13, 15, 20, 30};
    bool ok = true;
    std::string missed;
    fmt::print("SNR = burst power / noise power in one 25 kHz channel. {} bursts per point.\n", packets);
    fmt::print("channels: offsets of A/B from the tuned centre; carrier: each burst's carrier error.\n\n");
    fmt::print("{:>8} {:>11} {:>9} {:>4} {:>9} {:>7} {:>7} {:>7} {:>11} {:>5}\n", "rate", "channels", "carrier",
               "SNR", "decoded", "type 1", "type 5", "type 18", "after>150ms", "false");
    for (const auto& g : groups) {
        const std::string channels = khz(g.channelA) + "/" + khz(g.channelB);
        const std::string carrier = g.errorSpread > 0 ? fmt::format("±{:g} Hz", g.errorSpread) : fmt::format("{:+g} Hz", g.errorBias);
        for (double snr : snrs) {
            const ScenarioConfig cfg{.sampleRate = g.rate, .snrDb = snr, .packets = packets,
                                     .seed = static_cast<uint64_t>(snr * 100 + g.rate / 1000 + g.errorBias),
                                     .channelAOffsetHz = g.channelA, .channelBOffsetHz = g.channelB,
                                     .maxCarrierErrorHz = g.errorSpread, .carrierErrorBiasHz = g.errorBias};
            const auto sc = makeScenario(cfg);
            const auto r = decodeStream(sc.iq, g.rate, sc.sentences, g.channelA, g.channelB);
            int got[3] = {0, 0, 0}, sent[3] = {0, 0, 0}, lateGot = 0, lateSent = 0;
            // types, gapBeforeS and found follow the order of sentences, so one index serves them
            // all.
            for (size_t i = 0; i < sc.sentences.size(); ++i) {
                const int k = sc.types[i] == 1 ? 0 : sc.types[i] == 5 ? 1 : 2;
                ++sent[k];
                got[k] += r.found[i] ? 1 : 0;
                // The first burst counts here too, as its recorded gap is the 0.5 s lead.
                if (sc.gapBeforeS[i] > 0.15) {
                    ++lateSent;
                    lateGot += r.found[i] ? 1 : 0;
                }
            }
            fmt::print("{:>8} {:>11} {:>9} {:>4.0f} {:>5}/{:<3} {:>3}/{:<3} {:>3}/{:<3} {:>3}/{:<3} {:>7}/{:<3} {:>5}\n",
                       static_cast<int>(g.rate), channels, carrier, snr, r.matched, packets, got[0], sent[0], got[1],
                       sent[1], got[2], sent[2], lateGot, lateSent, r.falseDecodes);
            std::fflush(stdout);
            // A false decode fails a point at any SNR. With 100 bursts, 15 dB and up needs all
            // 100, and 11 or 13 dB needs 50; below 11 dB the count is not judged. Doubling matched
            // avoids rounding down: of 3 bursts, 2 are needed.
            const bool pointOk = r.falseDecodes == 0 && (snr < 15 || r.matched == packets) &&
                                 (snr < 11 || 2 * r.matched >= packets);
            if (!pointOk) {
                ok = false;
                missed += fmt::format(" {} S/s {} {} at {} dB;", static_cast<int>(g.rate), channels, carrier, snr);
            }
        }
    }
    for (double rate : {96000.0, 2400000.0}) {
        // 0 dB makes the noise in a channel as strong as a burst of amplitude 0.05. At 2.4 MS/s,
        // 20 s is 96 million floats, 384 MB.
        const auto noise = makeNoise(rate, 20.0, 0.05, 0.0, 99);
        // With an empty sent list, each distinct decoded sentence counts as false.
        const auto rn = decodeStream(noise, rate, {});
        fmt::print("{:>8} {:>11} {:>9} {:>4} {:>9} {:>33} {:>5}\n", static_cast<int>(rate), khz(-25000) + "/" + khz(25000),
                   "noise", "", "20 s", "", rn.falseDecodes);
        if (rn.falseDecodes > 0) ok = false;
    }
    fmt::print("\nTargets: every burst at >= 15 dB, at least half at >= 11 dB, no false decodes.\n{}\n",
               ok ? "All targets met." : "Not met at:" + missed);
    return ok ? 0 : 1;
}
