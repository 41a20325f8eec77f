#pragma once
// The web server's wire formats, free of sockets and threads: HTTP request parsing, the control
// routes' field readers, the status object, the WebSocket handshake and frame header, the
// spectrum and overview frames (with the 4-bit difference coder) and the audio formats.

#include "state/settings_enums.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

// ---- HTTP --------------------------------------------------------------------------------------

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Value of a header, empty when absent.
    std::string header(const std::string& lowerName) const;
};

// Parses the request line and headers (everything before the blank line). None when the text
// is not UTF-8 or the first line has fewer than two words.
std::optional<HttpRequest> parseRequestHead(std::string_view head);

// A query or header integer: decimal with optional sign, fitting 64 bits; otherwise `fallback`.
std::int64_t integerParameter(const HttpRequest& request, const std::string& name, std::int64_t fallback);

// The reply: status line, headers (no wildcard CORS), body.
std::string httpReply(std::string_view status, std::string_view contentType, std::string_view body);

// Field readers for the control routes: the key's value runs to the end of the body, so the
// member read must be the last of the object. Numbers must be finite and written plainly
// (no inf, nan, hexadecimal or surrounding whitespace).
std::optional<double> parseJSONDouble(std::string_view json, std::string_view key);
std::optional<std::string> parseJSONString(std::string_view json, std::string_view key);

// True when the body is one well-formed JSON object.
bool isJSONObject(std::string_view body);

// The Origin of a browser request is acceptable when absent or when it is http://<Host>.
bool originMatchesHost(const HttpRequest& request);

// "application/json", optionally followed by parameters ("; charset=utf-8").
bool isJSONContentType(std::string_view value);

// ---- Status ------------------------------------------------------------------------------------

struct StatusValues {
    double centerFrequency = 0;
    double demodFrequency = 0;
    double span = 0;
    double sampleRate = 0;
    std::int64_t fftSize = 0;
    float refLevel = 0;
    float scalePerDiv = 10;
    std::string mode = "OFF";
    bool isRunning = false;
    std::string source = "testSignal";
    double audioSampleRate = 8000;
};
// The source's case name as code spells it ("testSignal", "plutoSDR", …).
std::string_view sourceCaseName(SourceType source);
// One JSON object without spaces, members in the fixed order, numbers in shortest form.
std::string statusJSON(const StatusValues& values);

// ---- WebSocket ---------------------------------------------------------------------------------

// Base64 of SHA-1 of key + the RFC 6455 GUID.
std::string wsAcceptValue(std::string_view key);
std::string wsHandshakeReply(std::string_view key);
// Header of one unmasked, unfragmented server frame.
std::vector<std::uint8_t> wsFrameHeader(std::uint8_t opcode, std::uint64_t payloadLength);

inline constexpr std::uint8_t wsCloseDisplaced[] = {0x88, 0x02, 0x0F, 0xA1};  // status 4001
inline constexpr std::uint8_t wsCloseReply[] = {0x88, 0x00};
inline constexpr std::uint8_t wsPong[] = {0x8A, 0x00};

// What the browser sent, walked frame by frame by the length codes (payloads are skipped).
struct BrowserInput {
    bool closeSeen = false;
    int pings = 0;
};
BrowserInput scanBrowserFrames(const std::uint8_t* data, std::size_t count);

// ---- Spectrum stream ---------------------------------------------------------------------------

enum class SpectrumFormat { raw, u8, u4 };
SpectrumFormat spectrumFormatFrom(std::string_view format);
const char* spectrumFormatLabel(SpectrumFormat format);

inline constexpr std::int64_t kMaxSpectrumWidth = 8192;  // points a browser may ask for

struct SpectrumParameters {
    int displayWidth = 256;
    int overviewWidth = 512;
    float averagingWeight = 1;   // 1: no averaging
    int cyclePauseMicros = 500000;
};
SpectrumParameters spectrumParameters(std::int64_t clientWidth, std::int64_t avg, std::int64_t fps);

struct SpectrumHeader {
    double centerFrequency = 0;
    double span = 0;
    float refLevel = 0;
    float scalePerDiv = 10;
    double demodFrequency = 0;
    std::string mode = "OFF";
    bool isRunning = false;
    bool isPaused = false;
    float demodLoCut = 0;
    float demodHiCut = 0;
    double sampleRate = 0;
};

inline constexpr std::size_t kSpectrumHeaderBytes = 57;

// Level bytes over ten divisions below the reference; non-finite levels and a zero scale give 0.
std::vector<std::uint8_t> levelBytes(const std::vector<float>& levels, float refLevel, float scalePerDiv);

// Builds display frames; keeps the previous 8-bit frame for the 4-bit differences.
class SpectrumFrameEncoder {
public:
    explicit SpectrumFrameEncoder(SpectrumFormat format) : format_(format) {}
    std::vector<std::uint8_t> encode(const SpectrumHeader& header, const std::vector<float>& levels);
    std::uint64_t frameCount() const { return frameCount_; }

private:
    SpectrumFormat format_;
    std::vector<std::uint8_t> previous_;
    std::uint64_t frameCount_ = 0;
};

// The full-band overview (type 4), scaled between its own lowest and highest level.
std::vector<std::uint8_t> overviewFrame(const SpectrumHeader& header, const std::vector<float>& points);

// ---- Audio stream ------------------------------------------------------------------------------

enum class AudioFormat { raw, ulaw, g726 };
struct AudioFormatChoice {
    AudioFormat format = AudioFormat::ulaw;
    std::string label = "\xC2\xB5-law";
    int bitsPerSample = 0;  // G.726 only
    std::uint8_t frameType = 0x11;
};
AudioFormatChoice audioFormatFrom(std::string_view format);
std::string audioAnnouncement(double sampleRate, const std::string& label);

struct MuLaw {
    static void encode(const float* samples, std::size_t count, std::uint8_t* into);
};

// The 16-bit sample of the G.726 path: sample × 16384, truncated, limited; non-finite → 0.
std::int16_t g726Sample(float sample);

}  // namespace bm
