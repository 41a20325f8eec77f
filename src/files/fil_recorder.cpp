/*
 * Writes averaged power spectra to a single filterbank file. start lays down the header with a
 * start time from the clock, notes where that time sits and hands over to the writer;
 * writeSpectrum then overwrites it with the time of the first spectrum's samples, flips the
 * channel order and appends. Both use file_, output_ and bytesWritten_, so start sets them up
 * before launch. The byte count covers the header plus whole spectra, which makes it the point to
 * cut back to after a failed append.
 */
#include "files/fil_recorder.h"

#include "files/recording_space.h"
#include "files/spectrogram_fft_thread.h"
#include "platform/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <cstring>
#include <ctime>
#include <system_error>

namespace bm {

namespace fs = std::filesystem;

namespace {
// Integers and doubles in memory are little-endian on every machine this builds for.
void putInt(std::vector<char>& out, int32_t v) {
    const char* p = reinterpret_cast<const char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}
void putDouble(std::vector<char>& out, double v) {
    const char* p = reinterpret_cast<const char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}
// The length goes first as an int32 and no terminator follows: nchans becomes the four bytes 6, 0,
// 0, 0 and then its six letters.
void putString(std::vector<char>& out, const std::string& s) {
    putInt(out, static_cast<int32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}
}  // namespace

// Numbers have a fixed width and stand right behind their keyword, so a value such as tstart can
// be overwritten later without moving anything after it. Only the source name makes the length
// vary.
std::vector<char> FILRecorder::makeHeader(const HeaderValues& v) {
    std::vector<char> h;
    putString(h, "HEADER_START");
    putString(h, "machine_id");
    putInt(h, v.machineId);
    putString(h, "telescope_id");
    putInt(h, v.telescopeId);
    putString(h, "data_type");
    putInt(h, 1);
    putString(h, "source_name");
    putString(h, v.sourceName);
    putString(h, "nbeams");
    putInt(h, 1);
    putString(h, "ibeam");
    putInt(h, 1);
    putString(h, "nchans");
    putInt(h, v.nchan);
    putString(h, "nbits");
    putInt(h, 32);
    putString(h, "nifs");
    putInt(h, 1);
    putString(h, "fch1");
    putDouble(h, v.fch1);
    putString(h, "foff");
    putDouble(h, v.foff);
    putString(h, "tstart");
    putDouble(h, v.tstart);
    putString(h, "tsamp");
    putDouble(h, v.tsamp);
    putString(h, "HEADER_END");
    return h;
}

fs::path FILRecorder::start(std::shared_ptr<SpectrogramRingBuffer> sgBuffer, double centerFreq, double sampleRate,
                            int nchan, int averagingCount, double rawTsamp, int telescopeId, int machineId,
                            const std::string& sourceName, const fs::path& directory) {
    if (isRunning()) return {};
    if (!sgBuffer || nchan < 1 || sgBuffer->nchan != nchan) {
        logLine("FILRecorder: No spectrogram buffer to record");
        return {};
    }
    if (directory.empty()) {
        logLine("FILRecorder: No recording folder");
        return {};
    }
    prepare(std::move(sgBuffer), nchan, averagingCount, rawTsamp);
    centerFreq_ = centerFreq;
    sampleRate_ = sampleRate;
    telescopeId_ = telescopeId;
    machineId_ = machineId;
    sourceName_ = sourceName;
    directory_ = directory;
    // Channel i of a stored spectrum is FFT bin nchan-1-i; fch1 is the centre of the first one.
    const double df = sampleRate / nchan;
    // At 100 MHz centre, 2 MS/s and 4 channels, df is 0.5 MHz: fch1 is 100 + 1 - 0.5 = 100.5 MHz
    // and foff is -0.5 MHz, so the channels lie at 100.5, 100, 99.5 and 99 MHz.
    fch1_ = (centerFreq + sampleRate / 2 - df) / 1e6;
    foff_ = -(sampleRate / 1e6) / nchan;
    const auto now = std::chrono::system_clock::now();
    // Unix time in days plus the MJD of 1 January 1970: noon on that day, 43200 s, gives 40587.5.
    // This value stands until the first spectrum replaces it.
    tstart_ = std::chrono::duration<double>(now.time_since_epoch()).count() / 86400.0 + 40587.0;
    const std::time_t nowSeconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&nowSeconds, &local);
    baseName_ = fmt::format("FIL_{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}_{}Hz_{}sps", local.tm_year + 1900,
                            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                            static_cast<int64_t>(centerFreq), static_cast<int64_t>(sampleRate));
    headerSize_ = 0;
    output_.assign(static_cast<size_t>(nchan), 0.0f);

