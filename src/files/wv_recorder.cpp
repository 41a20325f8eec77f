#include "files/wv_recorder.h"

#include "files/recording_name.h"
#include "files/sigmf_metadata.h"
#include "files/wv_header.h"
#include "platform/log.h"
#include "platform/number_format.h"

#include <cmath>

namespace bm {

namespace fs = std::filesystem;

namespace {
constexpr double kFullScale = 32767.0;  // envelope of full scale
}

fs::path WVRecorder::start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate, double centerFrequency,
                           double refLevel, const fs::path& directory, const std::string& filenamePrefix) {
    if (!isRunning()) {
        // A CLOCK the player would refuse makes the whole recording unplayable.
        if (!isPlausibleSampleRate(sampleRate)) {
            logf("WVRecorder: Sample rate {} does not fit a .wv header", formatDescription(sampleRate));
            return {};
        }
        refLevel_ = refLevel;
        dopplerCorrector.reset();  // .wv holds the ring's raw samples
    }
    return startRecording(ringBuffer, sampleRate, centerFrequency, directory, filenamePrefix);
}

bool WVRecorder::openFile(const fs::path& path) {
    if (!file_.createExclusive(path)) {
        logf("WVRecorder: Failed to create file at {}", path.string());
        return false;
    }
    peakEnvelopeSq_ = 0;
    sumSquaredEnvelope_ = 0;
    envelopeSampleCount_ = 0;
    const WVHeaderLayout h = makeWVHeader(centerFrequency_, refLevel_, sampleRateHz_, localTimeAt(streamTime()));
    if (!file_.append(h.text.data(), h.text.size())) {
        // Samples must never land where the header belongs, nor patches inside the samples.
        logf("WVRecorder: Failed to write header: {}", file_.lastError());
        file_.discard();
        return false;
    }
    refreshFailureLogged_ = false;
    levelOffsValueOffset_ = h.levelOffsValueOffset;
    samplesValueOffset_ = h.samplesValueOffset;
    waveformTagOffset_ = h.waveformTagOffset;
    binaryStartOffset_ = h.binaryStartOffset;
    return true;
}

bool WVRecorder::writeBlock(const int16_t* samples, int64_t n) {
    double peak = peakEnvelopeSq_;
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double re = samples[2 * i], im = samples[2 * i + 1];
        const double e = re * re + im * im;
        if (e > peak) peak = e;
        sum += e;
    }
    if (!IQRecorder::writeBlock(samples, n)) return false;
    // Counted only once written, so a block dropped by a write error leaves the levels alone.
    peakEnvelopeSq_ = peak;
    sumSquaredEnvelope_ += sum;
    envelopeSampleCount_ += n;
    return true;
}

void WVRecorder::writeCurrentHeader(bool closing) {
    if (!file_.isOpen()) return;
    double rmsOffset = 0, peakOffset = 0;
    if (envelopeSampleCount_ >= 1 && peakEnvelopeSq_ > 0) {
        // "+ 0.0" keeps a full-scale signal at "0.000" rather than "-0.000".
        peakOffset = -20.0 * std::log10(std::sqrt(peakEnvelopeSq_) / kFullScale) + 0.0;
        rmsOffset =
            -20.0 * std::log10(std::sqrt(sumSquaredEnvelope_ / static_cast<double>(envelopeSampleCount_)) / kFullScale) +
            0.0;
        if (closing)
            logf("WVRecorder: Peak {:.1f} dBFS, RMS {:.1f} dBFS, Crest {:.1f} dB", 0.0 - peakOffset, 0.0 - rmsOffset,
                 rmsOffset - peakOffset);
    }
    const int64_t samples = samplesWritten();
    const std::string level = wvLevelOffsValue(rmsOffset, peakOffset);
    const std::string count = wvCountValue(samples);
    const std::string length = wvCountValue(4 * samples + 1);
    // The brace sits just past the samples; the next block is written over it, so while
    // recording the file always ends in a complete WAVEFORM item.
    const bool ok = file_.writeAt(levelOffsValueOffset_, level.data(), level.size()) &&
                    file_.writeAt(samplesValueOffset_, count.data(), count.size()) &&
                    file_.writeAt(waveformTagOffset_, length.data(), length.size()) &&
                    file_.writeAt(binaryStartOffset_ + 4 * static_cast<uint64_t>(samples), "}", 1);
    if (ok) return;
    if (closing) {
        logf("WVRecorder: Failed to finalize header: {}", file_.lastError());
    } else if (!refreshFailureLogged_) {
        refreshFailureLogged_ = true;
        logf("WVRecorder: Failed to update header: {}", file_.lastError());
    }
}

void WVRecorder::refreshHeader() { writeCurrentHeader(false); }

void WVRecorder::finishFile() {
    writeCurrentHeader(true);
    file_.close();
}

void WVRecorder::logSegment(int segment, const fs::path&) const { logf("WVRecorder: Segment {}", segment); }

}  // namespace bm
