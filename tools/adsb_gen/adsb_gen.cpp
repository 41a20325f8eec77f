// adsb_gen: writes an IQ capture of DF 17 identification, position and velocity squitters from a
// few synthetic aircraft in white Gaussian noise, and the list of frames it put in.
//
//   adsb_gen --out FILE --truth FILE [--rate 2400000] [--snr 12] [--frames 2000]
//            [--format uc8|cs16] [--seed 1] [--noise 0.05] [--unique 1] [--offset 0]
//
// With --unique 1 (the default) every frame carries its own address so that each decode can be
// matched to one transmitted frame; --unique 0 keeps five aircraft (for feeding a viewer).
// The truth file lists each frame as hex and its start in samples.
//
// SNR is the pulse power over the complex noise power in the sampled band, in dB. Frames start
// at random fractional sample times with random carrier phase, 60 to 400 us apart. With
// --offset HZ each frame's carrier is off the centre by its own amount, uniform within ±HZ (real
// transponders are up to 100 kHz off 1090 MHz); the offsets come from a random stream of their
// own, so the frames, starts and phases are those of the same seed without offsets.
#include "adsb_gen/adsb_synth.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <random>
#include <string>

namespace {

// Asked for (--help): on standard output, and a success; otherwise a refusal.
[[noreturn]] void usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: adsb_gen --out FILE --truth FILE [--rate HZ] [--snr DB] [--frames N] "
                 "[--format uc8|cs16] [--seed N] [--noise SIGMA] [--unique 0|1] [--offset HZ]\n");
    std::exit(asked ? 0 : 2);
}

double number(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) usage();
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace bm::adsbsynth;
    std::string out, truth, format = "uc8";
    double rate = 2'400'000.0, snrDb = 12.0, sigma = 0.05, maxOffsetHz = 0.0;
    long frames = 2000;
    unsigned long seed = 1;
    bool uniqueAddresses = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") usage(true);
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--out") out = v;
        else if (a == "--truth") truth = v;
        else if (a == "--rate") rate = number(v);
        else if (a == "--snr") snrDb = number(v);
        else if (a == "--frames") frames = static_cast<long>(number(v));
        else if (a == "--format") format = v;
        else if (a == "--seed") seed = static_cast<unsigned long>(number(v));
        else if (a == "--noise") sigma = number(v);
        else if (a == "--unique") uniqueAddresses = number(v) != 0;
        else if (a == "--offset") maxOffsetHz = number(v);
        else usage();
    }
    if (out.empty() || truth.empty() || rate < 1'000'000.0 || rate > 20'000'000.0 || frames < 1 ||
        frames > 10'000'000 || (format != "uc8" && format != "cs16") || sigma <= 0 || sigma > 0.3 ||
        maxOffsetHz < 0 || maxOffsetHz > rate / 4)
        usage();

    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::mt19937_64 offsetRng(seed ^ 0x0FF5E7u);
    std::uniform_real_distribution<double> offsetDist(-maxOffsetHz, maxOffsetHz);
    const double amplitude = sigma * std::sqrt(2.0) * std::pow(10.0, snrDb / 20.0);

    // A few aircraft flying around 52 N 4 E.
    struct Plane {
        uint32_t icao;
        const char* callsign;
        double lat, lon;
        int alt;
    };
    const Plane planes[] = {{0x4840D6, "KLM1023", 52.2572, 3.9194, 38000},
                            {0x40621D, "EZY85MH", 52.31, 4.76, 12475},
                            {0x3C6586, "DLH4RW", 51.90, 4.20, 27000},
                            {0xA05F21, "N8437Q", 52.05, 5.10, 3500},
                            {0x4CA87B, "RYR6SK", 52.60, 3.70, 41000}};

    const double usPerSample = 1e6 / rate;
    const double frameUs = 120.0;
    // Gaps of 60..400 us between frame ends and the next start; 200 us lead-in and tail.
    std::vector<double> starts;
    double t = 200.0;
    for (long k = 0; k < frames; ++k) {
        starts.push_back(t);
        t += frameUs + 60.0 + 340.0 * uni(rng);
    }
    const size_t total = static_cast<size_t>((t + 200.0) / usPerSample) + 1;

    std::ofstream truthFile(truth);
    if (!truthFile) {
        std::perror(truth.c_str());
        return 1;
    }
    Baseband bb;
    bb.sampleRate = rate;
    bb.iq.assign(2 * total, 0.0f);
    for (long k = 0; k < frames; ++k) {
        Plane p = planes[static_cast<size_t>(uni(rng) * 5) % 5];
        // Unique addresses make every frame unique, so a decode is matched to exactly one frame.
        if (uniqueAddresses) p.icao = 0x400000u + static_cast<uint32_t>(k);
        Frame f;
        switch (k % 4) {
            case 0: f = identification(p.icao, p.callsign); break;
            case 1:
            case 2: {
                const double drift = 0.001 * static_cast<double>(k % 97);
                f = airbornePosition(p.icao, p.alt, p.lat + drift, p.lon - drift, k % 4 == 2);
                break;
            }
            default: f = airborneVelocity(p.icao, -120 + static_cast<int>(k % 240), 300, -640); break;
        }
        const double phase = 2.0 * M_PI * uni(rng);
        const double offsetHz = maxOffsetHz > 0 ? offsetDist(offsetRng) : 0.0;
        bb.addFrame(f, starts[static_cast<size_t>(k)] / usPerSample, amplitude, phase, offsetHz);
        truthFile << toHex(f) << ' ' << std::fixed << std::setprecision(3) << starts[static_cast<size_t>(k)] / usPerSample << '\n';
    }
    bb.addNoise(sigma, rng);

    std::ofstream file(out, std::ios::binary);
    if (!file) {
        std::perror(out.c_str());
        return 1;
    }
    if (format == "uc8") {
        const auto bytes = toUC8(bb.iq);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    } else {
        const auto values = toCS16(bb.iq);
        file.write(reinterpret_cast<const char*>(values.data()),
                   static_cast<std::streamsize>(values.size() * sizeof(int16_t)));
    }
    std::fprintf(stderr, "adsb_gen: %ld frames, %zu samples at %.1f MS/s, SNR %.1f dB, amplitude %.3f, offsets within ±%.0f Hz\n",
                 frames, total, rate / 1e6, snrDb, amplitude, maxOffsetHz);
    return file ? 0 : 1;
}
