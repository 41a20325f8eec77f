// The file player's BIQ opener and reader: the header and metadata are checked against the file
// before anything is read from it, and blocks are decoded straight into the ring's samples.
#include "dsp/iq_ring_buffer.h"
#include "files/biq_codec.h"
#include "files/iq_file_header.h"
#include "files/sigmf_metadata.h"
#include "files/wav_file_player.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/text.h"
#include "platform/thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace bm {

namespace fs = std::filesystem;

namespace {

// Our recorder writes a few hundred bytes; larger metadata is not loaded just to be shown.
constexpr uint32_t kMaxShownMetaBytes = 1u << 20;
// Upper bound of one read however wide a file's block stride is.
constexpr int64_t kMaxReadBytes = 4 << 20;

std::string errnoText() { return std::strerror(errno); }

// Reads up to `size` bytes at `offset`; the count read, or -1 when nothing could be read.
ssize_t preadFully(int fd, void* into, size_t size, uint64_t offset) {
    auto* p = static_cast<uint8_t*>(into);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, p + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not well formed.
size_t utf8SequenceLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return len;
}

// Valid UTF-8 from a file made safe for one log line: control characters (C0, DEL, C1) and
// line separators are written as escapes, so a file cannot forge lines or drive a terminal.
std::string escapedForLog(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = std::max<size_t>(utf8SequenceLength(s, i), 1);
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        if (n == 2) cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
        if (n == 3)
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
            out += fmt::format("\\u{{{:04x}}}", cp);
        else out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string utcText(int64_t unixNs) {
    int64_t secs = unixNs / 1'000'000'000;
    int64_t ns = unixNs % 1'000'000'000;
    if (ns < 0) {
        ns += 1'000'000'000;
        secs -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm utc{};
    if (!gmtime_r(&t, &utc)) return std::to_string(unixNs) + " ns";
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", utc.tm_year + 1900LL, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ns / 1'000'000);
}

}  // namespace

int64_t WAVFilePlayer::biqBlocksPerRead(double sampleRate, uint16_t blockSize, uint32_t blockStride) {
    const int64_t chunk = chunkBytes(sampleRate) / 4;
    const int64_t n = std::max<int64_t>(blockSize, 1);
    return std::min(chunk >= n ? chunk / n : int64_t{1}, std::max<int64_t>(1, kMaxReadBytes / std::max<int64_t>(blockStride, 1)));
}

BIQHeaderRead readBIQFileHeader(const fs::path& url) {
    BIQHeaderRead r;
    int fd = -1;
    const auto refuse = [&](std::string error) {
        if (fd >= 0) ::close(fd);
        r.error = std::move(error);
        return r;
    };
    fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse("Failed to open .biq file: " + errnoText());

    std::array<uint8_t, biq::headerBytes> head{};
    const ssize_t got = preadFully(fd, head.data(), head.size(), 0);
    if (got < 0) return refuse("Failed to open .biq file: " + errnoText());
    if (got < biq::headerBytes) return refuse(".biq shorter than a header");
    const BIQHeader::Parsed parsed = BIQHeader::parse(head);
    if (parsed.error) return refuse(".biq rejected — " + *parsed.error);
    const BIQHeader& h = parsed.header;
    if (h.isReal()) return refuse(".biq is real-valued (flags bit 0) — not supported for IQ playback");
    // Zero, negative, NaN, infinite and absurd rates would reach the chunk and pacing arithmetic.
    if (!isPlausibleSampleRate(h.sampleRateHz)) return refuse(".biq sample rate is " + formatDescription(h.sampleRateHz));
    if (!std::isfinite(h.centerFreqHz)) return refuse(".biq centre frequency is " + formatDescription(h.centerFreqHz));

    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse("Failed to open .biq file: " + errnoText());
    const uint64_t length = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    const uint64_t dataStart = static_cast<uint64_t>(h.dataStart());
    // Sizes from the file are believed only as far as the file reaches.
    if (dataStart > length) return refuse(".biq rejected — metadata runs past the end of the file");

    if (h.metaBytes != 0) {
        if (h.metaBytes > kMaxShownMetaBytes) {
            r.metadataTooLarge = true;
        } else {
            std::string text(h.metaBytes, '\0');
            const ssize_t n = preadFully(fd, text.data(), text.size(), h.headerBytes);
            if (n < 0) return refuse("Failed to open .biq file: " + errnoText());
            text.resize(static_cast<size_t>(n));
            if (validUtf8(text)) r.metadata = std::string(trim(text));
        }
    }

    const uint64_t available = length - dataStart;
    const uint64_t limit = h.dataBytes != 0 ? h.dataBytes : available;
    const uint64_t usable = std::min(available, limit);
    const int64_t totalBlocks = static_cast<int64_t>(usable / h.blockStride);
    if (totalBlocks < 1) return refuse(".biq contains no complete blocks");
    if (h.dataBytes != 0 && available < h.dataBytes)
        r.notes.push_back(fmt::format(".biq is truncated — playing the {} complete blocks present", totalBlocks));

    WAVFileInfo info;
    info.sampleRate = h.sampleRateHz;
    info.centerFrequency = h.centerFreqHz;
    info.totalComplexSamples = totalBlocks * h.blockSize;
    info.duration = static_cast<double>(info.totalComplexSamples) / info.sampleRate;
    info.dataStartOffset = dataStart;
    info.dataSize = static_cast<uint64_t>(totalBlocks) * h.blockStride;
    info.hasAuxi = true;
    r.info = info;
    r.fd = fd;
    r.header = h;
    r.totalBlocks = totalBlocks;
    return r;
}

std::optional<WAVFileInfo> WAVFilePlayer::openBIQ(const fs::path& url) {
    stop();  // a reader must never see its file swapped underneath it
    BIQHeaderRead read = readBIQFileHeader(url);
    const auto info = take(read);
    if (!info) return std::nullopt;
    const BIQHeader& h = read.header;
    biqHeader_ = h;
    biqTotalBlocks_ = read.totalBlocks;
    biqMetadata_ = std::move(read.metadata);

    logf("WAVFilePlayer: Opened .biq — rate={} Hz, duration={:.1f}s, samples={}, CF={} Hz, b={} N={} ({:.3f} "
         "bytes/sample)",
         formatDescription(info->sampleRate), info->duration, info->totalComplexSamples,
         formatDescription(info->centerFrequency), int{h.mantissaBits}, h.blockSize, h.bytesPerSample());
    if (h.startTimeUnixNs != 0) logf("WAVFilePlayer: .biq start time {} UTC", utcText(h.startTimeUnixNs));
    if (read.metadataTooLarge) logf("WAVFilePlayer: .biq metadata not shown ({} bytes)", h.metaBytes);
    if (!biqMetadata_.empty()) logLine("WAVFilePlayer: .biq metadata " + escapedForLog(biqMetadata_));
    return info;
}

void WAVFilePlayer::readerLoopBIQ() {
    setCurrentThreadName("BIQFilePlayer");
    // A source that feeds live audio, like the receivers' threads: at normal priority a busy
    // display (its software rasteriser on every core) delays its writes by tens of ms, and the
    // demodulator then hands the audio ring bursts it has no room for.
    requestRealtimePriority("BIQFilePlayer", 10);
    if (fd_ < 0 || !fileInfo_ || !biqHeader_) {
        running_.store(false, std::memory_order_release);
        return;
    }
    using Clock = std::chrono::steady_clock;
    const BIQHeader h = *biqHeader_;
    const WAVFileInfo info = *fileInfo_;
    const int64_t totalBlocks = biqTotalBlocks_;
    const int fd = fd_;
    const int64_t N = h.blockSize;
    const int64_t S = h.blockStride;
    const int64_t B = h.blockBytes();
    const double rate = info.sampleRate;
    // The last block's padding is never read, so one block costs B bytes however wide the stride.
    const int64_t perRead = biqBlocksPerRead(rate, h.blockSize, h.blockStride);
    std::vector<uint8_t> raw(static_cast<size_t>((perRead - 1) * S + B));
    std::vector<int16_t> samples(static_cast<size_t>(2 * perRead * N));
    const bool swap = swapIQ_.load();

    Clock::time_point epoch = Clock::now();
    int64_t sinceEpoch = 0;
    int64_t index = 0;
    int64_t passFrames = 0;

    while (running_.load(std::memory_order_acquire)) {
        if (index >= totalBlocks) {
            if (!isLooping_.load()) {
                logLine("WAVFilePlayer: EOF reached");
                break;
            }
            if (passFrames == 0) {
                // The file lost its blocks since it was opened; a pass that delivers nothing
                // would spin forever.
                logLine("WAVFilePlayer: Nothing playable in a whole pass, stopping");
                break;
            }
            currentFrame_ = 0;
            index = 0;
            passFrames = 0;
            epoch = Clock::now();
            sinceEpoch = 0;
            logLine("WAVFilePlayer: Looping back to start");
            continue;
        }
        const int64_t blocks = std::min(totalBlocks - index, perRead);
        const ssize_t c = preadFully(fd, raw.data(), static_cast<size_t>((blocks - 1) * S + B),
                                     info.dataStartOffset + static_cast<uint64_t>(index * S));
        if (c < B) {
            // A failed or short read ends the data like the end of the file.
            index = totalBlocks;
            continue;
        }
        const int64_t k = (c - B) / S + 1;
        for (int64_t j = 0; j < k; ++j)
            biqDecodeBlockInt16(raw.data() + j * S, h.blockSize, h.mantissaBits, samples.data() + 2 * j * N);
        if (swap) {
            for (int64_t i = 0; i < 2 * k * N; i += 2) std::swap(samples[i], samples[i + 1]);
        }
        ringBuffer->writeIQ(samples.data(), 2 * k * N);
        index += k;
        currentFrame_ += k * N;
        sinceEpoch += k * N;
        passFrames += k * N;

        waitUntilDue(epoch, sinceEpoch, rate);
    }
    running_.store(false, std::memory_order_release);
    logf("WAVFilePlayer: .biq reader thread exiting (frame {})", currentFrame());
}

}  // namespace bm
