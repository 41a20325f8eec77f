#pragma once
// The SIGPROC filterbank format: one .fil file per recording, a header of length-prefixed
// keywords (HEADER_START … HEADER_END) with raw little-endian values, then averaged power spectra
// of nchan float32 values each, highest frequency first.

#include "files/recording_file.h"
#include "files/spectrogram_recorder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bm {

class FILRecorder final : public SpectrogramRecorder {
public:
    FILRecorder() : SpectrogramRecorder("FILRecorder") {}
    ~FILRecorder() override { shutdown(); }

    // The recorder ends itself when the file reaches this size.
    int64_t fileSizeLimit = 64'000'000'000;

    // Creates the file, writes the header and starts the writer; returns the file's path, or
    // empty when already running or when the directory, the file or its header could not be made.
    std::filesystem::path start(std::shared_ptr<SpectrogramRingBuffer> sgBuffer, double centerFreq,
                                double sampleRate, int nchan, int averagingCount, double rawTsamp, int telescopeId,
                                int machineId, const std::string& sourceName, const std::filesystem::path& directory);

    double centerFreq() const { return centerFreq_; }
    double sampleRate() const { return sampleRate_; }
    double fch1() const { return fch1_; }
    double foff() const { return foff_; }
    double tstart() const { return tstart_; }
    int headerSize() const { return headerSize_; }
    const std::string& baseName() const { return baseName_; }

    struct HeaderValues {
        int machineId = 0;
        int telescopeId = 20;
        std::string sourceName;
        int nchan = 0;
        double fch1 = 0, foff = 0, tstart = 0, tsamp = 0;  // MHz, MHz, MJD, s
    };
    static std::vector<char> makeHeader(const HeaderValues& values);

private:
    bool writeSpectrum(const float* average, int rows, double firstRowTime, double lastRowTime) override;
    void finishRecording() override;
    void logStopped() const override;

    double centerFreq_ = 0;
    double sampleRate_ = 0;
    int telescopeId_ = 20;
    int machineId_ = 0;
    std::string sourceName_ = "Brindlemoor";
    std::filesystem::path directory_;
    std::string baseName_;
    double fch1_ = 0, foff_ = 0, tstart_ = 0;
    int headerSize_ = 0;
    uint64_t tstartOffset_ = 0;   // of the tstart value in the header
    double nextRowStart_ = -1;    // where the next spectrum's first row should begin; -1 before the first
    RecordingFile file_;
    std::vector<float> output_;
};

}  // namespace bm
