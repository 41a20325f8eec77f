#pragma once
// The strf spectrogram format: rolling numbered files "<prefix>_%06d.bin" (from 000000) in one
// directory, each holding up to nsub records of a 256-byte ASCII header (NUL-padded) followed by
// one averaged power spectrum of nchan little-endian float32 values, lowest frequency first.
// This is the layout the strf tools read back, one header per spectrum.

#include "files/recording_file.h"
#include "files/spectrogram_recorder.h"

#include <array>
#include <filesystem>
#include <string>

namespace bm {

class STRFRecorder final : public SpectrogramRecorder {
public:
    static constexpr size_t headerSize = 256;

    STRFRecorder() : SpectrogramRecorder("STRFRecorder") {}
    ~STRFRecorder() override { shutdown(); }

    // Starts the writer; returns the first file's path, or empty when already running or when
    // the directory or the first file could not be made. Each file, the first too, is created
    // with its first record.
    std::filesystem::path start(std::shared_ptr<SpectrogramRingBuffer> sgBuffer, double centerFreq, double bandwidth,
                                int nchan, int nsub, int averagingCount, double rawTsamp,
                                const std::filesystem::path& directory);

    double centerFreq() const { return centerFreq_; }
    double bandwidth() const { return bandwidth_; }
    int nsub() const { return nsub_; }
    const std::string& prefix() const { return prefix_; }
    int totalFiles() const { return totalFiles_.load(std::memory_order_relaxed); }
    // Path of file number `index` of this recording.
    std::filesystem::path fileURL(int index) const;

    // "yyyy-MM-ddTHH:mm:ss.mmm" in UTC of t seconds since 2001-01-01 (milliseconds truncated).
    static std::string formatUTC(double t);
    // The 256-byte record header: eight lines, NUL-padded (cut to 256 bytes if ever longer).
    static std::array<char, headerSize> makeHeader(const std::string& utcStart, double centerFreq, double bandwidth,
                                                   double length, int nchan, int nsub);

private:
    bool openNextFile();
    bool writeSpectrum(const float* average, int rows, double firstRowTime, double lastRowTime) override;
    void finishRecording() override;
    void logStopped() const override;

    double centerFreq_ = 0;
    double bandwidth_ = 0;
    int nsub_ = 60;
    std::filesystem::path directory_;
    std::string prefix_;
    RecordingFile file_;
    int fileIndex_ = -1;  // number of the open file, from 0
    int subCount_ = 0;    // spectra in the open file
    std::atomic<int> totalFiles_{0};
    std::vector<char> record_;  // header + spectrum, written with one append
};

}  // namespace bm
