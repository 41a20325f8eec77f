#include "files/wv_header.h"

#include "files/sigmf_metadata.h"
#include "platform/number_format.h"
#include "platform/text.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace bm {

namespace {

constexpr size_t kPieceBytes = 8192;        // the first read, and the least of every further one
constexpr size_t kMarkerSlackBytes = 64;    // read ahead of the binary-marker search
constexpr size_t kMaxHeaderWindow = 1 << 20;  // header bytes searched past the tag, at most
constexpr std::string_view kControlListTag = "{CONTROL LIST WIDTH4-";
constexpr std::string_view kWaveformTag = "{WAVEFORM-";

bool isSpace(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, size_t at, std::string_view lowerWord) {
    if (s.size() - at < lowerWord.size()) return false;
    for (size_t i = 0; i < lowerWord.size(); ++i)
        if (lowerAscii(s[at + i]) != lowerWord[i]) return false;
    return true;
}

std::string padOrCut(std::string s, size_t width) {
    s.resize(width, ' ');
    return s;
}

// A run of the file held in memory: bytes [base, base + bytes.size()).
class FileWindow {
public:
    FileWindow(int fd, uint64_t fileLength) : fd_(fd), length_(fileLength) {}

    uint64_t base() const { return base_; }
    uint64_t end() const { return base_ + bytes_.size(); }
    bool atFileEnd() const { return end() >= length_; }
    const std::string& bytes() const { return bytes_; }

    // Forgets what is held and starts over at `offset`.
    void restartAt(uint64_t offset) {
        bytes_.clear();
        base_ = offset;
    }
    // Reads on until the window reaches `target` (file offset), at least kPieceBytes more,
    // stopping at the end of the file. False with the reason in error() on a read failure.
    bool growTo(uint64_t target) {
        if (target <= end() || atFileEnd()) return true;
        target = std::min(std::max(target, end() + kPieceBytes), length_);
        size_t have = bytes_.size();
        bytes_.resize(static_cast<size_t>(target - base_));
        while (have < bytes_.size()) {
            const ssize_t n = ::pread(fd_, bytes_.data() + have, bytes_.size() - have, static_cast<off_t>(base_ + have));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = std::strerror(errno);
                bytes_.resize(have);
                return false;
            }
            if (n == 0) break;  // the file shrank under us
            have += static_cast<size_t>(n);
        }
        bytes_.resize(have);
        if (have < target - base_) length_ = end();
        return true;
    }
    const std::string& error() const { return error_; }

private:
    int fd_;
    uint64_t length_;
    uint64_t base_ = 0;
    std::string bytes_;
    std::string error_;
};

WVParseResult refuse(std::string why) { return WVParseResult{std::nullopt, std::move(why)}; }

}  // namespace

// ---- Writing ------------------------------------------------------------------------------------

std::string wvLevelOffsValue(double rmsOffsetDb, double peakOffsetDb) {
    return padOrCut(fmt::format("{:12.3f}, {:12.3f}", rmsOffsetDb, peakOffsetDb), kWVLevelOffsWidth);
}

std::string wvCountValue(int64_t value) { return padOrCut(std::to_string(value), kWVCountWidth); }

