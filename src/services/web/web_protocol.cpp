/*
 * Turns received bytes into HTTP requests and WebSocket frames, and turns values into HTTP
 * replies, JSON text and binary spectrum and audio data, without touching a socket itself. Request
 * bytes go through HttpRequestReader, which finds the end of the head, has parseRequestHead split
 * it and then waits for the body. WebSocket bytes go in through WsFrameReader::feed and come out
 * of next() one unmasked frame at a time. Those two readers and SpectrumFrameEncoder carry state
 * from call to call, so each byte stream or frame sequence needs its own object; the other
 * functions work from their arguments alone.
 */
#include "services/web/web_protocol.h"

#include "platform/json_text.h"
#include "platform/number_format.h"
#include "platform/text.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bm {

namespace {

// HTTP's optional white space around values: spaces and tabs only.
constexpr std::string_view kBlanks = " \t";

// The result has at least one element, even for empty input, so parseRequestHead may read lines[0]
// unchecked. Adjacent separators give empty pieces: "a&&b" becomes "a", "", "b". The pieces point
// into `s` and live only as long as its text.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for a negative char, which a
    // byte above 127 may be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

template <typename T>
void putLE(std::vector<std::uint8_t>& out, std::size_t at, T value) {
    // Copied through a byte array because the frame offsets are not aligned for T. There is no
    // bounds check: the caller sizes `out` to at least at + sizeof(T).
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = bytes[i];  // x86-64: already little-endian
}

// The body of a control route: one JSON object, each top-level member named once (with two,
// which one counts would be a guess that another reader may make the other way). None else.
std::optional<nlohmann::json> controlObject(std::string_view body) {
    // As parseJSONText: the parser takes a NUL for the end of its input.
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> names;
    bool repeated = false;
    const auto noteName = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Depth 1 is the outermost object, so {"a":{"a":1}} is accepted and {"a":1,"a":2} is not.
        // The names must be caught while parsing, since the finished object holds each name once.
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            const auto& name = parsed.get_ref<const std::string&>();
            if (std::find(names.begin(), names.end(), name) != names.end()) repeated = true;
            names.push_back(name);
        }
        // True keeps the value; false would make the parser drop it from the result.
        return true;
    };
    nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end(), noteName, /*allow_exceptions=*/false);
    if (repeated || parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::uint8_t clampByte(double v) {
    // NaN and both infinities give 0, so +infinity ends at the bottom of the scale, not at 255.
    // Converting them to an integer would be undefined.
    if (!std::isfinite(v)) return 0;
    return static_cast<std::uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0));
}

}  // namespace

// An absent header and an empty one look the same here. The name must be given in lower case, as
// parseRequestHead stores it.
std::string HttpRequest::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// Takes the head without its closing blank line. Only text that is not UTF-8 or a request line
// with fewer than two words fails; malformed query pieces and header lines are skipped.
std::optional<HttpRequest> parseRequestHead(std::string_view head) {
    if (!validUtf8(head)) return std::nullopt;
    const auto lines = split(head, "\r\n");
    std::vector<std::string_view> words;
    // Runs of spaces count as one separator. Words after the second, such as the HTTP version, are
    // not looked at.
    for (auto w : split(lines[0], " "))
        if (!w.empty()) words.push_back(w);
    if (words.size() < 2) return std::nullopt;
    HttpRequest r;
    r.method = std::string(words[0]);
    const std::string_view target = words[1];
    const std::size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
        for (auto piece : split(target.substr(q + 1), "&")) {
            if (piece.empty()) continue;
            const std::size_t eq = piece.find('=');
            // A piece needs both a name and a value, and the last of equal names wins:
            // "a=1&b=&=2&a=3" leaves only a = 3. Only the first '=' separates, so "a=1=2" gives
            // "1=2". Percent escapes are left as they are.
            if (eq == std::string_view::npos || eq == 0 || eq + 1 >= piece.size()) continue;
            r.query[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        }
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) break;
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(trim(lines[i].substr(0, colon), kBlanks));
        // Looked up before the assignment below, which would make every name appear present. The
        // last value wins in `headers`, while repeatedHeaders notes the name once so that
        // finishHead can refuse it.
        const bool repeated = r.headers.count(name) != 0;
        if (repeated && std::find(r.repeatedHeaders.begin(), r.repeatedHeaders.end(), name) == r.repeatedHeaders.end())
            r.repeatedHeaders.push_back(name);
        r.headers[std::move(name)] = std::string(trim(lines[i].substr(colon + 1), kBlanks));
    }
    return r;
}

