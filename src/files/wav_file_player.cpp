/*
 * Opens IQ recordings of several formats and replays their 16-bit complex samples into a ring at
 * the pace they were taken. Free functions check a file's header and hand back either an open
 * descriptor with a WAVFileInfo or a reason for refusal; take() turns that result into the
 * player's state or into a failure that closes the player. start() then seeks to the first sample
 * and runs a reader thread, which reads chunks, writes whole I/Q pairs to the ring and sleeps
 * until they are due. The running_ flag links the two sides: stop() clears it and joins, and the
 * reader clears it when it ends by itself. The descriptor and the file information may change only
 * while no reader runs, so the openers and close() call stop() first.
 */
#include "files/wav_file_player.h"

#include "dsp/iq_ring_buffer.h"
#include "platform/number_format.h"
#include "files/sigmf_metadata.h"
#include "files/iq_file_header.h"
#include "files/recording_name.h"
#include "files/wav_header.h"
#include "files/wv_header.h"
#include "platform/log.h"
#include "platform/thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bm {

namespace fs = std::filesystem;

namespace {

// The WAVE parser is given no more than this much of the file's beginning; a shorter file is
// parsed from what it has.
constexpr size_t kHeaderProbeBytes = 4096;
constexpr size_t kMaxSigMFMetaBytes = 16u << 20;  // a metadata file is a few kilobytes

std::string errnoText() { return std::strerror(errno); }

// Reads until the buffer is full or the file ends, since one read() may return less than asked. An
// error after some bytes returns those bytes, so -1 means that nothing was read at all and 0 means
// an empty file or one already at its end.
ssize_t readFully(int fd, void* into, size_t size) {
    auto* p = static_cast<uint8_t*>(into);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Bytes of the file from `offset` to its end; 0 when it ends before.
uint64_t bytesFrom(int fd, uint64_t offset) {
    // This leaves the file position at the end. It does no harm to playback, because start() seeks
    // to the data before the reader runs.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || static_cast<uint64_t>(end) <= offset) return 0;
    return static_cast<uint64_t>(end) - offset;
}

// Whether the bytes after a data chunk's declared end, up to the end of the file, are more
// samples: true unless they begin with what reads as a chunk header (four printable characters
// and a size that fits the file), since a file may carry chunks after its data.
bool dataRunsToTheEnd(int fd, uint64_t dataOffset, uint64_t declared, uint64_t present) {
    const uint64_t next = declared;  // whole samples: even, no pad byte
    // Fewer than eight bytes left cannot hold a chunk header, so they count as data. The test also
    // keeps the unsigned subtraction at the end of this function from wrapping.
    if (present < next + 8) return true;
    uint8_t h[8];
    // pread leaves the file position alone. When the bytes can't be read the answer is false, and
    // the declared size stands.
    if (::pread(fd, h, sizeof h, static_cast<off_t>(dataOffset + next)) != static_cast<ssize_t>(sizeof h)) return false;
    const bool printable = std::all_of(h, h + 4, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
    const uint64_t size = static_cast<uint64_t>(h[4]) | (static_cast<uint64_t>(h[5]) << 8) |
                          (static_cast<uint64_t>(h[6]) << 16) | (static_cast<uint64_t>(h[7]) << 24);
    // With 1,000 bytes declared and 1,020 present, a printable name with size 12 just fits (1,020
    // - 1,000 - 8 = 12) and is taken for a chunk; with size 13 it would not fit and the bytes
    // would count as samples.
    return !(printable && size <= present - next - 8);
}

}  // namespace

// Takes 20 ms of samples at 4 bytes each, within limits: 2 MS/s gives 40,000 samples or 160,000
// bytes; 48 kS/s gives 960, raised to 1,024 or 4,096 bytes; 10 MS/s is held at 65,536 samples,
// about 6.6 ms. The result is a multiple of 4, so a full read ends on a sample boundary.
int64_t WAVFilePlayer::chunkBytes(double rate) {
    // Written as a negation so that NaN takes this path too, as well as zero and negative rates.
    if (!(rate > 0)) return 65536;
    const double samples = std::clamp(std::floor(rate * 0.02), 1024.0, 65536.0);
    return 4 * static_cast<int64_t>(samples);
}

WAVFilePlayer::WAVFilePlayer(int64_t ringCapacity) : ringBuffer(std::make_shared<IQRingBuffer>(ringCapacity)) {}

// The reader has to be joined before the members go: it uses them through this, and destroying a
// std::thread that is still joinable terminates the program.
WAVFilePlayer::~WAVFilePlayer() { close(); }

// Closing here also drops a file that an earlier open had left in the player, so a failed open
// leaves nothing to replay.
std::optional<WAVFileInfo> WAVFilePlayer::fail(const std::string& reason) {
    logLine("WAVFilePlayer: " + reason);
    close();
    return std::nullopt;
}

// Takes ownership of fd and closes the descriptor held before. No reader may be running, since it
// would go on reading from the closed number.
WAVFileInfo WAVFilePlayer::adopt(int fd, const WAVFileInfo& info) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
    fileInfo_ = info;
    // start() picks the reader by whether this header is set, so one left from an earlier BIQ file
    // would send plain samples to the block decoder.
    biqHeader_.reset();  // the BIQ opener sets its fields after adopting
    biqTotalBlocks_ = 0;
    biqMetadata_.clear();
    return info;
}

namespace {

// A read that failed: the descriptor (if any) closed and the reason kept.
IQFileHeaderRead refused(IQFileHeaderRead r, int fd, std::string error) {
    // Callers build the error text, errno included, before this body runs, so close() can't
    // overwrite the errno they report. The notes collected so far stay in the result, and take()
    // logs them ahead of the reason.
    if (fd >= 0) ::close(fd);
    r.info.reset();
    r.error = std::move(error);
    r.fd = -1;
    return r;
}

}  // namespace

namespace {

// The WAVE layout in its RIFF or its RF64 form: one walk, one set of checks.
IQFileHeaderRead readWAVEFileHeader(const fs::path& url, bool rf64) {
    IQFileHeaderRead r;
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refused(std::move(r), -1, "Failed to open file: " + errnoText());

    std::vector<uint8_t> head(kHeaderProbeBytes);
    const ssize_t got = readFully(fd, head.data(), head.size());
    if (got < 0) return refused(std::move(r), fd, "Failed to open file: " + errnoText());
    if (got == 0) return refused(std::move(r), fd, "Failed to read header");
    head.resize(static_cast<size_t>(got));

    const WAVHeaderFields h = parseWAVHeader(head);
    // Each opener insists on its own form: rf64 selects which of the parser's two flags must be
    // set.
    if (rf64 ? !h.isRF64 : !h.isRiffWave)
        return refused(std::move(r), fd, rf64 ? "Not a valid RF64 file" : "Not a valid RIFF/WAVE file");
    if (h.hasAuxi && h.auxiCenterFrequency != 0)
        r.notes.push_back(fmt::format("auxi center frequency = {} Hz ({} MHz)", h.auxiCenterFrequency,
                                      formatDescription(h.auxiCenterFrequency / 1e6)));
    if (h.format != 1) return refused(std::move(r), fd, "Not PCM format (audioFormat=" + std::to_string(h.format) + ")");
    if (h.channels != 2) return refused(std::move(r), fd, "Not stereo (channels=" + std::to_string(h.channels) + ")");
    if (h.bitsPerSample != 16)
        return refused(std::move(r), fd, "Not 16-bit (bitsPerSample=" + std::to_string(h.bitsPerSample) + ")");
    if (!isPlausibleSampleRate(h.sampleRate)) return refused(std::move(r), fd, "Invalid sample rate");
    if (!h.dataOffset) return refused(std::move(r), fd, "No data chunk found");
    const uint64_t present = bytesFrom(fd, *h.dataOffset);
    if (h.dataSize == 0 && present == 0) return refused(std::move(r), fd, "No data chunk found");
    uint64_t dataSize = h.dataSize;
    // The size is replaced when it is 0, when it runs past the end, or when more whole samples
    // follow that don't look like another chunk. With 1,000 declared and 1,002 present the two
    // spare bytes make no sample, so the header's size stays; with 2,003 present and no chunk
    // there, 2,000 bytes or 500 samples play.
    if (h.dataSize == 0 || h.dataSize > present || (h.dataSize % 4 == 0 && present / 4 * 4 > h.dataSize && dataRunsToTheEnd(fd, *h.dataOffset, h.dataSize, present))) {
        // A recording cut short (crash, power loss, full disk) leaves the header's size at 0 or
        // beyond the end: play the whole samples that are really there.
        dataSize = present / 4 * 4;
        if (dataSize == 0) return refused(std::move(r), fd, "No playable samples in file");
        r.notes.push_back(fmt::format("Header declares {} data bytes, the file holds {}: playing the {} whole samples present",
                                      h.dataSize, present, dataSize / 4));
    }
    // Catches a declared size of 1 to 3 bytes, which the branch above leaves alone when the file
    // really holds that many.
    if (dataSize < 4) return refused(std::move(r), fd, "No playable samples in file");

    WAVFileInfo info;
    info.sampleRate = h.sampleRate;
    info.centerFrequency = h.auxiCenterFrequency;
    info.totalComplexSamples = static_cast<int64_t>(dataSize / 4);
    info.duration = static_cast<double>(info.totalComplexSamples) / info.sampleRate;
    info.dataStartOffset = *h.dataOffset;
    info.dataSize = dataSize;
    info.hasAuxi = h.hasAuxi;
    r.info = info;
    r.fd = fd;
    return r;
}

}  // namespace

IQFileHeaderRead readWAVFileHeader(const fs::path& url) { return readWAVEFileHeader(url, false); }

IQFileHeaderRead readRF64FileHeader(const fs::path& url) { return readWAVEFileHeader(url, true); }

IQFileHeaderRead readRawIQFileHeader(const fs::path& url) {
    IQFileHeaderRead r;
    // Headerless samples say nothing of their rate, so the name is checked before the file is
    // opened and a refusal here has no descriptor to close.
    const auto named = parseRecordingFileName(url.stem().string());
    if (!named || !isPlausibleSampleRate(named->sampleRate))
        return refused(std::move(r), -1,
                       "No rate in the file name: a .cs16 file carries its centre and rate in its name, "
                       "as the recorder writes it (PREFIX_date_time_<Hz>Hz_<rate>sps.cs16)");
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refused(std::move(r), -1, "Failed to open file: " + errnoText());
    // An empty file and a failed seek both give 0 here and end in the same refusal.
    const uint64_t length = bytesFrom(fd, 0);
    if (length < 4) return refused(std::move(r), fd, "No playable samples in file");
    WAVFileInfo info;
    info.sampleRate = named->sampleRate;
    info.centerFrequency = named->centerFrequency;
    info.totalComplexSamples = static_cast<int64_t>(length / 4);
    info.duration = static_cast<double>(info.totalComplexSamples) / info.sampleRate;
    info.dataStartOffset = 0;
    // Rounded down to whole samples: a file of 10 bytes plays 8 of them, 2 samples.
    info.dataSize = length / 4 * 4;
    r.info = info;
    r.fd = fd;
    return r;
}

// Accepts either half of the pair and finds the other by its extension. The metadata is read and
// its descriptor closed first; only the data file's descriptor is handed on.
IQFileHeaderRead readSigMFFileHeader(const fs::path& url) {
    IQFileHeaderRead r;
    const std::string ext = url.extension().string();
    std::string lowerExt = ext;
    for (char& c : lowerExt) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowerExt != ".sigmf-meta" && lowerExt != ".sigmf-data")
        return refused(std::move(r), -1, "Not a SigMF file (" + (ext.empty() ? ext : ext.substr(1)) + ")");
    // The named file as given; its partner in the same letter case, else in lower case.
    const bool upperCase = std::none_of(ext.begin(), ext.end(), [](unsigned char c) { return std::islower(c); });
    // For an upper-case name the upper-case partner is tried first. The lower-case fallback isn't
    // tested for existence; if it is absent too, the open() that follows reports it. The
    // error_code overload keeps exists() from throwing.
    auto partnerOf = [&](const std::string& lowerName) {
        fs::path p = url;
        if (!upperCase) return p.replace_extension(lowerName);
        std::string name = lowerName;
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        p.replace_extension(name);
        std::error_code ec;
        if (!fs::exists(p, ec)) p.replace_extension(lowerName);
        return p;
    };
    const bool givenIsMeta = lowerExt == ".sigmf-meta";
    const fs::path metaPath = givenIsMeta ? url : partnerOf(".sigmf-meta");
    const fs::path dataPath = givenIsMeta ? partnerOf(".sigmf-data") : url;

