// Writes synthetic AIS traffic (types 1, 5 and 18 on channels A and B, ±25 kHz around the
// tuned frequency) as raw interleaved 16-bit IQ (.cs16) and prints the AIVDM sentence of every
// burst on standard output, so a decoder's output can be compared with what was sent.
//
// Usage: ais_gen --out FILE [--rate 96000] [--snr 20] [--packets 30] [--seed 1]

#include "ais_scenario.h"
#include "ais_signal.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace {

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

constexpr const char* kUsage = "usage: ais_gen --out FILE [--rate S/s] [--snr dB] [--packets N] [--seed N]\n";

int usage(const std::string& why) {
    fmt::print(stderr, "ais_gen: {}\n{}", why, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bm::aisgen::ScenarioConfig cfg;
    cfg.amplitude = 0.1;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}", kUsage);
            return 0;
        }
        if (i + 1 >= argc) return usage("missing value after " + std::string(arg));
        const std::string_view value = argv[++i];
        bool ok = true;
        if (arg == "--out") out = value;
        else if (arg == "--rate") ok = parseNumber(value, cfg.sampleRate) && cfg.sampleRate >= 96000 && cfg.sampleRate <= 100e6;
        else if (arg == "--snr") ok = parseNumber(value, cfg.snrDb) && cfg.snrDb >= -20 && cfg.snrDb <= 300;
        else if (arg == "--packets") ok = parseNumber(value, cfg.packets) && cfg.packets >= 1 && cfg.packets <= 100000;
        else if (arg == "--seed") ok = parseNumber(value, cfg.seed);
        else return usage("unknown option " + std::string(arg));
        if (!ok) return usage("bad value for " + std::string(arg) + ": " + std::string(value));
    }
    if (out.empty()) return usage("--out is required");

    const auto sc = bm::aisgen::makeScenario(cfg);
    const auto samples = bm::aisgen::toInt16(sc.iq);
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
    if (!f) {
        fmt::print(stderr, "ais_gen: cannot write {}\n", out);
        return 1;
    }
    for (const auto& s : sc.sentences) fmt::print("{}\n", s);
    fmt::print(stderr, "ais_gen: {} bursts, {:.1f} s at {} S/s, {} dB SNR per 25 kHz channel → {}\n", sc.sentences.size(),
               static_cast<double>(samples.size()) / 2 / cfg.sampleRate, cfg.sampleRate, cfg.snrDb, out);
    return 0;
}
