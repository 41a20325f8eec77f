// How fast a WAV header is walked and a SigMF metadata text parsed when a file is opened.
#include "files/sigmf_metadata.h"
#include "files/wav_header.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

void BM_ParseWAVHeader(benchmark::State& state) {
    const auto h = bm::makeWAVHeader(2'000'000, 14.2e6, bm::currentTimeRecord());
    for (auto _ : state) benchmark::DoNotOptimize(bm::parseWAVHeader(std::span<const uint8_t>(h.data(), h.size())));
}
BENCHMARK(BM_ParseWAVHeader);

void BM_ParseSigMFMetadata(benchmark::State& state) {
    bm::SigMFRecordingInfo info;
    info.sampleRate = 2e6;
    info.centerFrequency = 14.2e6;
    info.author = "bench";
    info.captureStart = std::chrono::system_clock::now();
    const std::string text = bm::makeSigMFMetadata(info);
    for (auto _ : state) benchmark::DoNotOptimize(bm::parseSigMFMetadata(text));
}
BENCHMARK(BM_ParseSigMFMetadata);

}  // namespace
