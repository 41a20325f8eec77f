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
#include <utility>
#include <vector>

namespace bm {

// ---- HTTP --------------------------------------------------------------------------------------

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // lower-case names; the last of a repeated one
    std::vector<std::string> repeatedHeaders;     // lower-case names given more than once
    std::string body;
    // Value of a header, empty when absent.
    std::string header(const std::string& lowerName) const;
};

// Parses the request line and headers (everything before the blank line). None when the text
// is not UTF-8 or the first line has fewer than two words.
std::optional<HttpRequest> parseRequestHead(std::string_view head);

// Collects one request from the bytes as they arrive: the head (at most kMaxHeadBytes) and, for
// POST, a body of at most kMaxBodyBytes announced by Content-Length. Bytes after the request
// (a WebSocket client's first frames) are kept apart. Two Host or two Content-Length headers
// fail it with "400 Bad Request": which one counts would be a guess that a proxy in front may
// make the other way.
class HttpRequestReader {
public:
    static constexpr std::size_t kMaxHeadBytes = 8192;
    static constexpr std::size_t kMaxBodyBytes = 4096;
    enum class State { incomplete, complete, failed };

    State feed(std::string_view bytes);
    State state() const { return state_; }
    bool nothingReceived() const { return received_ == 0; }
    bool headComplete() const { return head_.has_value(); }
    // Once complete.
    HttpRequest& request() { return *head_; }
    std::string takeLeftover() { return std::exchange(leftover_, {}); }
    // Once failed: the status to answer ("431 …", "413 …"), empty to close without a reply.
    const std::string& failure() const { return failure_; }

private:
    State finishHead(std::size_t headEnd);
    State fail(std::string status);

    State state_ = State::incomplete;
    std::size_t received_ = 0;
    std::string data_;
    std::optional<HttpRequest> head_;
    std::size_t bodyWanted_ = 0;
    std::string leftover_;
    std::string failure_;
};

// True when `host` (a Host header) names this server: 127.0.0.1, localhost or [::1], or one of
// `ownNames` (the machine's interface addresses and host name while the services are open to
// the network), each with `port`; the port may be left out only when it is 80. A browser sends
// the name it resolved, so a page on a foreign name that resolves here is told apart.
bool hostNamesThisServer(std::string_view host, std::uint16_t port, const std::vector<std::string>& ownNames);

// A query or header integer: decimal with optional sign, fitting 64 bits; otherwise `fallback`.
std::int64_t integerParameter(const HttpRequest& request, const std::string& name, std::int64_t fallback);

// How every reply begins.
inline constexpr std::string_view kHttpReplyStart = "HTTP/1.1 ";
// The reply: status line, headers (no wildcard CORS), body.
std::string httpReply(std::string_view status, std::string_view contentType, std::string_view body);

// Field readers for the control routes: the member `key` of the body's top-level object, in any
// place among the others, its text with escapes decoded. None when the body is not one JSON
// object, names a top-level member twice, lacks the member or holds another type there (a
// number in quotes, a text that is empty); numbers must be finite.
std::optional<double> parseJSONDouble(std::string_view json, std::string_view key);
std::optional<std::string> parseJSONString(std::string_view json, std::string_view key);

// The body of a control route's 400 answer: "invalid", the member the route reads and what it
// takes there, so that a peer can tell what to send.
std::string controlRefusal(std::string_view path);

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

// A close frame with a status code (1002 protocol error, 1009 too big, 4001 displaced, …).
std::vector<std::uint8_t> wsCloseFrame(std::uint16_t code);

// One frame from the browser, its payload unmasked.
struct WsFrame {
    std::uint8_t opcode = 0;
    bool fin = true;
    std::vector<std::uint8_t> payload;
};

// Reads browser frames as RFC 6455 section 5 has them: masked, no RSV bits (no extension is
// offered), known opcodes, lengths in their shortest form, control frames unfragmented and at
// most 125 bytes, continuation only inside a fragmented message, close codes that a peer may
// send. A broken rule sets error() to 1002, text (a whole message, or a close reason) that is
// not UTF-8 to 1007, a frame or message above kMaxClientPayload to 1009; from then on nothing
// more comes out.
class WsFrameReader {
public:
    static constexpr std::size_t kMaxClientPayload = 4096;  // the page sends only control frames
    // Held at most: a frame begun, and one read's worth after it. The caller takes every whole
    // frame out before it feeds again, so more than this is a peer that cannot be kept up with.
    static constexpr std::size_t kMaxBufferedBytes = 16384;

    void feed(const std::uint8_t* data, std::size_t count);
    // The next whole frame; none when more bytes are needed or the stream is broken.
    std::optional<WsFrame> next();
    std::uint16_t error() const { return error_; }
    // Bytes held now, the taken frames' included.
    std::size_t bufferedBytes() const { return buffer_.size(); }

private:
    std::optional<WsFrame> fail(std::uint16_t code);

    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    bool inMessage_ = false;
    std::size_t messageBytes_ = 0;
    bool textMessage_ = false;
    std::string text_;  // the text message so far, checked as a whole at its last fragment
    std::uint16_t error_ = 0;
};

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