    std::string text;
    {
        const int mfd = ::open(metaPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (mfd < 0) return refused(std::move(r), -1, "Failed to parse SigMF metadata");
        // As much as the file holds (one byte more shows growth), not the whole limit at once.
        struct stat st {};
        if (::fstat(mfd, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxSigMFMetaBytes)
            return refused(std::move(r), mfd, "Failed to parse SigMF metadata");
        text.resize(static_cast<size_t>(st.st_size) + 1);
        const ssize_t got = readFully(mfd, text.data(), text.size());
        ::close(mfd);
        // A file that grew since fstat is accepted up to the limit, with at most the one extra
        // byte read; got then trims the text to what was really read.
        if (got <= 0 || static_cast<size_t>(got) > kMaxSigMFMetaBytes)
            return refused(std::move(r), -1, "Failed to parse SigMF metadata");
        text.resize(static_cast<size_t>(got));
    }
    const SigMFParseResult meta = parseSigMFMetadata(text);
    if (!meta.fields) return refused(std::move(r), -1, meta.error);

    const int fd = ::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refused(std::move(r), -1, "Failed to open SigMF data file: " + errnoText());
    const off_t length = ::lseek(fd, 0, SEEK_END);
    if (length < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
        const std::string reason = errnoText();
        return refused(std::move(r), fd, "Failed to open SigMF data file: " + reason);
    }
    if (length < 4) return refused(std::move(r), fd, "No playable samples in file");
    WAVFileInfo info;
    info.sampleRate = meta.fields->sampleRate;
    info.centerFrequency = meta.fields->centerFrequency;
    info.totalComplexSamples = static_cast<int64_t>(length / 4);
    info.duration = static_cast<double>(info.totalComplexSamples) / info.sampleRate;
    info.dataStartOffset = 0;
    // Kept unrounded, unlike the sample count: with 10 bytes the count is 2, and the reader stops
    // when the last 2 bytes can't complete a sample.
    info.dataSize = static_cast<uint64_t>(length);
    info.hasAuxi = true;
    r.info = info;
    r.fd = fd;
    return r;
}

IQFileHeaderRead readWVFileHeader(const fs::path& url) {
    IQFileHeaderRead r;
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refused(std::move(r), -1, "Failed to open .wv file: " + errnoText());
    const WVParseResult wv = parseWVFile(fd);
    if (!wv.fields) return refused(std::move(r), fd, wv.error);
    // The declared count is in complex samples, while the note speaks of bytes, hence the factor
    // of 4.
    if (wv.fields->declaredSamples)
        r.notes.push_back(fmt::format("Header declares {} data bytes, the file holds {}: playing the {} whole samples present",
                                      4 * *wv.fields->declaredSamples, wv.fields->bytesAfterDataStart,
                                      wv.fields->totalComplexSamples));
    // No minimum length is enforced here. With zero samples the reader ends at its first check,
    // and looping doesn't keep it alive, because a pass without frames stops it.
    WAVFileInfo info;
    info.sampleRate = wv.fields->sampleRate;
    info.centerFrequency = wv.fields->centerFrequency;
    info.totalComplexSamples = wv.fields->totalComplexSamples;
    info.duration = static_cast<double>(info.totalComplexSamples) / info.sampleRate;
    info.dataStartOffset = wv.fields->dataStartOffset;
    info.dataSize = 4 * static_cast<uint64_t>(info.totalComplexSamples);
    // For this format the flag says only that a centre frequency above zero was found.
    info.hasAuxi = info.centerFrequency > 0;
    r.info = info;
    r.fd = fd;
    return r;
}

// Moves the descriptor from the read result into the player. Setting read.fd to -1 afterwards
// leaves one owner, so it isn't closed twice. On refusal the descriptor has been closed already
// and only the reason is used.
std::optional<WAVFileInfo> WAVFilePlayer::take(IQFileHeaderRead& read) {
    for (const std::string& note : read.notes) logLine("WAVFilePlayer: " + note);
    if (!read.info) return fail(read.error);
    adopt(read.fd, *read.info);
    read.fd = -1;
    return read.info;
}

// kind carries its own leading space, or is empty for WAV, as it is put straight after "Opened" in
// the log line.
std::optional<WAVFileInfo> WAVFilePlayer::takeAndSay(IQFileHeaderRead read, std::string_view kind, bool auxi) {
    const auto info = take(read);
    if (!info) return std::nullopt;
    logf("WAVFilePlayer: Opened{} — rate={} Hz, duration={:.1f}s, samples={}, CF={} Hz{}", kind,
         formatDescription(info->sampleRate), info->duration, info->totalComplexSamples,
         formatDescription(info->centerFrequency), auxi ? (info->hasAuxi ? ", auxi=true" : ", auxi=false") : "");
    return info;
}

std::optional<WAVFileInfo> WAVFilePlayer::open(const fs::path& url) {
    stop();  // a reader must never see its file swapped underneath it
    return takeAndSay(readWAVFileHeader(url), "", true);
}

// The path may name either the metadata or the data file.
std::optional<WAVFileInfo> WAVFilePlayer::openSigMF(const fs::path& url) {
    stop();
    return takeAndSay(readSigMFFileHeader(url), " SigMF", false);
}

std::optional<WAVFileInfo> WAVFilePlayer::openWV(const fs::path& url) {
    stop();
    return takeAndSay(readWVFileHeader(url), " .wv", false);
}

// Does nothing when the reader is already running. After a failure isRunning() stays false, and
// readerRefused() tells a missing thread from a missing file or a failed seek.
void WAVFilePlayer::start() {
    readerRefused_ = false;
    if (fd_ < 0 || !fileInfo_) {
        logLine("WAVFilePlayer: No file open");
        return;
    }
    if (running_.load()) return;
    // The finished thread must be joined before thread_ is assigned again, because assigning over
    // a joinable std::thread terminates the program. It also ensures that the old reader is done
    // with the descriptor and the ring before both are reset below.
    if (thread_.joinable()) thread_.join();  // a reader that ended by itself
    if (::lseek(fd_, static_cast<off_t>(fileInfo_->dataStartOffset), SEEK_SET) < 0) {
        logLine("WAVFilePlayer: Seek failed: " + errnoText());
        return;
    }
    ringBuffer->reset();
    currentFrame_ = 0;
    // Set before the thread exists, because the reader leaves its loop as soon as it finds this
    // false.
    running_.store(true, std::memory_order_release);
    // Said before the reader runs, so that a short file's end never appears ahead of it.
    logLine("WAVFilePlayer: Playback started");
    std::optional<std::thread> reader = tryStartThread([this] { biqHeader_ ? readerLoopBIQ() : readerLoop(); });
    readerRefused_ = !reader;
    if (!reader) {
        // No thread to be had (the address space is full): not running, which the caller reports.
        running_.store(false, std::memory_order_release);
        logLine("WAVFilePlayer: ⚠️ playback ended at once — no thread could be made for the reader");
        return;
    }
    thread_ = std::move(*reader);
}

void WAVFilePlayer::stop() {
    // exchange() clears the flag and tells in one step whether playback was still on, so a reader
    // that ended by itself isn't logged as stopped. The join comes before the log line, so the
    // frame shown is the final one.
    if (running_.exchange(false)) {
        if (thread_.joinable()) thread_.join();
        logf("WAVFilePlayer: Playback stopped at frame {}", currentFrame());
    } else if (thread_.joinable()) {
        thread_.join();  // ended by itself: reap quietly
    }
}

void WAVFilePlayer::close() {
    // The reader holds a copy of the descriptor's number, so it must be joined before that is
    // closed; otherwise the number could be reused for another file while it still reads.
    stop();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fileInfo_.reset();
    biqHeader_.reset();
    biqTotalBlocks_ = 0;
    biqMetadata_.clear();
    currentFrame_ = 0;
}

void WAVFilePlayer::readerLoop() {
    setCurrentThreadName("WAVFilePlayer");
    // A source that feeds live audio, like the receivers' threads: at normal priority a busy
    // display (its software rasteriser on every core) delays its writes by tens of ms, and the
    // demodulator then hands the audio ring bursts it has no room for.
    requestRealtimePriority("WAVFilePlayer", 10);
    using Clock = std::chrono::steady_clock;
    // The information, the descriptor and the swap setting are copied once, so a call to
    // setSwapIQ() during playback takes effect at the next start. Looping is read afresh at each
    // end of the data.
    const WAVFileInfo info = *fileInfo_;
    const int fd = fd_;
    const double rate = info.sampleRate;
    const int64_t chunk = chunkBytes(rate);
    const bool swap = swapIQ_.load();
    std::vector<uint8_t> buffer(static_cast<size_t>(chunk));

    // epoch and sinceEpoch form the schedule and must be reset together: the frames written since
    // epoch decide when the next read is due.
    Clock::time_point epoch = Clock::now();
    int64_t sinceEpoch = 0;
    uint64_t consumed = 0;  // data bytes read in this pass
    size_t carry = 0;       // bytes of an incomplete complex sample waiting for the next read
    int64_t passFrames = 0;

    // Back to the beginning of the data; false ends the thread.
    auto restart = [&](bool logFailure) {
        // Reached when looping over a file with no samples, or one whose first read returns
        // nothing. This message appears whatever logFailure says, which governs only the seek
        // error.
        if (passFrames == 0) {
            // A pass that delivered nothing would spin forever.
            logLine("WAVFilePlayer: Nothing playable in a whole pass, stopping");
            return false;
        }
        if (::lseek(fd, static_cast<off_t>(info.dataStartOffset), SEEK_SET) < 0) {
            if (logFailure) logLine("WAVFilePlayer: Loop seek failed: " + errnoText());
            return false;
        }
        // The position, the clock and the counters start over with the data. A kept carry would
        // join the last odd bytes of one pass to the first of the next and shift each sample after
        // them.
        currentFrame_ = 0;
        epoch = Clock::now();
        sinceEpoch = 0;
        consumed = 0;
        carry = 0;
        passFrames = 0;
        return true;
    };

    while (running_.load(std::memory_order_acquire)) {
        // Can't wrap below zero, as no read asks for more than remaining and consumed grows only
        // by what was read.
        const uint64_t remaining = info.dataSize - consumed;
        // Ends the pass when the rest can't make one more sample, so 1 to 3 trailing bytes are
        // dropped.
        if (remaining + carry < 4) {
            if (!isLooping_.load()) {
                logLine("WAVFilePlayer: EOF reached");
                break;
            }
            if (!restart(true)) break;
            logLine("WAVFilePlayer: Looping back to start");
            continue;
        }
        // New bytes go behind the carried ones, so the buffer's room is less by carry. Since carry
        // is at most 3 and the check above has passed, want is above 0, and a read of 0 really
        // means the end of the file.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size() - carry));
        ssize_t n;
        do n = ::read(fd, buffer.data() + carry, want);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // The file is shorter than its header says, or the read failed.
            if (!isLooping_.load() || !restart(false)) break;
            logLine("WAVFilePlayer: Looping (read returned empty)");
            continue;
        }
        consumed += static_cast<uint64_t>(n);
        const size_t total = carry + static_cast<size_t>(n);
        // After a read that leaves 4,097 bytes in the buffer, 4,096 go to the ring and 1 is
        // carried to the next round.
        const size_t whole = total / 4 * 4;  // only whole (I, Q) pairs enter the ring
        if (swap) {
            for (size_t i = 0; i < whole; i += 4) {
                std::swap(buffer[i], buffer[i + 2]);
                std::swap(buffer[i + 1], buffer[i + 3]);
            }
        }
        if (whole > 0) {
            // The count is in 16-bit values, two to a complex sample: 160,000 bytes are 80,000
            // values and 40,000 frames.
            ringBuffer->writeIQ(reinterpret_cast<const int16_t*>(buffer.data()), static_cast<int64_t>(whole / 2));
        }
        carry = total - whole;
        // Must come after the ring write, since it overwrites the start of the buffer.
        if (carry > 0) std::memmove(buffer.data(), buffer.data() + whole, carry);
        const int64_t frames = static_cast<int64_t>(whole / 4);
        currentFrame_ += frames;
        sinceEpoch += frames;
        passFrames += frames;

        // The wait follows the write, so each chunk is delivered at the start of the time it
        // covers and the ring runs up to one chunk ahead.
        waitUntilDue(epoch, sinceEpoch, rate);
    }
    // Needed when the loop ends by itself, so that isRunning() turns false. The thread stays
    // joinable until start(), stop() or close() reaps it.
    running_.store(false, std::memory_order_release);
    logf("WAVFilePlayer: Reader thread exiting (frame {})", currentFrame());
}

void WAVFilePlayer::waitUntilDue(std::chrono::steady_clock::time_point epoch, int64_t frames, double rate) const {
    using Clock = std::chrono::steady_clock;
    // An absolute schedule on a monotonic clock, so sleeping late never accumulates drift.
    const auto due = epoch + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(frames) / rate));
    // With 40,000 frames at 2 MS/s the due time is epoch plus 20 ms. A reader that is late gets a
    // negative wait and returns at once, catching up chunk by chunk. Slices of at most 50 ms bound
    // how long stop() waits for a sleeping reader to notice the flag.
    while (running_.load(std::memory_order_acquire)) {
        const auto wait = due - Clock::now();
        if (wait <= std::chrono::microseconds(100)) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, std::chrono::milliseconds(50)));
    }
}

}  // namespace bm