// A failure is final: feed() ignores whatever comes later. An empty status stands for closing
// without a reply.
HttpRequestReader::State HttpRequestReader::fail(std::string status) {
    failure_ = std::move(status);
    data_.clear();
    return state_ = State::failed;
}

HttpRequestReader::State HttpRequestReader::feed(std::string_view bytes) {
    // Bytes after a complete request are kept in leftover_, as they may already belong to what
    // follows on the connection; after a failure they are dropped.
    if (state_ != State::incomplete) {
        if (state_ == State::complete) leftover_.append(bytes);
        return state_;
    }
    received_ += bytes.size();
    data_.append(bytes);
    if (!head_) {
        const std::size_t headEnd = data_.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            // Without this limit a peer that never ends its head would grow the buffer forever.
            // The second test below catches a long head whose end arrives in the same call.
            if (data_.size() > kMaxHeadBytes) return fail("431 Request Header Fields Too Large");
            return state_;
        }
        if (headEnd > kMaxHeadBytes) return fail("431 Request Header Fields Too Large");
        return finishHead(headEnd);
    }
    // From here on data_ holds only body bytes, since finishHead removed the head. Bytes beyond
    // the wanted length go to leftover_.
    if (data_.size() < bodyWanted_) return state_;
    head_->body = data_.substr(0, bodyWanted_);
    leftover_ = data_.substr(bodyWanted_);
    data_.clear();
    return state_ = State::complete;
}

HttpRequestReader::State HttpRequestReader::finishHead(std::size_t headEnd) {
    auto parsed = parseRequestHead(std::string_view(data_).substr(0, headEnd));
    if (!parsed) return fail("");  // closed without a reply
    // With two Host or Content-Length lines, which one counts is ambiguous, and Content-Length
    // decides where the body ends. Other repeated headers are let through with their last value.
    for (const char* framing : {"host", "content-length"})
        if (std::find(parsed->repeatedHeaders.begin(), parsed->repeatedHeaders.end(), framing) != parsed->repeatedHeaders.end())
            return fail("400 Bad Request");
    head_ = std::move(*parsed);
    // The 4 skips the "\r\n\r\n" itself. The rest is copied out before data_ is cleared, because
    // feed() appends it again as body.
    std::string rest = data_.substr(headEnd + 4);
    data_.clear();
    // Only a POST with a positive length waits for a body. For other requests, bytes behind the
    // head end up in leftover_.
    if (head_->method == "POST") {
        const auto length = parseInt(head_->header("content-length"));
        if (length && *length > 0) {
            // Tested before any of the body is awaited, so an oversized request is refused on its
            // head alone.
            if (static_cast<std::uint64_t>(*length) > kMaxBodyBytes) return fail("413 Payload Too Large");
            bodyWanted_ = static_cast<std::size_t>(*length);
        }
    }
    // Called even when `rest` is empty: a request that wants no body completes here instead of
    // waiting for more bytes. head_ must be set by now, or feed() would look for a head again.
    return feed(rest);
}

