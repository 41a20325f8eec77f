/*
 * Checks the web server's protocol layer with in-memory input and no socket: HTTP request heads,
 * control bodies, WebSocket framing, and the spectrum and audio payloads. Expected replies and
 * frames are written out byte by byte, so a change to a format shows here before a browser sees
 * it. The parsing helpers are called as plain functions, while the HTTP reader, the WebSocket
 * reader and the spectrum encoder keep state between calls, so there the order of the feeds or
 * frames within a test matters. Client frames come from clientFrame, except for malformed lengths,
 * which are spelled out as raw bytes.
 */
#include "services/web/web_protocol.h"
#include "client_frames.h"
#include "state/processing_enums.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace bm {
namespace {

TEST(WebRequest, RequestLineQueryAndHeaders) {
    // The head is passed without its closing blank line. It mixes odd but accepted forms: a space
    // before the colon, a tab after it, spaces at the end of a value, a line without a colon that
    // is passed over, and a header name repeated in another case.
    const auto r = parseRequestHead(
        "GET /ws/spectrum?width=&fps=x&avg=+4&a=b=c&&novalue&=v HTTP/1.1\r\nHOST : 127.0.0.1:80 \r\n"
        "Upgrade:\tWebSocket\r\nno colon line\r\nupgrade: websocket");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->path, "/ws/spectrum");
    EXPECT_EQ(r->query.count("width"), 0u);  // empty value: ignored
    // The pair is split at its first equals sign, so the second one stays in the value.
    EXPECT_EQ(r->query.at("a"), "b=c");
    EXPECT_EQ(r->query.count("novalue"), 0u);
    EXPECT_EQ(r->header("host"), "127.0.0.1:80");
    EXPECT_EQ(r->header("upgrade"), "websocket");  // the later one wins
    // The fallback stands in for a parameter that is absent (width was dropped as empty) or is not
    // a number (fps=x). A leading plus sign is read as a sign, so avg=+4 gives 4.
    EXPECT_EQ(integerParameter(*r, "width", 0), 0);
    EXPECT_EQ(integerParameter(*r, "fps", 2), 2);
    EXPECT_EQ(integerParameter(*r, "avg", 1), 4);
}

TEST(WebRequest, RefusedHeads) {
    EXPECT_FALSE(parseRequestHead("GET"));
    EXPECT_FALSE(parseRequestHead(""));
    EXPECT_FALSE(parseRequestHead("GET /\xff\xfe HTTP/1.1"));   // not UTF-8
    EXPECT_FALSE(parseRequestHead("GET /\xc3 HTTP/1.1"));       // cut sequence
    EXPECT_FALSE(parseRequestHead("GET /\xc0\xaf HTTP/1.1"));   // overlong
    // The counterpart of the three lines above: C2 B5 is a complete two-byte character in its
    // shortest form, so bytes above 0x7F are not refused as such.
    EXPECT_TRUE(parseRequestHead("GET /\xc2\xb5 HTTP/1.1"));
}

// The member is read from the parsed object: at the top level, anywhere among the others, its
// text with escapes decoded; the same key nested, or as the text of another member, is not it.
TEST(WebFields, MembersAreReadFromTheParsedObject) {
    // An empty value means the member counts as absent, which is how a wrong type, a duplicate key
    // and a broken body all come out.
    struct Case {
        const char* body;
        std::optional<double> value;
    };
    // Numbers must be JSON numbers with a finite double value: 1e400 is well-formed but beyond the
    // range of a double, and inf, nan and 0x10 are not JSON. The key is matched with its case, so
    // Frequency does not count.
    const Case cases[] = {
        {R"({"frequency":7100000})", 7100000.0},
        {R"({"frequency": -2.5e3 })", -2500.0},
        {R"({"frequency":7100000,"x":1})", 7100000.0},
        {R"({"x":1,"frequency":7100000})", 7100000.0},
        {"{\"frequency\":7100000\n}", 7100000.0},
        {R"({"note":"frequency","f":7050000})", std::nullopt},  // the key as another member's text
        {R"({"x":{"frequency":7050000}})", std::nullopt},      // nested
        {R"({"frequency":1,"frequency":2})", std::nullopt},    // which one would be a guess
        {R"({"frequency":"7100000"})", std::nullopt},
        {R"({"frequency":true})", std::nullopt},
        {R"({"frequency":null})", std::nullopt},
        {R"({"frequency":[7100000]})", std::nullopt},
        {R"({"frequency":inf})", std::nullopt},
        {R"({"frequency":-infinity})", std::nullopt},
        {R"({"frequency":nan})", std::nullopt},
        {R"({"frequency":1e400})", std::nullopt},
        {R"({"frequency":0x10})", std::nullopt},
        {R"({"frequency":})", std::nullopt},
        {R"({"frequency")", std::nullopt},
        {R"({"Frequency":5})", std::nullopt},
        {R"([{"frequency":5}])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(parseJSONDouble(c.body, "frequency"), c.value);
    }
    // Unlike the number cases, these carry their own key, because both mode and action are read
    // this way.
    struct TextCase {
        const char* body;
        const char* key;
        std::optional<std::string> value;
    };
    // An empty string is reported like a missing member, so a caller that gets a value can rely on
    // it having at least one character. Braces inside a string must not end the object, and an
    // escaped quote must not end the string.
    const TextCase texts[] = {
        {R"({"mode":"usb"})", "mode", "usb"},
        {R"({"mode" : "usb" })", "mode", "usb"},
        {R"({"mode":""})", "mode", std::nullopt},
        {R"({"mode":"usb","x":"y"})", "mode", "usb"},  // not read as `usbx:y`
        {R"({"x":"y","mode":"usb"})", "mode", "usb"},
        {R"({"mode":"}}W}F}M}}"})", "mode", "}}W}F}M}}"},  // as it stands: no character dropped
        {R"({"mode":"\u0055SB"})", "mode", "USB"},
        {R"({"mode":"a\"b"})", "mode", "a\"b"},
        {R"({"mode":usb})", "mode", std::nullopt},
        {R"({"mode":5})", "mode", std::nullopt},
        {R"({"action":"st}art"})", "action", "st}art"},
        {R"({"action":"st\u0061rt"})", "action", "start"},
        {R"({"x":{"action":"start"}})", "action", std::nullopt},
        {R"({"x":"action","y":"start"})", "action", std::nullopt},
        {R"({"action":"start","note":"x"})", "action", "start"},
        {R"({"note":"x","action":"start"})", "action", "start"},
        {R"({"action":"stop","action":"start"})", "action", std::nullopt},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(parseJSONString(c.body, c.key), c.value);
    }
    EXPECT_TRUE(isJSONObject(R"({"a":1})"));
    EXPECT_FALSE(isJSONObject("[1]"));
    EXPECT_FALSE(isJSONObject("frequency=5"));
    // The body is built as a std::string so that the zero byte and the text after it reach the
    // parser. A literal alone would be cut at the zero byte to a sound object and the test would
    // prove nothing.
    EXPECT_FALSE(isJSONObject(std::string(R"({"a":1})") + '\0' + R"("frequency":7e6})"));
    EXPECT_EQ(parseJSONDouble(std::string(R"({"a":1})") + '\0' + R"(,"frequency":7e6})", "frequency"), std::nullopt);
}

