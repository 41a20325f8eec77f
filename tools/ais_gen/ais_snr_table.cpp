// Prints the per-SNR decode table of the AIS demodulator on synthetic bursts (types 1, 5, 18,
// both channels, carrier errors up to ±300 Hz, noise gaps of 5-300 ms) at 96 kS/s and 2.4 MS/s,
// plus a noise-only run for false decodes.
//
// Usage: ais_snr_table [packets-per-point]   (default 60)

#include "ais_scenario.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    using namespace bm::aisgen;
    const int packets = argc > 1 ? std::max(3, std::atoi(argv[1])) : 60;
    const double rates[] = {96000, 2400000};
    const double snrs[] = {5, 7, 9, 11, 13, 15, 20, 30};
    bool ok = true;
    std::string missed;
    fmt::print("SNR = burst power / noise power in one 25 kHz channel. {} bursts per point.\n\n", packets);
    fmt::print("{:>10} {:>7} {:>10} {:>8} {:>8} {:>8} {:>8} {:>7}\n", "rate", "SNR dB", "decoded", "type 1", "type 5",
               "type 18", "after>150ms", "false");
    for (double rate : rates) {
        for (double snr : snrs) {
            ScenarioConfig cfg{.sampleRate = rate, .snrDb = snr, .packets = packets,
                               .seed = static_cast<uint64_t>(snr * 100 + rate / 1000)};
            const auto sc = makeScenario(cfg);
            const auto r = decodeStream(sc.iq, rate, sc.sentences);
            int got[3] = {0, 0, 0}, sent[3] = {0, 0, 0}, lateGot = 0, lateSent = 0;
            for (size_t i = 0; i < sc.sentences.size(); ++i) {
                const int k = sc.types[i] == 1 ? 0 : sc.types[i] == 5 ? 1 : 2;
                ++sent[k];
                got[k] += r.found[i] ? 1 : 0;
                if (sc.gapBeforeS[i] > 0.15) {
                    ++lateSent;
                    lateGot += r.found[i] ? 1 : 0;
                }
            }
            fmt::print("{:>10} {:>7.0f} {:>4}/{:<3}{:>3} {:>4}/{:<3} {:>4}/{:<3} {:>4}/{:<3} {:>5}/{:<3} {:>7}\n",
                       static_cast<int>(rate), snr, r.matched, packets, "", got[0], sent[0], got[1], sent[1], got[2],
                       sent[2], lateGot, lateSent, r.falseDecodes);
            const bool pointOk = r.falseDecodes == 0 && (snr < 15 || r.matched == packets) &&
                                 (snr < 11 || 2 * r.matched >= packets);
            if (!pointOk) {
                ok = false;
                missed += fmt::format(" {} S/s at {} dB;", static_cast<int>(rate), snr);
            }
        }
        const auto noise = makeNoise(rate, 20.0, 0.05, 0.0, 99);
        const auto rn = decodeStream(noise, rate, {});
        fmt::print("{:>10} {:>7} {:>10} {:>8} {:>8} {:>8} {:>11} {:>7}\n", static_cast<int>(rate), "noise", "20 s",
                   "", "", "", "", rn.falseDecodes);
        if (rn.falseDecodes > 0) ok = false;
    }
    fmt::print("\nTargets: every burst at >= 15 dB, at least half at >= 11 dB, no false decodes.\n{}\n",
               ok ? "All targets met." : "Not met at:" + missed);
    return ok ? 0 : 1;
}