// True if a Host value names loopback or one of `ownNames`, with the right port. Case is ignored.
// Names are compared as text, without any lookup.
bool hostNamesThisServer(std::string_view host, std::uint16_t port, const std::vector<std::string>& ownNames) {
    host = trim(host, kBlanks);
    std::string_view name = host, portText;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets stay in the name: "[::1]:8080" gives "[::1]" and "8080". An IPv6 entry in
        // ownNames therefore matches only if it is bracketed too.
        name = host.substr(0, close + 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            portText = rest.substr(1);
            if (portText.empty()) return false;
        }
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        // An IPv6 address without brackets is cut at its first colon: "::1" gives an empty name
        // and the port text ":1", which the digit test refuses.
        name = host.substr(0, colon);
        portText = host.substr(colon + 1);
        if (portText.empty()) return false;
    }
    // A Host without a port means HTTP's default, 80. A bare trailing colon was already refused
    // above, so empty text here means that no port was given.
    if (portText.empty()) {
        if (port != 80) return false;
    } else {
        // At most five digits keeps std::stoul from throwing or overflowing. A number such as
        // 99999 passes this test but can equal no 16-bit port.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        if (std::stoul(std::string(portText)) != port) return false;
    }
    const std::string lowered = lower(name);
    if (lowered == "127.0.0.1" || lowered == "localhost" || lowered == "[::1]") return true;
    // Empty own names are skipped because a Host such as ":8080" has an empty name, which would
    // otherwise match them.
    return std::any_of(ownNames.begin(), ownNames.end(), [&](const std::string& own) { return !own.empty() && lower(own) == lowered; });
}

// A value that does not parse counts as absent. The range is not limited here; spectrumParameters,
// for one, does its own clamping.
std::int64_t integerParameter(const HttpRequest& request, const std::string& name, std::int64_t fallback) {
    const auto it = request.query.find(name);
    if (it == request.query.end()) return fallback;
    return parseInt(it->second).value_or(fallback);
}