// A refusal says which member the route reads and what it takes there; the modes it names are
// the demodulator's own.
TEST(WebFields, RefusalSaysWhatTheRouteTakes) {
    for (const char* path : {"/api/freq", "/api/demod", "/api/mode", "/api/gain", "/api/span", "/api/scale", "/api/run"}) {
        SCOPED_TRACE(path);
        // parse throws on malformed text, so this also proves that the refusal itself is sound
        // JSON.
        const auto reply = nlohmann::json::parse(controlRefusal(path));
        EXPECT_EQ(reply.at("error"), "invalid");
        EXPECT_FALSE(reply.at("member").get<std::string>().empty());
        EXPECT_FALSE(reply.at("takes").get<std::string>().empty());
    }
    EXPECT_EQ(nlohmann::json::parse(controlRefusal("/api/run")).at("member"), "action");
    const std::string modes = nlohmann::json::parse(controlRefusal("/api/mode")).at("takes");
    // Walks the demodulator's table instead of a list kept here, so a mode added there without
    // appearing in the refusal text fails this test.
    for (const auto& row : kDemodModeTable) EXPECT_NE(modes.find(row.raw), std::string::npos) << row.raw;
}

TEST(WebFields, OriginAndContentType) {
    // The optional is dereferenced unchecked, so a head used here must be one that
    // parseRequestHead accepts.
    auto req = [](const char* head) { return *parseRequestHead(head); };
    // A request without an Origin header passes, since there is nothing to compare. Once an Origin
    // is present it must agree with Host, so a missing Host or the literal origin null is refused.
    EXPECT_TRUE(originMatchesHost(req("POST / HTTP/1.1\r\nHost: 127.0.0.1:8080")));
    EXPECT_TRUE(originMatchesHost(req("POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080")));
    EXPECT_FALSE(originMatchesHost(req("POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://evil.example")));
    EXPECT_FALSE(originMatchesHost(req("POST / HTTP/1.1\r\nOrigin: http://127.0.0.1:8080")));
    EXPECT_FALSE(originMatchesHost(req("POST / HTTP/1.1\r\nHost: a\r\nOrigin: null")));
    EXPECT_TRUE(isJSONContentType("application/json"));
    // The media type is compared without regard to case, and parameters after the semicolon are
    // ignored.
    EXPECT_TRUE(isJSONContentType("Application/JSON; charset=utf-8"));
    EXPECT_FALSE(isJSONContentType("text/plain"));
    EXPECT_FALSE(isJSONContentType("application/x-www-form-urlencoded"));
    EXPECT_FALSE(isJSONContentType(""));
}

TEST(WebReply, NoWildcardCors) {
    const std::string r = httpReply("200 OK", "application/json", "{\"ok\":true}");
    // The whole reply is compared, so any added header, such as one that allows other origins,
    // breaks the test. The length 11 is the byte count of the body.
    EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                 "{\"ok\":true}");
}

TEST(WebStatus, FixedOrderAndShortestNumbers) {
    StatusValues v;
    v.centerFrequency = 10000000;
    v.demodFrequency = 10000000.5;
    v.span = 2000000;
    v.sampleRate = 2000000;
    v.fftSize = 4096;
    // A float, unlike the double fields around it. It must be printed with the shortest digits
    // that give the float back, -10.1, and not with the longer digits it shows once widened to a
    // double.
    v.refLevel = -10.1f;
    v.scalePerDiv = 10;
    v.mode = "USB";
    v.isRunning = true;
    v.source = std::string(sourceCaseName(SourceType::plutoSDR));
    v.audioSampleRate = 8000;
    // Compared as text because the member order is part of what is checked. Floating-point members
    // keep a .0 when whole, while the integer fftSize is printed without one.
    EXPECT_EQ(statusJSON(v),
              R"({"centerFrequency":10000000.0,"demodFrequency":10000000.5,"span":2000000.0,"sampleRate":2000000.0,)"
              R"("fftSize":4096,"refLevel":-10.1,"scalePerDiv":10.0,"mode":"USB","isRunning":true,)"
              R"("source":"plutoSDR","audioSampleRate":8000.0})");
    EXPECT_EQ(sourceCaseName(SourceType::tesmer4CHInterleaved), "tesmer4CHInterleaved");
    EXPECT_EQ(sourceCaseName(SourceType::vrtReceiver), "vrtReceiver");
}

