/*
 * Writes IQ samples to BIQ files, one or more per recording. start() fixes the metadata, header
 * and encode buffer, then hands over to startRecording(). openFile() writes the header with a data
 * length of zero, writeBlock() appends encoded blocks, and finishFile() fills in the length before
 * closing. When samples are lost, onRecordGap() either rolls to a new file or logs a warning.
 */
#include "files/biq_recorder.h"

#include "dsp/iq_ring_buffer.h"
#include "files/sigmf_metadata.h"
#include "platform/log.h"
#include "platform/number_format.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace bm {

namespace fs = std::filesystem;
using nlohmann::json;

std::string BIQRecorder::iso8601UTC(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const int64_t us = duration_cast<microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    int64_t micros = us % 1'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder, and a
    // second is borrowed: -1 microsecond becomes second -1 plus 999999.
    if (micros < 0) {
        micros += 1'000'000;
        secs -= 1;
    }
    std::tm utc{};
    gmtime_r(&secs, &utc);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
}

std::string BIQRecorder::buildMetadata(std::chrono::system_clock::time_point now, const std::string& appVersion,
                                       double sampleRate, double centerFrequency, const std::string& author,
                                       const std::string& description, const std::string& hardware,
                                       double latitude, double longitude, double altitude) {
    std::string text;
    try {
        json o = json::object();  // members kept sorted by key
        if (!author.empty()) o["core:author"] = author;
        o["core:datetime"] = iso8601UTC(now);
        if (!description.empty()) o["core:description"] = description;
        o["core:frequency"] = centerFrequency;
        // Latitude and longitude both zero count as no position, so an altitude alone is not
        // written. Coordinates go longitude first, as in GeoJSON.
        if (latitude != 0 || longitude != 0)
            o["core:geolocation"] = json{{"coordinates", json::array({longitude, latitude, altitude})}, {"type", "Point"}};
        if (!hardware.empty()) o["core:hw"] = hardware;
        o["core:recorder"] = "Brindlemoor " + appVersion;
        o["core:sample_rate"] = sampleRate;
        // Text the user typed that is not valid UTF-8 must not throw on the way to the file.
        text = o.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        // An empty object is still valid JSON, so a failure here costs the metadata and not the
        // recording.
        text = "{}";
    }
    // Pads to the multiple of 8 bytes that BIQHeader::parse() demands, with spaces because JSON
    // allows them after the object. A 61-byte text gains 3; the outer % 8 keeps an aligned one
    // from gaining 8.
    text.append((8 - text.size() % 8) % 8, ' ');
    return text;
}

double BIQRecorder::bytesPerSample() const {
    // Uses the current settings and not header_, so it also works before start(): 385 / 256, about
    // 1.504, for 256-sample blocks at 6 bits.
    return static_cast<double>(biq::blockBytes(blockSize, mantissaBits, false)) / blockSize;
}

fs::path BIQRecorder::start(const std::shared_ptr<IQRingBuffer>& ringBuffer, double sampleRate,
                            double centerFrequency, const fs::path& directory, const std::string& author,
                            const std::string& description, const std::string& hardware, double latitude,
                            double longitude, double altitude, const std::string& filenamePrefix) {
    // openFile() and writeBlock() rely on header_, metadataJSON_ and encoded_ throughout a
    // recording, so these are rebuilt only while none is running.
    if (!isRunning()) {
        // The same range that BIQHeader::parse() accepts.
        if (mantissaBits < 2 || mantissaBits > 16) {
            logf("BIQRecorder: mantissa_bits {} outside 2...16", int{mantissaBits});
            return {};
        }
        // A file the player would refuse is not worth recording.
        if (!isPlausibleSampleRate(sampleRate)) {
            logf("BIQRecorder: Sample rate {} cannot be recorded", formatDescription(sampleRate));
            return {};
        }
        metadataJSON_ = buildMetadata(std::chrono::system_clock::now(), appVersion, sampleRate, centerFrequency,
                                      author, description, hardware, latitude, longitude, altitude);
        header_ = BIQHeader::make(sampleRate, centerFrequency, mantissaBits, blockSize);
        header_.metaBytes = static_cast<uint32_t>(metadataJSON_.size());
        // Room for the blocks of one chunk. writeBlock() does not check the size, so a single call
        // must not bring more blocks than this, counting one completed with zeros.
        encoded_.assign(static_cast<size_t>(chunkComplexSamples / blockSize) * header_.blockStride, 0);
        warned_ = false;
        gapSegments_ = 0;
    }
    return startRecording(ringBuffer, sampleRate, centerFrequency, directory, filenamePrefix);
}