WVHeaderLayout makeWVHeader(double centerFrequency, double refLevel, double sampleRate, const std::tm& t) {
    WVHeaderLayout h;
    std::string& s = h.text;
    s += "{TYPE: SMU-WV, 0}";
    s += "{COMMENT: Brindlemoor " + formatFixed(centerFrequency / 1'000'000.0, 6) + " MHz}";
    s += "{ORIGIN INFO: Brindlemoor}";
    h.levelOffsValueOffset = s.size() + 13;
    s += "{LEVEL OFFS: " + wvLevelOffsValue(0, 0) + "}";
    s += "{REFLEVEL: " + formatFixed(refLevel, 1) + "}";
    s += fmt::format("{{DATE: {:04d}-{:02d}-{:02d};{:02d}:{:02d}:{:02d}}}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
    // The caller has checked the rate is finite and plausible, so it truncates safely.
    s += fmt::format("{{CLOCK: {}}}", static_cast<int64_t>(sampleRate));
    h.samplesValueOffset = s.size() + 10;
    s += "{SAMPLES: " + std::string(kWVCountWidth, '0') + "}";
    h.waveformTagOffset = s.size() + 10;
    s += "{WAVEFORM-" + std::string(kWVCountWidth, '0') + ": #";
    h.binaryStartOffset = s.size();
    return h;
}

// ---- Reading ------------------------------------------------------------------------------------

std::optional<std::string> extractWVTag(std::string_view header, std::string_view tag) {
    auto valueAfter = [&](const std::string& opening) -> std::optional<std::string> {
        const size_t at = header.find(opening);
        if (at == std::string_view::npos) return std::nullopt;
        const size_t from = at + opening.size();
        const size_t close = header.find('}', from);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(header.substr(from, close - from));
    };
    const std::string name = "{" + std::string(tag) + ":";
    if (auto v = valueAfter(name + " ")) return v;
    return valueAfter(name);
}

double parseFrequencyFromComment(std::string_view text) {
    // The first run of digits and points followed, after optional white space, by a unit.
    auto isNumberChar = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    size_t i = 0;
    while (i < text.size()) {
        if (!isNumberChar(text[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < text.size() && isNumberChar(text[i])) ++i;
        const std::string_view number = text.substr(start, i - start);
        size_t u = i;
        while (u < text.size() && isSpace(text[u])) ++u;
        double factor = 0;
        if (startsWithNoCase(text, u, "ghz")) factor = 1e9;
        else if (startsWithNoCase(text, u, "mhz")) factor = 1e6;
        else if (startsWithNoCase(text, u, "khz")) factor = 1e3;
        else if (startsWithNoCase(text, u, "hz")) factor = 1;
        if (factor == 0) continue;
        const auto value = parseDouble(number);
        return value ? *value * factor : 0;
    }
    return 0;
}

namespace {
// Whether the bytes from `declaredEnd` to the end of the file are more samples: a finished
// waveform is followed by its "}" and, in some files, by further "{TAG: …}" items, which are
// not samples.
bool samplesRunToTheEnd(int fd, uint64_t declaredEnd) {
    char tail[64];
    const ssize_t n = ::pread(fd, tail, sizeof tail, static_cast<off_t>(declaredEnd));
    if (n <= 0) return false;
    if (tail[0] != '}') return true;
    size_t k = 1;
    while (k < static_cast<size_t>(n) && std::isspace(static_cast<unsigned char>(tail[k]))) ++k;
    return k < static_cast<size_t>(n) && tail[k] != '{';
}
}  // namespace

WVParseResult parseWVFile(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(std::string("Failed to open .wv file: ") + std::strerror(errno));
    const uint64_t length = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

    FileWindow window(fd, length);
    if (!window.growTo(kPieceBytes)) return refuse("Failed to open .wv file: " + window.error());
    if (window.bytes().empty()) return refuse("Failed to read .wv header");

    // A binary control-list block is skipped by its length; only the text before it is kept.
    std::string prefix;
    const size_t control = window.bytes().find(kControlListTag);
    if (control != std::string::npos) {
        const size_t lengthFrom = control + kControlListTag.size();
        size_t colon = window.bytes().find(':', lengthFrom);
        if (colon == std::string::npos) {
            if (!window.growTo(window.end() + kMarkerSlackBytes)) return refuse("Failed to open .wv file: " + window.error());
            colon = window.bytes().find(':', lengthFrom);
        }
        if (colon == std::string::npos) return refuse(".wv CONTROL LIST header malformed");
        const std::string_view text = trim(std::string_view(window.bytes()).substr(lengthFrom, colon - lengthFrom));
        const auto blockLength = parseInt(text, 0, INT64_MAX);
        if (!blockLength) return refuse(".wv CONTROL LIST header malformed");
        // The block must lie within the file; checked without overflow before anything is read.
        const uint64_t colonOffset = window.base() + colon;
        if (static_cast<uint64_t>(*blockLength) > length || colonOffset + 3 > length - static_cast<uint64_t>(*blockLength))
            return refuse(".wv truncated inside CONTROL LIST block");
        const uint64_t blockEnd = colonOffset + 3 + static_cast<uint64_t>(*blockLength);
        prefix = window.bytes().substr(0, control);
        window.restartAt(blockEnd);
        if (!window.growTo(blockEnd + kPieceBytes)) return refuse("Failed to open .wv file: " + window.error());
    }

    const size_t tag = window.bytes().find(kWaveformTag);
    if (tag == std::string::npos) return refuse(".wv WAVEFORM tag not found");

    // The binary data starts after the first ": #" behind the tag.
    size_t k = tag + kWaveformTag.size();
    if (!window.growTo(window.base() + k + kMarkerSlackBytes)) return refuse("Failed to open .wv file: " + window.error());
    for (;;) {
        const std::string& b = window.bytes();
        if (k + 2 >= b.size()) {
            if (window.atFileEnd() || b.size() >= kMaxHeaderWindow) return refuse(".wv WAVEFORM binary marker not found");
            if (!window.growTo(window.end() + kMarkerSlackBytes)) return refuse("Failed to open .wv file: " + window.error());
            continue;
        }
        if (b[k] == ':' && b[k + 1] == ' ' && b[k + 2] == '#') break;
        ++k;
    }
    const uint64_t dataStart = window.base() + k + 3;

    const std::string header = prefix + window.bytes().substr(0, k + 3);
    if (!isAscii(header)) return refuse(".wv header is not valid ASCII");
    if (header.rfind("{TYPE:", 0) != 0) return refuse("Not a valid R&S .wv file (no TYPE tag)");

    WVFileFields f;
    if (auto clock = extractWVTag(header, "CLOCK")) f.sampleRate = parseDouble(trim(*clock)).value_or(0);
    int64_t samples = 0;
    if (auto s = extractWVTag(header, "SAMPLES")) samples = parseInt(trim(*s)).value_or(0);
    if (auto comment = extractWVTag(header, "COMMENT")) f.centerFrequency = parseFrequencyFromComment(*comment);

    // A rate that is not finite, not positive or beyond any receiver would make every later
    // duration and pacing step meaningless.
    if (!isPlausibleSampleRate(f.sampleRate)) return refuse(".wv missing or invalid CLOCK tag");
    if (length <= dataStart) return refuse(".wv WAVEFORM binary marker not found");

    const uint64_t held = (length - dataStart) / 4;  // whole samples the file holds
    if (samples >= 1) {
        if (static_cast<uint64_t>(samples) > held)
            return refuse(fmt::format(".wv SAMPLES tag ({}) exceeds the {} samples in the file", samples, held));
        f.totalComplexSamples = samples;
        if (static_cast<uint64_t>(samples) < held && samplesRunToTheEnd(fd, dataStart + 4 * static_cast<uint64_t>(samples))) {
            f.declaredSamples = samples;
            f.totalComplexSamples = static_cast<int64_t>(held);
        }
    } else {
        f.totalComplexSamples = static_cast<int64_t>((length - dataStart - 1) / 4);  // the 1: the closing "}"
    }
    f.dataStartOffset = dataStart;
    f.bytesAfterDataStart = length - dataStart;
    return WVParseResult{f, {}};
}

}  // namespace bm
