#pragma once
// Turns an IQ recording on disk into a live source: a reader thread replays its 16-bit complex
// samples into the player's own ring, paced to the file's rate, optionally looping and with I
// and Q exchanged. Openers for WAV (with "auxi" chunk), SigMF pairs, R&S .wv and BIQ fill
// WAVFileInfo.

#include "files/biq_codec.h"
#include "files/iq_file_header.h"
#include "files/wav_file_info.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace bm {

class IQRingBuffer;

class WAVFilePlayer {
public:
    static constexpr int64_t defaultRingCapacity = 16'000'000;  // complex samples, 8 s at 2 MS/s

    explicit WAVFilePlayer(int64_t ringCapacity = defaultRingCapacity);
    ~WAVFilePlayer();  // closes
    WAVFilePlayer(const WAVFilePlayer&) = delete;
    WAVFilePlayer& operator=(const WAVFilePlayer&) = delete;

    // The player's thread is this ring's only writer.
    const std::shared_ptr<IQRingBuffer> ringBuffer;

    // Openers (main thread). On success the file stays open for replay and its information is kept
    // and returned; on failure one "WAVFilePlayer: " line says why, the player is closed and none
    // is returned. A file without one whole complex sample to play is refused.
    std::optional<WAVFileInfo> open(const std::filesystem::path& url);
    std::optional<WAVFileInfo> openSigMF(const std::filesystem::path& url);
    // A .wv file may hold no samples at all (a recording stopped within its first block).
    std::optional<WAVFileInfo> openWV(const std::filesystem::path& url);
    // BIQ files are decoded block by block by a reader of their own.
    std::optional<WAVFileInfo> openBIQ(const std::filesystem::path& url);

    void start();  // replays from the beginning of the data
    void stop();   // stops and joins the reader
    void close();  // stops, closes the file and forgets it

    const std::optional<WAVFileInfo>& fileInfo() const { return fileInfo_; }
    // Set only while a BIQ file is open: its header, the complete blocks that play and its
    // metadata text (trimmed; empty when absent or not UTF-8).
    const std::optional<BIQHeader>& biqHeader() const { return biqHeader_; }
    int64_t biqTotalBlocks() const { return biqTotalBlocks_; }
    const std::string& biqMetadata() const { return biqMetadata_; }
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    // The last start() had no thread for its reader. Main thread.
    bool readerRefused() const { return readerRefused_; }
    // Complex samples delivered since the start or the last loop back to the beginning.
    int64_t currentFrame() const { return currentFrame_.load(std::memory_order_relaxed); }

    // Set before start(); looping is read at each end of the data, swapping once per start.
    bool isLooping() const { return isLooping_.load(); }
    void setLooping(bool on) { isLooping_.store(on); }
    bool swapIQ() const { return swapIQ_.load(); }
    void setSwapIQ(bool on) { swapIQ_.store(on); }

    // Bytes per read for a rate: about 20 ms of samples, 1,024 to 65,536 complex samples.
    static int64_t chunkBytes(double sampleRate);
    // Whole BIQ blocks per read: about 20 ms of samples, at least one block, and a bounded read
    // however wide the stride.
    static int64_t biqBlocksPerRead(double sampleRate, uint16_t blockSize, uint32_t blockStride);

private:
    // Takes the opened descriptor and the information (opener's success path).
    WAVFileInfo adopt(int fd, const WAVFileInfo& info);
    // Logs the read's notes, then adopts its file or fails with its reason.
    std::optional<WAVFileInfo> take(IQFileHeaderRead& read);
    // take(), then the "Opened<kind> — rate=…" line (with the auxi flag for WAV files).
    std::optional<WAVFileInfo> takeAndSay(IQFileHeaderRead read, std::string_view kind, bool auxi);
    std::optional<WAVFileInfo> fail(const std::string& reason);
    void readerLoop();
    void readerLoopBIQ();
    // Sleeps until `frames` after `epoch` are due at `rate`, in short slices so stop() stays
    // prompt even at very low rates.
    void waitUntilDue(std::chrono::steady_clock::time_point epoch, int64_t frames, double rate) const;

    int fd_ = -1;
    std::optional<WAVFileInfo> fileInfo_;
    std::optional<BIQHeader> biqHeader_;
    int64_t biqTotalBlocks_ = 0;
    std::string biqMetadata_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    bool readerRefused_ = false;
    std::atomic<bool> isLooping_{false};
    std::atomic<bool> swapIQ_{false};
    std::atomic<int64_t> currentFrame_{0};
};

}  // namespace bm