std::string BIQRecorder::startedTarget(const fs::path& firstFile) const {
    return fmt::format("{} (b={} N={}, {:.3f} bytes/sample)", firstFile.filename().string(), int{header_.mantissaBits},
                       header_.blockSize, header_.bytesPerSample());
}

bool BIQRecorder::openFile(const fs::path& path) {
    if (!file_.createExclusive(path)) {
        logf("BIQRecorder: Failed to create file at {}", path.string());
        return false;
    }
    // The file's first sample on the recording's sample clock: after a loss the next file
    // starts as much later as the samples that were lost.
    using namespace std::chrono;
    const int64_t start = duration_cast<nanoseconds>(streamTime().time_since_epoch()).count();
    header_.startTimeUnixNs = start;
    // Stays zero until finishFile() runs. The player reads zero as "up to the end of the file", so
    // a recording that was cut off still plays.
    header_.dataBytes = 0;

    const auto head = header_.serialized();
    // Every file of a recording repeats the same metadata, including its core:datetime; only the
    // header's start time tells the files apart in time.
    std::vector<uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), metadataJSON_.begin(), metadataJSON_.end());
    if (!file_.append(bytes.data(), bytes.size())) {
        logf("BIQRecorder: Failed to open file: {}", file_.lastError());
        file_.discard();
        return false;
    }
    return true;
}

bool BIQRecorder::writeBlock(const int16_t* samples, int64_t n) {
    // n counts complex samples of two int16 values each, hence the factors of 2 below. With
    // 256-sample blocks, n = 1000 gives 3 whole blocks and a tail of 232, completed with 24 zeros.
    const int64_t whole = n / blockSize;
    const int64_t tail = n - whole * blockSize;
    const size_t stride = header_.blockStride;
    for (int64_t j = 0; j < whole; ++j)
        biqEncodeBlockInt16(samples + 2 * j * blockSize, blockSize, header_.mantissaBits, encoded_.data() + j * stride);
    if (tail > 0) {
        // Only the last piece of a stopped recording is shorter than a block: blocks have one
        // size, so its samples go in a block completed with zeros.
        std::vector<int16_t> last(2 * static_cast<size_t>(blockSize), 0);
        std::copy_n(samples + 2 * whole * blockSize, 2 * tail, last.begin());
        biqEncodeBlockInt16(last.data(), blockSize, header_.mantissaBits, encoded_.data() + whole * stride);
        logf("BIQRecorder: Last block completed with {} zero samples after the recording's last {}", blockSize - tail,
             tail);
    }
    const int64_t blocks = whole + (tail > 0 ? 1 : 0);
    if (blocks < 1) return true;
    if (!file_.append(encoded_.data(), static_cast<size_t>(blocks) * stride)) return false;
    // Data has reached the file again, so the next loss deserves its own warning.
    warned_ = false;
    return true;
}

void BIQRecorder::finishFile() {
    if (!file_.isOpen()) return;
    // With nothing written, the length stays at the zero openFile() put there.
    if (bytesWritten() >= 1) {
        uint8_t le[8];
        const uint64_t v = static_cast<uint64_t>(bytesWritten());
        for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
        // 48 is where BIQHeader::serialized() places dataBytes, lowest byte first. A failure is
        // only logged, since the zero left in place still lets the file play.
        if (!file_.writeAt(48, le, sizeof le))
            logf("BIQRecorder: could not backfill data_bytes: {}", file_.lastError());
    }
    file_.close();
}

bool BIQRecorder::onRecordGap() {
    // Rolling gives the samples after the loss a file with its own start time. Without continuous,
    // or with no samples written yet, the recording carries on in the same file.
    if (continuous && samplesWritten() >= 1) {
        if (!rollSegment()) return false;
        logf("BIQRecorder: Segment {} (sample gap)", segmentNumber());
        // A tally that guards no other data, so relaxed order is enough.
        gapSegments_.fetch_add(1, std::memory_order_relaxed);
        warned_ = false;
        return true;
    }
    if (!warned_) logLine("BIQRecorder: WARNING — recorder fell behind, samples lost");
    // Limits a run of losses to one warning until writeBlock() succeeds or a new recording starts.
    warned_ = true;
    return true;
}

void BIQRecorder::logSegment(int segment, const fs::path&) const {
    // Names size as the cause, because rolls at a gap are logged by onRecordGap() itself.
    logf("BIQRecorder: Segment {} (segment size)", segment);
}

std::string BIQRecorder::stopDetail() const {
    const int gaps = gapSegments();
    // Starts with a comma so it can follow other text, and is empty when no gap caused a roll.
    return gaps >= 1 ? fmt::format(", {} rolled at a sample gap", gaps) : std::string();
}

}  // namespace bm
