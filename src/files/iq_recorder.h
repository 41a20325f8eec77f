#pragma once
// The shape every IQ recorder shares: a writer thread that reads whole blocks through the ring's
// record cursor, optionally Doppler-corrects them, appends them to the current file, rolls over
// to numbered segments or ends at the size limits, and keeps counters the engine polls. Each
// format (WAV, RF64, SigMF, raw, BIQ) supplies its file layout through the hooks below.

#include "files/iq_doppler_corrector.h"
#include "files/recording_file.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace bm {

class IQRingBuffer;

class IQRecorder {
public:
    static constexpr int64_t chunkComplexSamples = 16384;

    IQRecorder(const IQRecorder&) = delete;
    IQRecorder& operator=(const IQRecorder&) = delete;
    virtual ~IQRecorder();

    // Configuration, set before start (main thread).
    int64_t fileSizeLimit;     // bytes of sample data per file
    bool continuous = false;   // roll over to a new segment at the file limit
    int64_t totalSizeLimit = 100'000'000'000;  // over all segments of a continuous recording
    // Set only when recording Doppler-corrected; runs on the writer thread.
    std::unique_ptr<IQDopplerCorrector> dopplerCorrector;

    // Ends the recording, finalises and closes the current file and logs a summary. Does nothing
    // more than reap the writer when the recording already ended by itself.
    void stop();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // Polled by the engine while the writer runs.
    int64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }
    int64_t samplesWritten() const { return samplesWritten_.load(std::memory_order_relaxed); }
    int64_t totalBytesWritten() const { return totalBytesWritten_.load(std::memory_order_relaxed); }
    int64_t totalSamplesWritten() const { return totalSamplesWritten_.load(std::memory_order_relaxed); }
    int segmentNumber() const { return segmentNumber_.load(std::memory_order_relaxed); }

    // Why the last start was refused or why the recording ended by itself other than at a
    // limit ("Disk full — recording stopped", "Write error: …"); empty otherwise. Read on the
    // main thread once isRunning() is false.
    const std::string& failureReason() const { return failureReason_; }

    const std::string& baseName() const { return baseName_; }
    // Path of the file being written (or last written).
    std::filesystem::path currentFilePath() const;

protected:
    IQRecorder(const char* name, const char* extension, int64_t maxFileSize);

    // The common start: returns the first file's path, or empty when nothing started.
    std::filesystem::path startRecording(const std::shared_ptr<IQRingBuffer>& ring, double sampleRate,
                                         double centerFrequency, const std::filesystem::path& directory,
                                         const std::string& prefix);
    // Derived destructors call this before their members go away (the hooks are virtual).
    void shutdown();

    // ---- Format hooks (writer thread while recording; main thread in start and stop) -------------
    // Creates the file exclusively and writes its head; logs why on failure. A file whose head
    // could not be written is removed and counts as not opened.
    virtual bool openFile(const std::filesystem::path& path) = 0;
    // Bytes before the sample data.
    virtual uint64_t headerBytes() const { return 0; }
    // Appends one block of n complex samples as the format stores them.
    virtual bool writeBlock(const int16_t* samples, int64_t n);
    // Finalises (sizes, stop time, metadata) and closes the current file.
    virtual void finishFile() = 0;
    // Brings the header of the open file up to the samples counted so far, so that a recording
    // cut short (killed process, power loss) is still a valid file of what reached the disk.
    // Called about once a second while samples arrive; the file stays open.
    virtual void refreshHeader() {}
    static constexpr std::chrono::milliseconds headerRefreshInterval{1000};
    // File bytes of one block of n complex samples.
    virtual int64_t storedBytes(int64_t n) const { return 4 * n; }
    // The ring lost samples behind the record cursor since the last look; false ends the
    // recording. By default the loss is skipped without a mark.
    virtual bool onRecordGap() { return true; }
    // Closes the current file into the totals and opens the next segment; false when it could
    // not be opened (the recording then ends).
    bool rollSegment();
    // Removes the current file, which holds no samples (a write failed before the first).
    virtual void abandonFile();
    // On the stream's sample clock: the recording's start plus every sample written or lost
    // since, i.e. the time of the next sample. A file opened now starts at this time.
    std::chrono::system_clock::time_point streamTime() const;
    // Complex samples lost behind the record cursor since the start (writer thread).
    int64_t lostSamples() const { return lostSamples_; }

    // Messages where the formats word things differently.
    virtual void logAlreadyRecording() const;
    virtual std::string startedTarget(const std::filesystem::path& firstFile) const;
    virtual void logTotalLimit(int64_t totalBytes) const;
    virtual void logFileLimit() const;
    virtual void logSegment(int segment, const std::filesystem::path& file) const;
    virtual void logSegmentFailed(int segment) const;
    // Appended to the stop line.
    virtual std::string stopDetail() const { return {}; }

    const char* const name_;
    const char* const extension_;
    double sampleRateHz_ = 0;
    double centerFrequency_ = 0;
    std::filesystem::path directory_;
    std::string baseName_;
    std::chrono::system_clock::time_point startTime_{};
    RecordingFile file_;
    bool fileNamesInUTC_ = false;  // otherwise local time

private:
    void writerLoop();
    // One block read from the ring into the file, then the limits; false ends the recording.
    bool consume(int16_t* block, int64_t n);
    // Counts and logs what the ring lost behind the record cursor since the last look.
    void noteLoss(IQRingBuffer& ring);
    // Ends a recording from the writer: counts the current file into the totals and finishes it.
    void endFromWriter();

    std::weak_ptr<IQRingBuffer> ring_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    bool endedByItself_ = false;  // written by the writer, read after join
    std::atomic<int64_t> bytesWritten_{0}, samplesWritten_{0}, totalBytesWritten_{0}, totalSamplesWritten_{0};
    std::atomic<int> segmentNumber_{0};
    int64_t lastGapCount_ = 0;  // the ring's record gap count when last looked at
    int64_t lostSamples_ = 0;   // complex samples the ring lost behind the cursor (writer)
    std::string failureReason_;
};

}  // namespace bm