// Content-Length counts bytes, not characters, so `body` must already be in its final encoding.
std::string httpReply(std::string_view status, std::string_view contentType, std::string_view body) {
    std::string out = std::string(kHttpReplyStart) + std::string(status) + "\r\nContent-Type: " + std::string(contentType) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

std::optional<double> parseJSONDouble(std::string_view json, std::string_view key) {
    const auto object = controlObject(json);
    if (!object) return std::nullopt;
    const auto member = object->find(std::string(key));
    // A number in quotes is refused, not converted: {"span":"5"} gives nothing, {"span":5} gives
    // 5.0.
    if (member == object->end() || !member->is_number()) return std::nullopt;
    const double value = member->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::string> parseJSONString(std::string_view json, std::string_view key) {
    const auto object = controlObject(json);
    if (!object) return std::nullopt;
    const auto member = object->find(std::string(key));
    if (member == object->end() || !member->is_string()) return std::nullopt;
    std::string text = member->get<std::string>();
    // An empty string is reported like a missing member, so callers have one case to refuse.
    if (text.empty()) return std::nullopt;
    return text;
}

// Builds the explanation for a refused control body by exact path lookup; an unlisted path gets
// the bare error. The texts only describe the accepted values and enforce nothing, so they must be
// changed along with the checks they describe.
std::string controlRefusal(std::string_view path) {
    struct Takes {
        std::string_view path, member, takes;
    };
    static constexpr Takes routes[] = {
        {"/api/freq", "frequency", "a number of hertz from 1 to 1e11"},
        {"/api/demod", "frequency", "a number of hertz from 1 to 1e11"},
        {"/api/mode", "mode", "OFF, AM, USB, LSB, CW, NFM, WFM or SAM, in any case"},
        {"/api/gain", "refLevel", "a number of dB from -250 to 100"},
        {"/api/span", "span", "a number of hertz above 0, up to 1e11"},
        {"/api/scale", "scalePerDiv", "a number of dB above 0, up to 1000"},
        {"/api/run", "action", "start, stop or pause, in any case"},
    };
    for (const Takes& r : routes) {
        if (r.path == path)
            return nlohmann::json{{"error", "invalid"}, {"member", r.member}, {"takes", r.takes}}.dump();
    }
    return "{\"error\":\"invalid\"}";
}

// Tests the outer shape only: arrays, bare values and text that does not parse are false, and
// members are not examined.
bool isJSONObject(std::string_view body) {
    const auto parsed = parseJSONText(body);
    return !parsed.is_discarded() && parsed.is_object();
}

bool originMatchesHost(const HttpRequest& request) {
    const auto origin = request.headers.find("origin");
    if (origin == request.headers.end()) return true;
    const std::string host = request.header("host");
    return !host.empty() && lower(origin->second) == "http://" + lower(host);
}

bool isJSONContentType(std::string_view value) {
    // Parameters are cut off first, so "Application/JSON; charset=utf-8" passes. Without a ';' the
    // whole value is taken.
    const std::string v = lower(trim(value.substr(0, value.find(';')), kBlanks));
    return v == "application/json";
}

std::string_view sourceCaseName(SourceType source) {
    static constexpr std::string_view names[] = {
        "testSignal", "tesmer",   "tesmer4CH",   "tesmer4CHInterleaved", "pavlix", "pavlix2CH",
        "wenhart",    "trummock", "wavFile",     "hollowquest",          "plutoSDR", "b210",
        "rtlSDR",     "icR8600",  "krelby",      "vrtReceiver"};
    // This checks the number of names only. Their order must follow the numeric values of
    // SourceType, and swapping two would still compile.
    static_assert(std::size(names) == kSourceTypeTable.size());
    const auto i = static_cast<std::size_t>(source);
    return i < std::size(names) ? names[i] : "testSignal";
}

// Members are appended by hand, which fixes their order. Text goes through nlohmann's dump() for
// quotes and escapes; it throws on invalid UTF-8, so mode and source must be valid.
std::string statusJSON(const StatusValues& v) {
    std::string s = "{";
    s += "\"centerFrequency\":" + formatDescription(v.centerFrequency);
    s += ",\"demodFrequency\":" + formatDescription(v.demodFrequency);
    s += ",\"span\":" + formatDescription(v.span);
    s += ",\"sampleRate\":" + formatDescription(v.sampleRate);
    s += ",\"fftSize\":" + std::to_string(v.fftSize);
    s += ",\"refLevel\":" + formatDescription(v.refLevel);
    s += ",\"scalePerDiv\":" + formatDescription(v.scalePerDiv);
    s += ",\"mode\":" + nlohmann::json(v.mode).dump();
    s += std::string(",\"isRunning\":") + (v.isRunning ? "true" : "false");
    s += ",\"source\":" + nlohmann::json(v.source).dump();
    s += ",\"audioSampleRate\":" + formatDescription(v.audioSampleRate);
    s += "}";
    return s;
}

// The answer RFC 6455 asks for: the SHA-1 of the client's key followed by the protocol's fixed
// text, in Base64.
std::string wsAcceptValue(std::string_view key) {
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // EVP_EncodeBlock also writes a closing NUL. The 20-byte digest needs 4 * 7 = 28 characters
    // plus 1, and the returned 28 leaves the NUL out.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::string wsHandshakeReply(std::string_view key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           wsAcceptValue(key) + "\r\n\r\n";
}

// 0x80 marks the final fragment, so each message goes out as one frame. The mask bit stays clear,
// as the protocol requires of a server. The length must use the shortest form that holds it.
std::vector<std::uint8_t> wsFrameHeader(std::uint8_t opcode, std::uint64_t length) {
    std::vector<std::uint8_t> h{static_cast<std::uint8_t>(0x80 | (opcode & 0x0F))};
    if (length <= 125) {
        h.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 65535) {
        // 126 announces two length bytes, high byte first: 300 is sent as 126, 1, 44.
        h.push_back(126);
        h.push_back(static_cast<std::uint8_t>(length >> 8));
        h.push_back(static_cast<std::uint8_t>(length));
    } else {
        h.push_back(127);
        // Eight bytes from the highest down: 65536 is sent as 127, then 0, 0, 0, 0, 0, 1, 0, 0.
        for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    return h;
}

std::vector<std::uint8_t> wsCloseFrame(std::uint16_t code) {
    // 0x88 is a final frame with opcode 8, and 2 is the payload length. The code goes high byte
    // first: 1009 becomes 0x03, 0xF1.
    return {0x88, 0x02, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}

void WsFrameReader::feed(const std::uint8_t* data, std::size_t count) {
    if (error_) return;
    // The frames taken are let go now: a peer whose every write ends mid-frame never leaves
    // the buffer empty, so waiting for that would keep everything it sent.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    // Tested before inserting, so the buffer never exceeds the limit. The caller should take
    // frames with next() between calls, since complete frames left waiting count too.
    if (buffer_.size() + count > kMaxBufferedBytes) {
        fail(1009);
        return;
    }
    buffer_.insert(buffer_.end(), data, data + count);
}

// Ends the reader for good: with error_ set, feed() and next() do nothing more. Returning nullopt
// lets next() write "return fail(...)".
std::optional<WsFrame> WsFrameReader::fail(std::uint16_t code) {
    error_ = code;
    buffer_ = {};
    start_ = 0;
    text_ = {};
    return std::nullopt;
}

namespace {
// Close codes a peer may send (RFC 6455 section 7.4 and the IANA registry): the defined ones,
// and those for libraries and applications. 1004-1006 and 1015 are never sent on the wire.
bool validCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}
}  // namespace

// Returns one frame per call, so it is called until it yields nothing. That means either that more
// bytes are needed or that error_ is set. An incomplete frame consumes nothing and is examined
// again from its first byte next time.
std::optional<WsFrame> WsFrameReader::next() {
    if (error_) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + start_;
    const std::size_t have = buffer_.size() - start_;
    if (have < 2) return std::nullopt;
    const bool fin = p[0] & 0x80;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool control = opcode & 0x08;
    if (p[0] & 0x70) return fail(1002);                                         // RSV1-3
    if (!(p[1] & 0x80)) return fail(1002);                                      // unmasked
    if (opcode != 0 && opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10) return fail(1002);
    const std::uint8_t code = p[1] & 0x7F;
    // Control frames may not be fragmented or exceed 125 bytes, so the longer length forms are
    // refused for them as well.
    if (control && (!fin || code > 125)) return fail(1002);
    if (opcode == 0 && !inMessage_) return fail(1002);                          // nothing to continue
    if ((opcode == 1 || opcode == 2) && inMessage_) return fail(1002);          // a message is open
    std::size_t lengthBytes = code == 126 ? 2 : code == 127 ? 8 : 0;
    if (have < 2 + lengthBytes) return std::nullopt;
    std::uint64_t length = code;
    if (lengthBytes) {
        length = 0;
        // Network order, high byte first: 1, 44 gives 1 * 256 + 44 = 300.
        for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | p[2 + i];
        if (length >> 63) return fail(1002);                                    // the top bit must be 0
        if (length < (code == 126 ? 126u : 65536u)) return fail(1002);          // not the shortest form
    }
    // Checked before the payload has arrived, so an oversized frame is refused on its header. It
    // also keeps the sum of header and length below from overflowing.
    if (length > kMaxClientPayload) return fail(1009);
    // The limit holds for a whole message, or many small fragments could pass it. Control frames
    // may come between fragments and do not count.
    if (!control && messageBytes_ + length > kMaxClientPayload) return fail(1009);
    const std::size_t headerBytes = 2 + lengthBytes + 4;
    // The header is the two fixed bytes, the extended length and the four mask bytes. Nothing has
    // been consumed yet, so waiting here costs no state.
    if (have < headerBytes + length) return std::nullopt;
    WsFrame frame;
    frame.opcode = opcode;
    frame.fin = fin;
    const std::uint8_t* mask = p + 2 + lengthBytes;
    frame.payload.resize(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = p[headerBytes + i] ^ mask[i % 4];
    const auto* bytes = reinterpret_cast<const char*>(frame.payload.data());
    if (opcode == 8 && length == 1) return fail(1002);  // a close body holds a two-byte code or nothing
    if (opcode == 8 && length >= 2) {
        if (!validCloseCode(static_cast<std::uint16_t>(frame.payload[0] << 8 | frame.payload[1]))) return fail(1002);
        if (!validUtf8(std::string_view(bytes + 2, frame.payload.size() - 2))) return fail(1007);
    }
    // A continuation has opcode 0 and leaves this flag alone, so it is treated like the frame that
    // opened its message.
    if (opcode == 1) textMessage_ = true;
    if (opcode == 2) textMessage_ = false;
    if (!control && textMessage_) {
        // A character may be split between fragments: the message is checked whole.
        text_.append(bytes, frame.payload.size());
        if (fin) {
            const bool valid = validUtf8(text_);
            text_.clear();
            if (!valid) return fail(1007);
        }
    }
    // Only now is the frame consumed. feed() removes the bytes before start_ later; the returned
    // payload is a copy and does not depend on the buffer.
    start_ += headerBytes + static_cast<std::size_t>(length);
    if (!control) {
        // Control frames skip this, so a ping between two fragments leaves the open message and
        // its byte count untouched.
        inMessage_ = !fin;
        messageBytes_ = fin ? 0 : messageBytes_ + static_cast<std::size_t>(length);
    }
    return frame;
}

// The match is exact, including case; an empty or unknown name means raw.
SpectrumFormat spectrumFormatFrom(std::string_view f) {
    if (f == "u4" || f == "uint4") return SpectrumFormat::u4;
    if (f == "u8" || f == "uint8") return SpectrumFormat::u8;
    return SpectrumFormat::raw;
}

const char* spectrumFormatLabel(SpectrumFormat f) {
    switch (f) {
        case SpectrumFormat::u4: return "u4";
        case SpectrumFormat::u8: return "u8";
        case SpectrumFormat::raw: break;
    }
    return "raw";
}

SpectrumParameters spectrumParameters(std::int64_t clientWidth, std::int64_t avg, std::int64_t fps) {
    SpectrumParameters p;
    // Narrow clients still get 256 points here, while the overview follows their real width: 100
    // gives 256 and 100. A width below 1 gives 256 and an overview of 512.
    p.displayWidth = static_cast<int>(std::clamp<std::int64_t>(clientWidth, 256, kMaxSpectrumWidth));
    p.overviewWidth = clientWidth >= 1 ? static_cast<int>(std::min<std::int64_t>(clientWidth, 1024)) : 512;
    // The weight of a new spectrum: avg 4 gives 0.25, and anything below 2 gives 1, which is no
    // averaging.
    p.averagingWeight = avg >= 2 ? 1.0f / static_cast<float>(avg) : 1.0f;
    // The pause runs from 50 ms to one second: fps 10 gives 100000 microseconds, 60 is held to the
    // pause for 20, and zero or less counts as 1, which also avoids dividing by zero.
    p.cyclePauseMicros = fps > 20 ? 50000 : static_cast<int>(1000000 / std::max<std::int64_t>(fps, 1));
    return p;
}

// Maps ten divisions below refLevel to 0..255. With refLevel -20 and 10 per division the bottom is
// -120, so -120 gives 0, -70 gives 127 (127.5 cut) and -20 gives 255. Levels outside are clamped.
std::vector<std::uint8_t> levelBytes(const std::vector<float>& levels, float refLevel, float scalePerDiv) {
    const double range = 10.0 * static_cast<double>(scalePerDiv);
    const double bottom = static_cast<double>(refLevel) - range;
    std::vector<std::uint8_t> out(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i)
        out[i] = range > 0 ? clampByte((static_cast<double>(levels[i]) - bottom) / range * 255.0) : 0;
    return out;
}

namespace {

// Lays out the header shared by frame types 1 to 3, with room for the payload behind it. putLE
// writes as many bytes as the member's type has, so changing a type in SpectrumHeader would
// overwrite the neighbouring field or leave a gap.
std::vector<std::uint8_t> displayHeader(std::uint8_t type, const SpectrumHeader& h, std::uint32_t points,
                                        std::size_t payload) {
    std::vector<std::uint8_t> f(kSpectrumHeaderBytes + payload, 0);
    f[0] = type;
    putLE(f, 1, h.centerFrequency);
    putLE(f, 9, h.span);
    putLE(f, 17, h.refLevel);
    putLE(f, 21, h.scalePerDiv);
    putLE(f, 25, points);
    putLE(f, 29, h.demodFrequency);
    // At most seven characters go to bytes 37 to 43. Byte 44 stays zero, so the text is always
    // terminated.
    std::memcpy(f.data() + 37, h.mode.data(), std::min<std::size_t>(h.mode.size(), 7));
    f[45] = static_cast<std::uint8_t>((h.isRunning ? 1 : 0) | (h.isPaused ? 2 : 0));
    putLE(f, 49, h.demodLoCut);
    putLE(f, 53, h.demodHiCut);
    return f;
}

}  // namespace

// Chooses between raw floats (type 1), one byte per point (type 2) and four-bit differences (type
// 3). previous_ holds the bytes a receiver has after decoding the last frame, so frames must all
// be delivered, in order, for the differences to add up.
std::vector<std::uint8_t> SpectrumFrameEncoder::encode(const SpectrumHeader& header, const std::vector<float>& levels) {
    const auto P = static_cast<std::uint32_t>(levels.size());
    const std::vector<std::uint8_t> bytes = levelBytes(levels, header.refLevel, header.scalePerDiv);
    auto fullFrame = [&](std::uint8_t type) {
        std::vector<std::uint8_t> f;
        if (type == 1) {
            f = displayHeader(1, header, P, 4 * levels.size());
            std::memcpy(f.data() + kSpectrumHeaderBytes, levels.data(), 4 * levels.size());
        } else {
            f = displayHeader(2, header, P, bytes.size());
            std::copy(bytes.begin(), bytes.end(), f.begin() + kSpectrumHeaderBytes);
        }
        // A full frame leaves the receiver with the exact bytes, which become the base for the
        // next differences.
        previous_ = bytes;
        return f;
    };
    std::vector<std::uint8_t> frame;
    if (format_ == SpectrumFormat::raw) {
        frame = fullFrame(1);
    } else if (format_ == SpectrumFormat::u8 || previous_.size() != bytes.size() || frameCount_ == 0) {
        frame = fullFrame(2);
    } else {
        // Two points share a byte; with an odd count the last high half stays zero.
        const std::size_t pairs = (bytes.size() + 1) / 2;
        std::vector<std::uint8_t> packed(pairs, 0);
        // Worked on as a copy, because previous_ is still read in the loop and the packed result
        // may yet be discarded.
        std::vector<std::uint8_t> advanced = previous_;
        std::size_t clips = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            int d = static_cast<int>(bytes[i]) - static_cast<int>(previous_[i]);
            if (d < -8 || d > 7) {
                ++clips;
                // What is cut off is caught up later: from 100 to a steady 120, the steps are 7, 7
                // and 6, through 107 and 114.
                d = std::clamp(d, -8, 7);
            }
            // Even points take the low half and odd ones the high half, in two's complement: -3 is
            // stored as 13.
            packed[i / 2] |= static_cast<std::uint8_t>((d & 0x0F) << ((i % 2) * 4));
            advanced[i] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(previous_[i]) + d, 0, 255));
        }
        // With too many cut differences the picture would lag, so a full frame goes out instead.
        // For 1024 points the limit is 341, and the 342nd clip triggers it.
        if (clips > bytes.size() / 3) {
            frame = fullFrame(2);
        } else {
            frame = displayHeader(3, header, P, packed.size());
            std::copy(packed.begin(), packed.end(), frame.begin() + kSpectrumHeaderBytes);
            // The base becomes what the receiver has computed, not the true bytes. Storing `bytes`
            // would lose the cut-off remainders and let the two sides drift apart.
            previous_ = std::move(advanced);
        }
    }
    ++frameCount_;
    return frame;
}

// Scales the points to their own lowest and highest finite values and sends both in the header,
// where the other types have refLevel and scalePerDiv. The span field carries the sample rate.
std::vector<std::uint8_t> overviewFrame(const SpectrumHeader& header, const std::vector<float>& points) {
    float lowest = 300, highest = -300;
    for (float p : points) {
        if (!std::isfinite(p)) continue;
        lowest = std::min(lowest, p);
        highest = std::max(highest, p);
    }
    // At least 1, so that equal points do not divide by zero; they all become 0. With a spread of
    // 0.5 the highest point reaches 127, not 255. Without any finite point every byte is 0.
    const double range = std::max(static_cast<double>(highest) - static_cast<double>(lowest), 1.0);
    std::vector<std::uint8_t> f(kSpectrumHeaderBytes + points.size(), 0);
    f[0] = 4;
    putLE(f, 1, header.centerFrequency);
    putLE(f, 9, header.sampleRate);
    putLE(f, 17, lowest);
    putLE(f, 21, highest);
    putLE(f, 25, static_cast<std::uint32_t>(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i)
        f[kSpectrumHeaderBytes + i] = clampByte((static_cast<double>(points[i]) - lowest) / range * 255.0);
    return f;
}

AudioFormatChoice audioFormatFrom(std::string_view f) {
    AudioFormatChoice c;
    // The suffix is the rate in kbit/s at G.726's 8000 samples a second, so 40 means 5 bits per
    // sample. A missing or unknown suffix falls through to 32, and a name matching no format
    // becomes raw.
    if (f.starts_with("g726")) {
        c.format = AudioFormat::g726;
        c.frameType = 0x12;
        if (f.ends_with("-40")) {
            c.label = "G726-40", c.bitsPerSample = 5;
        } else if (f.ends_with("-24")) {
            c.label = "G726-24", c.bitsPerSample = 3;
        } else if (f.ends_with("-16")) {
            c.label = "G726-16", c.bitsPerSample = 2;
        } else {
            c.label = "G726-32", c.bitsPerSample = 4;
        }
    } else if (f == "ulaw" || f == "mulaw") {
        // defaults
    } else {
        c.format = AudioFormat::raw;
        c.label = "raw";
        c.frameType = 0x10;
    }
    return c;
}

std::string audioAnnouncement(double sampleRate, const std::string& label) {
    // The label goes through the JSON library to be quoted and escaped.
    return "{\"sampleRate\":" + formatDescription(sampleRate) + ",\"format\":" + nlohmann::json(label).dump() + "}";
}

// Writes one G.711 mu-law byte per sample; `into` must have room for `count` bytes.
void MuLaw::encode(const float* samples, std::size_t count, std::uint8_t* into) {
    for (std::size_t i = 0; i < count; ++i) {
        const float s = samples[i];
        const double scaled = std::isnan(s) ? 0.0 : std::clamp(static_cast<double>(s) * 32767.0, -32768.0, 32767.0);
        const int x = static_cast<int>(scaled);  // truncates toward zero
        const int sign = x < 0 ? 0x80 : 0;
        // The bias of 132 puts a bit at position 7 or above, which the exponent search relies on.
        // The cut at 32635 keeps the sum at 32767, within 15 bits.
        const int magnitude = std::min(std::abs(x), 32635) + 132;
        int exponent = 0;
        for (int e = 7; e >= 1; --e) {
            if (magnitude & (1 << (e + 7))) {
                exponent = e;
                break;
            }
        }
        // Takes the four bits below the leading one. For 0.5, x is 16383 and the magnitude 16515,
        // giving exponent 7 and mantissa 0.
        const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
        // Mu-law sends the bits inverted: silence becomes 0xFF, 1.0 becomes 0x80 and -1.0 becomes
        // 0x00.
        into[i] = static_cast<std::uint8_t>(~(sign | (exponent << 4) | mantissa));
    }
}

std::int16_t g726Sample(float sample) {
    if (std::isnan(sample)) return 0;
    // Full scale maps to half the 16-bit range: 1.0 gives 16384, and clipping starts only near
    // 2.0. The clamp must precede the cast, which is undefined for values that do not fit.
    const double scaled = std::clamp(static_cast<double>(sample) * 16384.0, -32768.0, 32767.0);
    return static_cast<std::int16_t>(scaled);
}

}  // namespace bm