    // Without this reset a second recording would keep the clock's tstart and measure its first
    // gap from the previous recording.
    nextRowStart_ = -1;
    const auto made =
        prepareRecordingFolder("FILRecorder", directory, firstSecondBytes(4 * static_cast<uint64_t>(nchan)), failureReason_);
    if (!made) return {};
    const fs::path path = directory / (baseName_ + ".fil");
    if (!file_.createExclusive(path)) {
        logLine("FILRecorder: Failed to create file");
        failureReason_ = startFailureReason(file_);
        removeMadeFolders(*made);
        return {};
    }
    const std::vector<char> header =
        makeHeader({machineId_, telescopeId_, sourceName_, nchan, fch1_, foff_, tstart_, tsamp_});
    if (!file_.append(header.data(), header.size())) {
        // Spectra without their header could not be read by anything: give the start up.
        logf("FILRecorder: Header write error: {}", file_.lastError());
        failureReason_ = startFailureReason(file_);
        file_.discard();
        removeMadeFolders(*made);
        return {};
    }
    headerSize_ = static_cast<int>(header.size());
    static constexpr std::string_view kTstart = "tstart";
    tstartOffset_ = static_cast<uint64_t>(std::search(header.begin(), header.end(), kTstart.begin(), kTstart.end()) -
                                          header.begin()) + kTstart.size();
    // Starts at the header's length, so both the size limit and the cut after a failed write count
    // from the beginning of the file.
    bytesWritten_ = headerSize_;
    segmentNumber_ = 1;
    if (!launch()) {
        file_.discard();
        removeMadeFolders(*made);
        return {};
    }
    logf("FILRecorder: Started → {} (nchan={}, fch1={:.6f} MHz, foff={:.9f} MHz, tsamp={:.6f}s, int={})",
         path.filename().string(), nchan, fch1_, foff_, tsamp_, integrationCount_);
    return path;
}

bool FILRecorder::writeSpectrum(const float* average, int rows, double firstRowTime, double lastRowTime) {
    // The file has one start time and a fixed spacing: the first spectrum's samples set tstart,
    // and a spectrum that begins later than the spacing says (samples were lost) is logged.
    const double rowStart = firstRowTime - rawTsamp_;
    // Row times mark the end of a row, so rowStart is one row earlier. With rows of 1 ms, a
    // spectrum ending at 10 ms should be followed by a row timed 11 ms, which starts at 10. A row
    // timed 12 ms starts 1 ms late and is logged; a difference of up to half a row passes
    // silently.
    if (nextRowStart_ < 0) {
        tstart_ = (rowStart + referenceDateUnixSeconds) / 86400.0 + 40587.0;
        if (!file_.writeAt(tstartOffset_, &tstart_, sizeof tstart_))
            logf("FILRecorder: Could not set tstart: {}", file_.lastError());
    } else if (rowStart - nextRowStart_ > rawTsamp_ / 2) {
        logf("FILRecorder: {:.3f} s of samples lost before spectrum {}; the file keeps one spacing, so the spectra "
             "from there on are that much later than their place says",
             rowStart - nextRowStart_, totalSpectra());
    }
    nextRowStart_ = lastRowTime;
    if (rows < integrationCount_)
        logf("FILRecorder: Last spectrum averages {} of {} rows", rows, integrationCount_);
    const size_t n = output_.size();
    // With 4 channels output_[0] takes average[3]. average must hold as many values as output_,
    // which start sized to nchan.
    for (size_t i = 0; i < n; ++i) output_[i] = average[n - 1 - i];
    const int64_t bytes = static_cast<int64_t>(n * sizeof(float));
    if (!file_.append(output_.data(), n * sizeof(float))) {
        // Readers count spectra from the file size: cut a partly written one off.
        const std::string reason = file_.lastError();
        // The error is read before discard, truncate or close touch the file again.
        failureReason_ = writeFailureReason(file_.lastErrno(), reason);
        if (totalSpectra() == 0) {
            // Only a header: no recording to keep.
            file_.discard();
        } else {
            // bytesWritten_ does not yet include this spectrum, so the cut lands on the end of the
            // last whole one.
            file_.truncate(static_cast<uint64_t>(bytesWritten_.load()));
            file_.close();
        }
        logf("FILRecorder: Write error: {}", reason);
        return false;
    }
    bytesWritten_ += bytes;
    totalBytesWritten_ += bytes;
    totalSpectra_ += 1;
    // Checked after the append, so the file may pass the limit by less than one spectrum.
    if (bytesWritten_.load() >= fileSizeLimit) {
        file_.close();
        logf("FILRecorder: File size limit reached ({} GB)", fileSizeLimit / 1'000'000'000);
        return false;
    }
    return true;
}

void FILRecorder::finishRecording() { file_.close(); }

void FILRecorder::logStopped() const {
    logf("FILRecorder: Stopped. {} spectra, {} MB", totalSpectra(), totalBytesWritten() / 1'000'000);
}

}  // namespace bm