TEST(WebSocketFraming, HandshakeVectorOfRfc6455) {
    // The accept value is the Base64 form of the SHA-1 of the key followed by the GUID that RFC
    // 6455 fixes, so one wrong byte in either step changes the whole string.
    EXPECT_EQ(wsAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(wsHandshakeReply("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocketFraming, LengthForms) {
    using B = std::vector<std::uint8_t>;
    // The first byte is the FIN bit 0x80 plus the opcode, 2 for binary and 1 for text. The mask
    // bit stays clear, as a server sends unmasked. 125 is the last length that fits in the second
    // byte; from 126 on, two big-endian bytes follow, and from 65536 on, eight.
    EXPECT_EQ(wsFrameHeader(2, 125), (B{0x82, 125}));
    EXPECT_EQ(wsFrameHeader(2, 126), (B{0x82, 126, 0x00, 0x7E}));
    EXPECT_EQ(wsFrameHeader(1, 65535), (B{0x81, 126, 0xFF, 0xFF}));
    EXPECT_EQ(wsFrameHeader(2, 65536), (B{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
}

using webtest::clientFrame;

TEST(WebSocketFraming, ReaderUnmasksAndWaitsForWholeFrames) {
    // The first byte is FIN (0x80) plus the opcode: 0x89 is a whole ping, 0x01 a text frame with
    // more to come, 0x80 the final continuation and 0x88 a close. The close payload 03 E8 is 1000
    // in big-endian order.
    std::vector<std::uint8_t> bytes = clientFrame(0x89, {'h', 'i'});             // ping
    const auto text1 = clientFrame(0x01, {'a', 'b'});                              // text, not final
    const auto text2 = clientFrame(0x80, {'c'});                                   // its continuation
    const auto close = clientFrame(0x88, {0x03, 0xE8});                            // close 1000
    for (const auto* f : {&text1, &text2, &close}) bytes.insert(bytes.end(), f->begin(), f->end());
    WsFrameReader reader;
    std::vector<WsFrame> frames;
    for (std::uint8_t b : bytes) {  // one byte at a time: nothing comes out before a frame is whole
        reader.feed(&b, 1);
        while (auto f = reader.next()) frames.push_back(*f);
    }
    EXPECT_EQ(reader.error(), 0);
    // An assertion that ends the test, since the lines below index into the frames.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].opcode, 9);
    EXPECT_EQ(frames[0].payload, (std::vector<std::uint8_t>{'h', 'i'}));
    // Fragments come out as separate frames and are not joined: the text start without FIN, then
    // its continuation with opcode 0. Joining them is left to the caller.
    EXPECT_FALSE(frames[1].fin);
    EXPECT_EQ(frames[2].opcode, 0);
    EXPECT_EQ(frames[3].opcode, 8);
    EXPECT_EQ(frames[3].payload, (std::vector<std::uint8_t>{0x03, 0xE8}));
    // A ping in the middle of a fragmented message is allowed.
    WsFrameReader between;
    // Three frames are queued before any is taken, so one feed may leave several frames for next
    // to hand out in turn.
    for (const auto& f : {clientFrame(0x02, {1}), clientFrame(0x89, {}), clientFrame(0x80, {2})}) between.feed(f.data(), f.size());
    int count = 0;
    while (between.next()) ++count;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(between.error(), 0);
}

TEST(WebSocketFraming, ReaderRefusesWhatRfc6455Forbids) {
    // One byte over the limit for a single frame.
    const std::vector<std::uint8_t> big(WsFrameReader::kMaxClientPayload + 1, 0x41);
    // Within the limit alone, but two of them exceed it. With a limit of 1000 this would be 501
    // bytes, and 1002 for the pair, so the reader has to add up the sizes of a message's
    // fragments.
    const std::vector<std::uint8_t> half(WsFrameReader::kMaxClientPayload / 2 + 1, 0x41);
    struct Case {
        const char* what;
        // Fed in this order to one reader; the error is expected by the time the last one is in.
        std::vector<std::vector<std::uint8_t>> frames;
        std::uint16_t code;
    };
    // The codes are those of RFC 6455: 1002 for a protocol error, 1007 for text that is not UTF-8
    // and 1009 for too much data. In the first byte 0x40, 0x20 and 0x10 are the RSV bits, so 0xC1
    // is FIN, RSV1 and text. In the raw frames the second byte 0xFE is the mask bit with 126 and
    // 0xFF is the mask bit with 127; the huge length there is 2 to the power of 32.
    const std::vector<Case> cases = {
        {"unmasked", {clientFrame(0x89, {}, false)}, 1002},
        {"unmasked close", {clientFrame(0x88, {}, false)}, 1002},
        {"RSV1", {clientFrame(0xC1, {'x'})}, 1002},
        {"RSV2", {clientFrame(0xA2, {'x'})}, 1002},
        {"RSV3", {clientFrame(0x92, {'x'})}, 1002},
        {"reserved data opcode", {clientFrame(0x83, {})}, 1002},
        {"reserved control opcode", {clientFrame(0x8B, {})}, 1002},
        {"ping over 125 bytes", {clientFrame(0x89, std::vector<std::uint8_t>(126, 1))}, 1002},
        {"close over 125 bytes", {clientFrame(0x88, std::vector<std::uint8_t>(200, 1))}, 1002},
        {"fragmented ping", {clientFrame(0x09, {1})}, 1002},
        {"fragmented close", {clientFrame(0x08, {})}, 1002},
        {"close with a one-byte body", {clientFrame(0x88, {3})}, 1002},
        {"continuation without a message", {clientFrame(0x80, {1})}, 1002},
        {"new message inside a fragmented one", {clientFrame(0x01, {1}), clientFrame(0x81, {2})}, 1002},
        {"64-bit length with the top bit set", {{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}}, 1002},
        {"frame over the client limit", {clientFrame(0x82, big)}, 1009},
        {"huge 64-bit length", {{0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}}, 1009},
        {"message over the client limit in fragments", {clientFrame(0x02, half), clientFrame(0x80, half)}, 1009},
        // Lengths in a longer form than they need.
        {"16-bit length of 5", {{0x82, 0xFE, 0x00, 0x05, 1, 2, 3, 4, 0, 0, 0, 0, 0}}, 1002},
        {"16-bit length of 0 on a ping", {{0x89, 0xFE, 0x00, 0x00, 1, 2, 3, 4}}, 1002},
        {"64-bit length of 200", {{0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 200, 1, 2, 3, 4}}, 1002},
        {"64-bit length of 65535", {{0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}}, 1002},
        // Close codes no peer may send, and close reasons and text that are not UTF-8.
        {"close code 0", {clientFrame(0x88, {0x00, 0x00})}, 1002},
        {"close code 999", {clientFrame(0x88, {0x03, 0xE7})}, 1002},
        {"close code 1004", {clientFrame(0x88, {0x03, 0xEC})}, 1002},
        {"close code 1005", {clientFrame(0x88, {0x03, 0xED})}, 1002},
        {"close code 1006", {clientFrame(0x88, {0x03, 0xEE})}, 1002},
        {"close code 1015", {clientFrame(0x88, {0x03, 0xF7})}, 1002},
        {"close code 1016", {clientFrame(0x88, {0x03, 0xF8})}, 1002},
        {"close code 2999", {clientFrame(0x88, {0x0B, 0xB7})}, 1002},
        {"close code 5000", {clientFrame(0x88, {0x13, 0x88})}, 1002},
        {"close code 65535", {clientFrame(0x88, {0xFF, 0xFF})}, 1002},
        {"close reason not UTF-8", {clientFrame(0x88, {0x03, 0xE8, 'o', 0xFF, 'k'})}, 1007},
        {"close reason cut mid-character", {clientFrame(0x88, {0x03, 0xE8, 0xC3})}, 1007},
        {"text not UTF-8", {clientFrame(0x81, {'a', 0xC0, 0xAF})}, 1007},
        {"text with a surrogate", {clientFrame(0x81, {0xED, 0xA0, 0x80})}, 1007},
        {"fragmented text not UTF-8", {clientFrame(0x01, {'a'}), clientFrame(0x00, {0xFF}), clientFrame(0x80, {'b'})}, 1007},
        {"fragmented text ending mid-character", {clientFrame(0x01, {'a'}), clientFrame(0x80, {0xE2, 0x82})}, 1007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsFrameReader reader;
        // Counts what a server could act on: control frames and final data frames. The first
        // fragment of a refused message may still come out, as its fault shows later, and is left
        // out of the count because it completes nothing.
        int actedOn = 0;
        // In the cap below, 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
        // The cap lets a fragment of half the limit through whole but cuts the oversized frame
        // short, so that one must be refused by its announced length.
        for (const auto& f : c.frames) {
            // Only the header is needed to refuse: the payload of an oversized frame never has to arrive.
            reader.feed(f.data(), std::min<std::size_t>(f.size(), 14 + 125 + WsFrameReader::kMaxClientPayload / 2 + 1));
            while (auto frame = reader.next())
                if (frame->opcode & 0x08 || frame->fin) ++actedOn;
        }
        EXPECT_EQ(reader.error(), c.code);
        EXPECT_EQ(actedOn, 0);
        // Broken for good: a sound frame afterwards brings nothing out.
        const auto ping = clientFrame(0x89, {});
        reader.feed(ping.data(), ping.size());
        // The error is final: the reader does not look for the next frame boundary, so a
        // connection in this state can just be closed.
        EXPECT_FALSE(reader.next());
    }
    // FIN and opcode 8, a length of 2, then the code in big-endian order: 1002 is 0x03EA and 1009
    // is 0x03F1.
    EXPECT_EQ(wsCloseFrame(1002), (std::vector<std::uint8_t>{0x88, 0x02, 0x03, 0xEA}));
    EXPECT_EQ(wsCloseFrame(1009), (std::vector<std::uint8_t>{0x88, 0x02, 0x03, 0xF1}));
}

TEST(WebSocketFraming, ReaderTakesWhatPeersMaySend) {
    // Close codes of RFC 6455 and the registry, and those for libraries and applications.
    for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999}) {
        SCOPED_TRACE(code);
        WsFrameReader reader;
        // The code goes in high byte first, so 1000 becomes 03 E8. The reason ends in C3 A9, a
        // complete two-byte character, which shows that a reason beyond ASCII is accepted.
        const auto close = clientFrame(0x88, {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 'b', 'y', 0xC3, 0xA9});
        reader.feed(close.data(), close.size());
        const auto frame = reader.next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 8);
        EXPECT_EQ(reader.error(), 0);
    }
    // Characters split between fragments (a ping between them), and the longest ones whole.
    WsFrameReader reader;
    // The three bytes E2 82 AC form one character spread over three fragments, so the UTF-8 check
    // must carry its state from fragment to fragment and leave it alone while the ping passes. F4
    // 8F BF BF is U+10FFFF, the highest code point. The binary frame holds bytes that would be
    // refused in text.
    for (const auto& f : {clientFrame(0x01, {'a', 0xE2}), clientFrame(0x00, {0x82}), clientFrame(0x89, {}),
                          clientFrame(0x80, {0xAC, 0xF0, 0x9F, 0x98, 0x80}), clientFrame(0x81, {0xF4, 0x8F, 0xBF, 0xBF}),
                          clientFrame(0x82, {0xFF, 0xFE}), clientFrame(0x81, {})}) {
        reader.feed(f.data(), f.size());
        // Each feed holds exactly one whole frame, so each must yield one, the empty text frame
        // included.
        EXPECT_TRUE(reader.next());
    }
    EXPECT_EQ(reader.error(), 0);
    // The shortest forms at their edges.
    WsFrameReader edges;
    // 125 is the last length of the one-byte form and 126 the first of the 16-bit form. The
    // payload of exactly kMaxClientPayload shows that the limit itself is still allowed.
    for (const auto& f : {clientFrame(0x82, std::vector<std::uint8_t>(125)), clientFrame(0x82, std::vector<std::uint8_t>(126)),
                          clientFrame(0x82, std::vector<std::uint8_t>(WsFrameReader::kMaxClientPayload))}) {
        edges.feed(f.data(), f.size());
        EXPECT_TRUE(edges.next());
    }
    EXPECT_EQ(edges.error(), 0);
}

// A client whose every write ends mid-frame: what the frames taken used is let go as they come,
// so the reader holds about one frame however long the client goes on.
TEST(WebSocketFraming, ReaderLetsGoOfTakenFrames) {
    const auto frame = clientFrame(0x82, std::vector<std::uint8_t>(4000, 0x5A));
    // 2 header bytes, 2 of extended length, 4 of mask and 4000 of payload. The cuts and the bound
    // below build on this size.
    ASSERT_EQ(frame.size(), 4008u);
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 2000; ++i) stream.insert(stream.end(), frame.begin(), frame.end());  // 8 MB
    WsFrameReader reader;
    std::size_t at = 0, taken = 0, held = 0;
    // The first write ends at byte 2000 and the next at 6008, so a frame is left unfinished after
    // each write but the last, and the reader's buffer does not run empty in between.
    for (std::size_t cut = 2000; at < stream.size(); cut += frame.size()) {  // the tail of one and 2000 bytes of the next
        const std::size_t end = std::min(cut, stream.size());
        for (std::size_t i = at; i < end; i += 4096) {  // as the server reads it
            const std::size_t n = std::min<std::size_t>(4096, end - i);
            reader.feed(stream.data() + i, n);
            // Measured after the feed and before frames are taken, which is when the buffer is
            // fullest.
            held = std::max(held, reader.bufferedBytes());
            while (reader.next()) ++taken;
        }
        at = end;
    }
    EXPECT_EQ(reader.error(), 0);
    EXPECT_EQ(taken, 2000u);
    // Normally 2000 bytes wait from the write before and 4008 arrive, 6008 in all, under the bound
    // of 8016. If taken frames stayed in the buffer, the figure would grow towards the 8 MB of the
    // stream.
    EXPECT_LE(held, 2 * frame.size());
    // Fed on without the frames being taken: refused as too big, and the memory let go.
    WsFrameReader hoarder;
    // next is not called here, so the buffer can only grow. The loop ends at the first error, and
    // the 4096-byte steps match the reads above.
    for (std::size_t i = 0; i + 4096 <= stream.size() && !hoarder.error(); i += 4096) hoarder.feed(stream.data() + i, 4096);
    EXPECT_EQ(hoarder.error(), 1009);
    EXPECT_EQ(hoarder.bufferedBytes(), 0u);
}

TEST(WebRequest, ReaderCollectsHeadBodyAndLeftover) {
    // Content-Length covers the five digits; the two bytes after them belong to whatever follows
    // the request.
    const std::string text = "POST /api/freq HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 5\r\n\r\n12345\x81\x80";
    HttpRequestReader reader;
    // Stops three bytes before the end, so the digit 5 and the two extra bytes arrive together.
    // The request is incomplete up to there, and that last piece both completes the body and
    // overshoots it.
    for (std::size_t i = 0; i + 3 < text.size(); ++i) {
        EXPECT_EQ(reader.feed(text.substr(i, 1)), HttpRequestReader::State::incomplete) << i;
        EXPECT_FALSE(reader.nothingReceived());
    }
    EXPECT_EQ(reader.feed(text.substr(text.size() - 3)), HttpRequestReader::State::complete);
    EXPECT_EQ(reader.request().body, "12345");
    // The surplus must not end up in the body or be lost, as it can be the start of the next
    // protocol's data.
    EXPECT_EQ(reader.takeLeftover(), "\x81\x80");
    // A GET ends with its head; what follows (a WebSocket client's first frame) is kept apart.
    HttpRequestReader get;
    EXPECT_EQ(get.feed("GET /ws/audio HTTP/1.1\r\nHost: h\r\n\r\n\x89\x80"), HttpRequestReader::State::complete);
    EXPECT_EQ(get.request().path, "/ws/audio");
    EXPECT_EQ(get.request().body, "");
    EXPECT_EQ(get.takeLeftover(), "\x89\x80");
    // A POST without (or with a zero or unreadable) Content-Length has no body.
    for (const char* length : {"", "Content-Length: 0\r\n", "Content-Length: x\r\n", "Content-Length: -4\r\n"}) {
        HttpRequestReader r;
        // The final CRLF closes the head. With the empty entry, the request line is all there is
        // to it.
        EXPECT_EQ(r.feed(std::string("POST / HTTP/1.1\r\n") + length + "\r\n"), HttpRequestReader::State::complete) << length;
        EXPECT_EQ(r.request().body, "");
    }
    // A reader that was fed nothing can be told from one that holds part of a request, although
    // neither is complete.
    EXPECT_TRUE(HttpRequestReader().nothingReceived());
}

TEST(WebRequest, ReaderRefusals) {
    struct Case {
        std::string text;
        std::string failure;
    };
    // The first text has no line end at all, so the size limit applies before the head is
    // finished; the second is finished but still too long. The 4097-byte body is refused from its
    // announced length, with no body byte sent. A repeated Host or Content-Length fails even if
    // both values agree, the case differs or the method is GET.
    const std::vector<Case> cases = {
        {std::string(HttpRequestReader::kMaxHeadBytes + 1, 'a'), "431 Request Header Fields Too Large"},
        {"GET / HTTP/1.1\r\nX: " + std::string(HttpRequestReader::kMaxHeadBytes, 'a') + "\r\n\r\n", "431 Request Header Fields Too Large"},
        {"POST /api/freq HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", "413 Payload Too Large"},
        {"GET\r\n\r\n", ""},                                                               // closed without a reply
        {"GET /\xff HTTP/1.1\r\n\r\n", ""},
        // Two of the headers that frame a request: which counts would be a guess.
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nHost: evil.example\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nHOST : a\r\n\r\n", "400 Bad Request"},
        {"POST /api/freq HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n12345", "400 Bad Request"},
        {"POST /api/freq HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n12345", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", "400 Bad Request"},
    };
    for (const Case& c : cases) {
        HttpRequestReader r;
        const auto state = r.feed(c.text);
        // The trace is cut to 60 characters because the oversized heads would flood the output.
        EXPECT_EQ(state, HttpRequestReader::State::failed) << c.text.substr(0, 60);
        EXPECT_EQ(r.failure(), c.failure);
    }
}

TEST(WebRequest, HostMustNameThisServer) {
    const std::vector<std::string> none;
    // Own names are listed without a port, and an IPv6 address with its brackets, as it stands in
    // a Host header.
    const std::vector<std::string> own = {"shack-pc", "192.168.1.20", "[fe80::1]"};
    struct Case {
        const char* host;
        std::uint16_t port;
        bool local, open;  // accepted with no own names, and with them
    };
    const Case cases[] = {
        {"127.0.0.1:8080", 8080, true, true},
        {"localhost:8080", 8080, true, true},
        {"LocalHost:8080", 8080, true, true},
        {"[::1]:8080", 8080, true, true},
        {" 127.0.0.1:8080\t", 8080, true, true},
        {"127.0.0.1", 80, true, true},        // a browser leaves the default port out
        {"127.0.0.1:80", 80, true, true},
        {"127.0.0.1", 8080, false, false},
        {"127.0.0.1:8081", 8080, false, false},
        {"127.0.0.1:", 8080, false, false},
        {"127.0.0.1:8080:8080", 8080, false, false},
        {"127.0.0.1:+8080", 8080, false, false},
        {"127.0.0.1:99999999", 8080, false, false},
        {"evil.example:8080", 8080, false, false},
        {"localhost.evil.example:8080", 8080, false, false},
        {"127.0.0.1.nip.io:8080", 8080, false, false},
        {"[::1]", 8080, false, false},
        {"[::1", 8080, false, false},
        {"[::1]x:8080", 8080, false, false},
        {"", 8080, false, false},
        {"shack-pc:8080", 8080, false, true},
        {"SHACK-PC:8080", 8080, false, true},
        {"192.168.1.20:8080", 8080, false, true},
        {"192.168.1.20:8081", 8080, false, false},
        {"[fe80::1]:8080", 8080, false, true},
        {"192.168.1.2:8080", 8080, false, false},
    };
    for (const Case& c : cases) {
        // The same host is tried against both lists: loopback names pass with either, while the
        // machine's own names pass only when they are listed.
        EXPECT_EQ(hostNamesThisServer(c.host, c.port, none), c.local) << c.host;
        EXPECT_EQ(hostNamesThisServer(c.host, c.port, own), c.open) << c.host;
    }
}

TEST(WebSpectrum, Parameters) {
    struct Case {
        std::int64_t width, avg, fps;
        int display, overview, pause;
        float weight;
    };
    // The display width is held to 256 to 8192. The overview follows the requested width up to
    // 1024 and falls back to 512 for zero or less. The pause is a million microseconds over the
    // frame rate, which is held to 1 to 20: 2 gives 500000 and 60 gives 50000. The weight is one
    // over the average count, so 4 gives 0.25 and zero or less counts as 1.
    const Case cases[] = {
        {100, 1, 2, 256, 100, 500000, 1.0f},   {0, 0, 0, 256, 512, 1000000, 1.0f},
        {2000, 4, 60, 2000, 1024, 50000, 0.25f}, {1000000, 1, 20, 8192, 1024, 50000, 1.0f},
        {-5, -3, -1, 256, 512, 1000000, 1.0f},
    };
    for (const auto& c : cases) {
        const auto p = spectrumParameters(c.width, c.avg, c.fps);
        EXPECT_EQ(p.displayWidth, c.display) << c.width;
        EXPECT_EQ(p.overviewWidth, c.overview) << c.width;
        EXPECT_EQ(p.cyclePauseMicros, c.pause) << c.fps;
        EXPECT_EQ(p.averagingWeight, c.weight) << c.avg;
    }
    EXPECT_EQ(spectrumFormatFrom("uint4"), SpectrumFormat::u4);
    EXPECT_EQ(spectrumFormatFrom("u8"), SpectrumFormat::u8);
    EXPECT_EQ(spectrumFormatFrom("f32"), SpectrumFormat::raw);
}

TEST(WebSpectrum, LevelBytesSurviveOddInput) {
    const std::vector<float> levels{-100.0f, -50.0f, 0.0f, 10.0f, NAN, INFINITY, -INFINITY};
    // With reference 0 and 10 dB per division the bytes span -100 to 0 dB: -50 lands on 127.5 and
    // is cut to 127, and 10 is held at 255. Values that are not finite give 0, even positive
    // infinity.
    EXPECT_EQ(levelBytes(levels, 0, 10), (std::vector<std::uint8_t>{0, 127, 255, 255, 0, 0, 0}));
    // A scale of zero leaves no range to divide by, so the result is zeros of the same length.
    EXPECT_EQ(levelBytes(levels, 0, 0), std::vector<std::uint8_t>(levels.size(), 0));
}

// Both run flags are set and the cut-offs have opposite signs, so the layout test can tell these
// fields from zero-filled bytes. The sample rate is left at its default; the overview test sets
// its own.
SpectrumHeader testHeader() {
    SpectrumHeader h;
    h.centerFrequency = 1e8;
    h.span = 2e6;
    h.refLevel = 0;
    h.scalePerDiv = 10;
    h.demodFrequency = 1.001e8;
    h.mode = "WFM";
    h.isRunning = true;
    h.isPaused = true;
    h.demodLoCut = -100000;
    h.demodHiCut = 100000;
    return h;
}

// dB levels that give the wanted level bytes with reference 0 and 10 dB per division.
std::vector<float> levelsFor(const std::vector<int>& bytes) {
    std::vector<float> out;
    // The added 0.5 aims at the middle of a byte's step, so float rounding cannot tip the level
    // into a neighbour. Byte 100 becomes about -60.59 dB, which converts back to 100.5 and is cut
    // to 100.
    for (int b : bytes) out.push_back(static_cast<float>(-100.0 + (b + 0.5) / 255.0 * 100.0));
    return out;
}

TEST(WebSpectrum, HeaderLayout) {
    SpectrumFrameEncoder enc(SpectrumFormat::raw);
    const auto f = enc.encode(testHeader(), {-1.5f, -2.5f});
    // A 57-byte header, then two floats of 4 bytes. An assertion, because the reads below go by
    // fixed offsets.
    ASSERT_EQ(f.size(), 57u + 8u);
    double d;
    float x;
    std::uint32_t p;
    EXPECT_EQ(f[0], 1);
    // Fields are packed without padding for alignment, so a double starts at offset 1 and has to
    // be copied out instead of read through a cast pointer.
    std::memcpy(&d, &f[1], 8);
    EXPECT_EQ(d, 1e8);
    std::memcpy(&d, &f[9], 8);
    EXPECT_EQ(d, 2e6);
    std::memcpy(&x, &f[21], 4);
    EXPECT_EQ(x, 10.0f);
    std::memcpy(&p, &f[25], 4);
    // The number of points, which lets a client know how much data follows the header.
    EXPECT_EQ(p, 2u);
    std::memcpy(&d, &f[29], 8);
    EXPECT_EQ(d, 1.001e8);
    // The length 4 is given so that the zero byte after the name is compared too; a plain literal
    // would stop before it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[37]), 4), std::string("WFM\0", 4));
    // One byte carries both flags, and 3 means that running and paused are both set.
    EXPECT_EQ(f[45], 3);
    std::memcpy(&x, &f[53], 4);
    EXPECT_EQ(x, 100000.0f);
    std::memcpy(&x, &f[61], 4);
    EXPECT_EQ(x, -2.5f);
}

TEST(WebSpectrum, FourBitDifferencesReconstructAndFallBack) {
    // The encoder remembers the levels its client has by now, so each frame below depends on the
    // ones before it and the calls cannot be reordered.
    SpectrumFrameEncoder enc(SpectrumFormat::u4);
    const auto h = testHeader();
    auto first = enc.encode(h, levelsFor({100, 100, 100, 100, 100}));
    EXPECT_EQ(first[0], 2);
    // Small steps, one clipped jump (+20) and an odd count.
    auto second = enc.encode(h, levelsFor({103, 96, 120, 100, 107}));
    ASSERT_EQ(second[0], 3);
    // Five points at four bits each take three bytes, the last one half used.
    ASSERT_EQ(second.size(), 57u + 3u);
    // The first point of a pair goes into the low four bits. Differences are in two's complement,
    // so -4 is 0xC.
    EXPECT_EQ(second[57], 0x3 | (0xC << 4));  // +3, -4
    EXPECT_EQ(second[58], 0x7 | (0x0 << 4));  // +7 (clipped from +20), 0
    EXPECT_EQ(second[59], 0x7);               // +7, and nothing in the high bits
    // The clip carries over: the next frame at the same level sends the rest.
    auto third = enc.encode(h, levelsFor({103, 96, 120, 100, 107}));
    ASSERT_EQ(third[0], 3);
    // The client stands at 107 after the clipped step, not at 120, so 13 are still missing and the
    // step is clipped to 7 again. That brings it to 114. Differences taken from the true previous
    // level would be 0 here, and the client would stay wrong.
    EXPECT_EQ(third[58] & 0x0F, 7);
    // More than a third of the points jump: a full frame.
    auto fourth = enc.encode(h, levelsFor({200, 200, 120, 100, 107}));
    // The first two points jump by 97 and 104, two of five and so over a third. The second frame
    // had one clipped point in five and stayed a difference frame.
    EXPECT_EQ(fourth[0], 2);
    // A change of width: a full frame.
    EXPECT_EQ(enc.encode(h, levelsFor({1, 2, 3}))[0], 2);
}

TEST(WebSpectrum, Overview) {
    SpectrumHeader h = testHeader();
    h.sampleRate = 2.4e6;
    // The overview scales to its own lowest and highest finite level instead of the reference
    // level, so the NaN must stay out of both.
    const auto f = overviewFrame(h, {-100.0f, -50.0f, NAN, -75.0f});
    ASSERT_EQ(f.size(), 57u + 4u);
    EXPECT_EQ(f[0], 4);
    double rate;
    float lo, hi;
    // The same offsets as in a spectrum frame hold other things here: the sample rate in place of
    // the span, then the lowest and highest level. A client has to look at the type byte first.
    std::memcpy(&rate, &f[9], 8);
    std::memcpy(&lo, &f[17], 4);
    std::memcpy(&hi, &f[21], 4);
    EXPECT_EQ(rate, 2.4e6);
    EXPECT_EQ(lo, -100.0f);
    EXPECT_EQ(hi, -50.0f);
    // From -100 to -50 dB, the level -75 is halfway: 127.5, cut to 127. The NaN becomes 0.
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 57, f.end()), (std::vector<std::uint8_t>{0, 255, 0, 127}));
    const auto flat = overviewFrame(h, {-80.0f, -80.0f});
    // Equal levels make the range zero, and the result must be 0 instead of the outcome of a
    // division by zero.
    EXPECT_EQ(flat[57], 0);
}

TEST(WebAudio, FormatTable) {
    struct Case {
        const char* param;
        AudioFormat format;
        const char* label;
        int bits;
        std::uint8_t type;
    };
    // The bits per sample follow from the rate in the name at 8000 samples a second: 32 kbit/s is
    // 4 bits and 24 is 3. A g726 name with an unknown rate falls back to 32, while a name in
    // another case is not recognised and gives raw. The G.726 rates share one frame type, so a
    // client learns the rate from the label.
    const Case cases[] = {
        {"ulaw", AudioFormat::ulaw, "\xC2\xB5-law", 0, 0x11},  {"mulaw", AudioFormat::ulaw, "\xC2\xB5-law", 0, 0x11},
        {"g726", AudioFormat::g726, "G726-32", 4, 0x12},       {"g726-24", AudioFormat::g726, "G726-24", 3, 0x12},
        {"g726-40", AudioFormat::g726, "G726-40", 5, 0x12},    {"g726-16", AudioFormat::g726, "G726-16", 2, 0x12},
        {"g726-8", AudioFormat::g726, "G726-32", 4, 0x12},     {"G726-40", AudioFormat::raw, "raw", 0, 0x10},
        {"f32", AudioFormat::raw, "raw", 0, 0x10},
    };
    for (const auto& c : cases) {
        const auto a = audioFormatFrom(c.param);
        EXPECT_EQ(a.format, c.format) << c.param;
        EXPECT_EQ(a.label, c.label) << c.param;
        EXPECT_EQ(a.bitsPerSample, c.bits) << c.param;
        EXPECT_EQ(a.frameType, c.type) << c.param;
    }
    EXPECT_EQ(audioAnnouncement(8000, "G726-32"), R"({"sampleRate":8000.0,"format":"G726-32"})");
    // An ordinary literal, because a raw one would keep the two escaped bytes of the micro sign as
    // backslash text.
    EXPECT_EQ(audioAnnouncement(11025.5, "\xC2\xB5-law"), "{\"sampleRate\":11025.5,\"format\":\"\xC2\xB5-law\"}");
}

TEST(WebAudio, MuLawAndG726Scaling) {
    const float in[] = {0.0f, 1.0f, -1.0f, 2.0f, NAN, -INFINITY, INFINITY};
    std::uint8_t out[7];
    MuLaw::encode(in, 7, out);
    // Mu-law bytes are stored inverted, so silence is 0xFF and full scale is 0x80 for plus and
    // 0x00 for minus. Input beyond full scale, infinities included, is clipped, and NaN is coded
    // as silence.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 7), (std::vector<std::uint8_t>{0xFF, 0x80, 0x00, 0x80, 0xFF, 0x00, 0x80}));
    // Full scale maps to 16384, half the 16-bit range. The fraction is cut towards zero, so
    // -16383.8 gives -16383, and 3.0 would be 49152 and is held at 32767.
    EXPECT_EQ(g726Sample(1.0f), 16384);
    EXPECT_EQ(g726Sample(-0.99999f), -16383);
    EXPECT_EQ(g726Sample(3.0f), 32767);
    EXPECT_EQ(g726Sample(-INFINITY), -32768);
    EXPECT_EQ(g726Sample(NAN), 0);
}

}  // namespace
}  // namespace bm
