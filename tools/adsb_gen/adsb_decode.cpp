// adsb_decode: runs a capture file through the live ADS-B path (sample ring, ADS-B cursor,
// processor block pipeline) and prints every decoded frame as hex, one per line.
//
//   adsb_decode --in FILE [--rate 2400000] [--format uc8|cs16] [--mode Preamble|CRC|Both]
//               [--filter 0|1]
//
// Mode and filter default to the processor's own defaults, as the program runs.
//
// 8-bit unsigned samples are centred on 127.5 and scaled to the 16-bit range as a receiver
// back-end would. A last partial block is completed with silence (the stream going quiet).
#include "decoders/adsb/adsb_processor.h"
#include "dsp/iq_ring_buffer.h"
#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <ctime>
#include <vector>

namespace {

// Asked for (--help): on standard output, and a success; otherwise a refusal.
[[noreturn]] void usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: adsb_decode --in FILE [--rate HZ] [--format uc8|cs16] "
                 "[--mode Preamble|CRC|Both] [--filter 0|1]\n");
    std::exit(asked ? 0 : 2);
}

}  // namespace

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

int main(int argc, char** argv) {
    using namespace bm;
    const double cpuAtStart = processCpuSeconds();  // after loading, before any decoding set-up
    std::string in, format = "uc8";
    double rate = 2'400'000.0;
    std::optional<ADSBDecoderMode> mode;
    std::optional<bool> filter;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") usage(true);
        if (i + 1 >= argc) usage();
        const std::string v = argv[++i];
        if (a == "--in") {
            in = v;
        } else if (a == "--rate") {
            char* end = nullptr;
            rate = std::strtod(v.c_str(), &end);
            if (*end != '\0' || !std::isfinite(rate) || rate < 1e6 || rate > 20e6) usage();
        } else if (a == "--format") {
            format = v;
        } else if (a == "--mode") {
            auto m = adsbDecoderModeFromRaw(v);
            if (!m) usage();
            mode = *m;
        } else if (a == "--filter") {
            filter = v != "0";
        } else {
            usage();
        }
    }
    if (in.empty() || (format != "uc8" && format != "cs16")) usage();
    std::ifstream file(in, std::ios::binary);
    if (!file) {
        std::perror(in.c_str());
        return 1;
    }

    setLogSink([](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); });
    const int block = ADSBProcessor::blockSize;
    auto ring = std::make_shared<IQRingBuffer>(block);  // one block in, one block out
    ADSBProcessor processor;
    if (mode) processor.decoderMode = *mode;
    if (filter) processor.filterEnabled = *filter;
    processor.prepare(rate);
    ring->enableAdsbReader();

    // The file goes into the ring in small pieces (little memory to touch), out of it in blocks.
    const size_t bytesPerValue = format == "uc8" ? 1 : 2;
    constexpr size_t kPiece = 8192;  // complex samples
    std::vector<char> raw(2 * kPiece * bytesPerValue);
    std::vector<int16_t> values(2 * kPiece);
    std::vector<float> iq(2 * static_cast<size_t>(block));
    int16_t fromUC8[256];  // 8-bit offset binary centred on 127.5, scaled to 16 bits
    for (int v = 0; v < 256; ++v) fromUC8[v] = static_cast<int16_t>(std::lround((v - 127.5) * 256.0));
    long decoded = 0;
    auto drain = [&] {
        while (ring->readAdsb(block, iq.data()) > 0) {
            for (const auto& m : processor.processBlock(iq.data(), block)) {
                for (uint8_t b : m.bytes) std::printf("%02X", b);
                std::printf("\n");
                ++decoded;
            }
        }
    };
    int64_t written = 0;  // complex samples
    while (true) {
        file.read(raw.data(), static_cast<std::streamsize>(raw.size()));
        const size_t got = static_cast<size_t>(file.gcount()) / bytesPerValue / 2 * 2;
        if (got == 0) break;
        for (size_t k = 0; k < got; ++k) {
            if (bytesPerValue == 1) {
                values[k] = fromUC8[static_cast<uint8_t>(raw[k])];
            } else {
                values[k] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * k]) |
                                                 (static_cast<uint8_t>(raw[2 * k + 1]) << 8));
            }
        }
        ring->writeIQ(values.data(), static_cast<int64_t>(got));
        written += static_cast<int64_t>(got / 2);
        drain();
        if (got < values.size()) break;
    }
    std::fill(values.begin(), values.end(), int16_t{0});
    while (written % block != 0) {
        const int64_t n = std::min<int64_t>(block - written % block, static_cast<int64_t>(kPiece));
        ring->writeIQ(values.data(), 2 * n);
        written += n;
        drain();
    }
    std::fflush(stdout);
    std::fprintf(stderr, "adsb_decode: decode CPU %.4f s\n", processCpuSeconds() - cpuAtStart);
    std::fprintf(stderr, "adsb_decode: %ld messages; preambles %lld, CRC pass %lld fail %lld, CRC-scan %lld\n", decoded,
                 static_cast<long long>(processor.decoder.debugPreambleCandidates()),
                 static_cast<long long>(processor.decoder.debugCRCPassed()),
                 static_cast<long long>(processor.decoder.debugCRCFailed()),
                 static_cast<long long>(processor.decoder.debugCRCScanMessages()));
    setLogSink(nullptr);
    return 0;
}
