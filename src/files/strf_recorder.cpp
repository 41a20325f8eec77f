#include "files/strf_recorder.h"

#include "files/recording_space.h"
#include "files/spectrogram_fft_thread.h"
#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>

namespace bm {

namespace fs = std::filesystem;

namespace {
std::tm utcTime(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}
}  // namespace

std::string STRFRecorder::formatUTC(double t) {
    const double whole = std::floor(t);
    int ms = static_cast<int>((t - whole) * 1000.0);
    ms = std::clamp(ms, 0, 999);
    const std::tm tm = utcTime(static_cast<std::time_t>(whole + referenceDateUnixSeconds));
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::array<char, STRFRecorder::headerSize> STRFRecorder::makeHeader(const std::string& utcStart, double centerFreq,
                                                                    double bandwidth, double length, int nchan,
                                                                    int nsub) {
    const std::string text = fmt::format(
        "HEADER\nUTC_START    {}\nFREQ         {:.6f} Hz\nBW           {:.6f} Hz\nLENGTH       {:.6f} s\n"
        "NCHAN        {}\nNSUB         {}\nEND\n",
        utcStart, centerFreq, bandwidth, length, nchan, nsub);
    std::array<char, headerSize> header{};  // NUL padding: the readers parse it as a C string
    std::memcpy(header.data(), text.data(), std::min(text.size(), headerSize));
    return header;
}

fs::path STRFRecorder::fileURL(int index) const { return directory_ / fmt::format("{}_{:06d}.bin", prefix_, index); }

fs::path STRFRecorder::start(std::shared_ptr<SpectrogramRingBuffer> sgBuffer, double centerFreq, double bandwidth,
                             int nchan, int nsub, int averagingCount, double rawTsamp, const fs::path& directory) {
    if (isRunning()) return {};
    if (!sgBuffer || nchan < 1 || sgBuffer->nchan != nchan) {
        logLine("STRFRecorder: No spectrogram buffer to record");
        return {};
    }
    if (directory.empty()) {
        logLine("STRFRecorder: No recording folder");
        return {};
    }
    prepare(std::move(sgBuffer), nchan, averagingCount, rawTsamp);
    centerFreq_ = centerFreq;
    bandwidth_ = bandwidth;
    nsub_ = nsub > 1 ? nsub : 1;
    directory_ = directory;
    const std::tm now = utcTime(std::time(nullptr));
    prefix_ = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}{:02d}{:02d}", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                          now.tm_hour, now.tm_min, now.tm_sec);
    fileIndex_ = -1;
    subCount_ = 0;
    totalFiles_ = 0;
    record_.assign(headerSize + static_cast<size_t>(nchan) * sizeof(float), 0);

    const auto made = prepareRecordingFolder("STRFRecorder", directory, firstSecondBytes(record_.size()), failureReason_);
    if (!made) return {};
    // The folder must take the first file now, but the file itself is made with its first
    // record: a recording that ends, or a program that dies, before one leaves no empty file.
    const fs::path first = fileURL(0);
    RecordingFile probe;
    if (!probe.createExclusive(first)) {
        logf("STRFRecorder: Failed to create {}", first.filename().string());
        failureReason_ = startFailureReason(probe);
        removeMadeFolders(*made);
        return {};
    }
    probe.discard();
    segmentNumber_ = 1;
    if (!launch()) {
        removeMadeFolders(*made);
        return {};
    }
    logf("STRFRecorder: Started → {} (nchan={}, nsub={}, tsamp={:.3f}s, int={})", first.filename().string(), nchan,
         nsub, tsamp_, integrationCount_);
    return first;
}

bool STRFRecorder::openNextFile() {
    const int index = fileIndex_ + 1;
    const fs::path path = fileURL(index);
    if (!file_.createExclusive(path)) {
        logf("STRFRecorder: Failed to create {}", path.filename().string());
        return false;
    }
    fileIndex_ = index;
    subCount_ = 0;
    bytesWritten_ = 0;
    totalFiles_ += 1;
    segmentNumber_ = index + 1;
    logf("STRFRecorder: File {} → {}", index, path.filename().string());
    return true;
}

bool STRFRecorder::writeSpectrum(const float* average, int rows, double firstRowTime, double) {
    // A file is made only when a spectrum is there for it (a full one is closed at once), so a
    // recording never leaves an empty file behind.
    if (!file_.isOpen() && !openNextFile()) return false;
    // The time of the first row is when its samples ended: the spectrum starts one row earlier.
    const std::string utcStart = formatUTC(firstRowTime - rawTsamp_);
    // A last spectrum of fewer rows (the recording stopped) says how long it really is.
    const double length = rows < integrationCount_ ? rows * rawTsamp_ : tsamp_;
    if (rows < integrationCount_)
        logf("STRFRecorder: Last spectrum averages {} of {} rows (LENGTH {:.6f} s)", rows, integrationCount_, length);
    const auto header = makeHeader(utcStart, centerFreq_, bandwidth_, length, nchan_, nsub_);
    std::memcpy(record_.data(), header.data(), headerSize);
    const size_t spectrumBytes = static_cast<size_t>(nchan_) * sizeof(float);
    // Float32 in memory is little-endian IEEE 754 on every machine this builds for.
    std::memcpy(record_.data() + headerSize, average, spectrumBytes);
    if (!file_.append(record_.data(), record_.size())) {
        // Keep every whole record: cut a partly written one off, then close the file; a file
        // left without a record goes.
        const std::string reason = file_.lastError();
        failureReason_ = writeFailureReason(file_.lastErrno(), reason);
        if (subCount_ == 0) {
            file_.discard();
            totalFiles_ -= 1;
        } else {
            file_.truncate(static_cast<uint64_t>(bytesWritten_.load()));
            file_.close();
        }
        logf("STRFRecorder: Write error: {}", reason);
        return false;
    }
    bytesWritten_ += static_cast<int64_t>(record_.size());
    totalBytesWritten_ += static_cast<int64_t>(spectrumBytes);
    totalSpectra_ += 1;
    if (++subCount_ >= nsub_) {
        file_.close();
        subCount_ = 0;
        bytesWritten_ = 0;
    }
    return true;
}

void STRFRecorder::finishRecording() { file_.close(); }

void STRFRecorder::logStopped() const {
    logf("STRFRecorder: Stopped. {} spectra, {} files, {} MB", totalSpectra(), totalFiles(),
         totalBytesWritten() / 1'000'000);
}

}  // namespace bm
