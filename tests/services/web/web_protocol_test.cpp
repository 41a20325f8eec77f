#include "services/web/web_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace bm {
namespace {

TEST(WebRequest, RequestLineQueryAndHeaders) {
    const auto r = parseRequestHead(
        "GET /ws/spectrum?width=&fps=x&avg=+4&a=b=c&&novalue&=v HTTP/1.1\r\nHOST : 127.0.0.1:80 \r\n"
        "Upgrade:\tWebSocket\r\nno colon line\r\nupgrade: websocket");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->path, "/ws/spectrum");
    EXPECT_EQ(r->query.count("width"), 0u);  // empty value: ignored
    EXPECT_EQ(r->query.at("a"), "b=c");
    EXPECT_EQ(r->query.count("novalue"), 0u);
    EXPECT_EQ(r->header("host"), "127.0.0.1:80");
    EXPECT_EQ(r->header("upgrade"), "websocket");  // the later one wins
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
    EXPECT_TRUE(parseRequestHead("GET /\xc2\xb5 HTTP/1.1"));
}

TEST(WebFields, NumberReader) {
    struct Case {
        const char* body;
        std::optional<double> value;
    };
    const Case cases[] = {
        {R"({"frequency":7100000})", 7100000.0},
        {R"({"frequency": -2.5e3 })", -2500.0},
        {R"({"frequency":7100000,"x":1})", std::nullopt},
        {R"({"frequency":"7100000"})", std::nullopt},
        {"{\"frequency\":7100000\n}", std::nullopt},
        {R"({"frequency":inf})", std::nullopt},
        {R"({"frequency":-infinity})", std::nullopt},
        {R"({"frequency":nan})", std::nullopt},
        {R"({"frequency":1e400})", std::nullopt},
        {R"({"frequency":0x10})", std::nullopt},
        {R"({"frequency":})", std::nullopt},
        {R"({"frequency")", std::nullopt},
        {R"({"Frequency":5})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(parseJSONDouble(c.body, "frequency"), c.value);
    }
    EXPECT_EQ(parseJSONString(R"({"mode":"usb"})", "mode"), "usb");
    EXPECT_EQ(parseJSONString(R"({"mode":""})", "mode"), std::nullopt);
    EXPECT_TRUE(isJSONObject(R"({"a":1})"));
    EXPECT_FALSE(isJSONObject("[1]"));
    EXPECT_FALSE(isJSONObject("frequency=5"));
}

TEST(WebFields, OriginAndContentType) {
    auto req = [](const char* head) { return *parseRequestHead(head); };
    EXPECT_TRUE(originMatchesHost(req("POST / HTTP/1.1\r\nHost: 127.0.0.1:8080")));
    EXPECT_TRUE(originMatchesHost(req("POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080")));
    EXPECT_FALSE(originMatchesHost(req("POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://evil.example")));
    EXPECT_FALSE(originMatchesHost(req("POST / HTTP/1.1\r\nOrigin: http://127.0.0.1:8080")));
    EXPECT_FALSE(originMatchesHost(req("POST / HTTP/1.1\r\nHost: a\r\nOrigin: null")));
    EXPECT_TRUE(isJSONContentType("application/json"));
    EXPECT_TRUE(isJSONContentType("Application/JSON; charset=utf-8"));
    EXPECT_FALSE(isJSONContentType("text/plain"));
    EXPECT_FALSE(isJSONContentType("application/x-www-form-urlencoded"));
    EXPECT_FALSE(isJSONContentType(""));
}

TEST(WebReply, NoWildcardCors) {
    const std::string r = httpReply("200 OK", "application/json", "{\"ok\":true}");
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
    v.refLevel = -10.1f;
    v.scalePerDiv = 10;
    v.mode = "USB";
    v.isRunning = true;
    v.source = std::string(sourceCaseName(SourceType::plutoSDR));
    v.audioSampleRate = 8000;
    EXPECT_EQ(statusJSON(v),
              R"({"centerFrequency":10000000.0,"demodFrequency":10000000.5,"span":2000000.0,"sampleRate":2000000.0,)"
              R"("fftSize":4096,"refLevel":-10.1,"scalePerDiv":10.0,"mode":"USB","isRunning":true,)"
              R"("source":"plutoSDR","audioSampleRate":8000.0})");
    EXPECT_EQ(sourceCaseName(SourceType::tesmer4CHInterleaved), "tesmer4CHInterleaved");
    EXPECT_EQ(sourceCaseName(SourceType::vrtReceiver), "vrtReceiver");
}

TEST(WebSocketFraming, HandshakeVectorOfRfc6455) {
    EXPECT_EQ(wsAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(wsHandshakeReply("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocketFraming, LengthForms) {
    using B = std::vector<std::uint8_t>;
    EXPECT_EQ(wsFrameHeader(2, 125), (B{0x82, 125}));
    EXPECT_EQ(wsFrameHeader(2, 126), (B{0x82, 126, 0x00, 0x7E}));
    EXPECT_EQ(wsFrameHeader(1, 65535), (B{0x81, 126, 0xFF, 0xFF}));
    EXPECT_EQ(wsFrameHeader(2, 65536), (B{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
}

TEST(WebSocketFraming, BrowserInputWalk) {
    // A masked ping with 4 payload bytes, then a masked close with a status.
    const std::uint8_t frames[] = {0x89, 0x84, 1, 2, 3, 4, 9, 9, 9, 9, 0x88, 0x82, 1, 2, 3, 4, 0x03, 0xE8};
    const BrowserInput in = scanBrowserFrames(frames, sizeof frames);
    EXPECT_EQ(in.pings, 1);
    EXPECT_TRUE(in.closeSeen);
    // A length code of 127 skips the eight length bytes; a lone byte is nothing.
    const std::uint8_t big[] = {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(scanBrowserFrames(big, sizeof big).closeSeen);
    EXPECT_EQ(scanBrowserFrames(big, 1).pings, 0);
}

TEST(WebSpectrum, Parameters) {
    struct Case {
        std::int64_t width, avg, fps;
        int display, overview, pause;
        float weight;
    };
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
    EXPECT_EQ(levelBytes(levels, 0, 10), (std::vector<std::uint8_t>{0, 127, 255, 255, 0, 0, 0}));
    EXPECT_EQ(levelBytes(levels, 0, 0), std::vector<std::uint8_t>(levels.size(), 0));
}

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
    for (int b : bytes) out.push_back(static_cast<float>(-100.0 + (b + 0.5) / 255.0 * 100.0));
    return out;
}

TEST(WebSpectrum, HeaderLayout) {
    SpectrumFrameEncoder enc(SpectrumFormat::raw);
    const auto f = enc.encode(testHeader(), {-1.5f, -2.5f});
    ASSERT_EQ(f.size(), 57u + 8u);
    double d;
    float x;
    std::uint32_t p;
    EXPECT_EQ(f[0], 1);
    std::memcpy(&d, &f[1], 8);
    EXPECT_EQ(d, 1e8);
    std::memcpy(&d, &f[9], 8);
    EXPECT_EQ(d, 2e6);
    std::memcpy(&x, &f[21], 4);
    EXPECT_EQ(x, 10.0f);
    std::memcpy(&p, &f[25], 4);
    EXPECT_EQ(p, 2u);
    std::memcpy(&d, &f[29], 8);
    EXPECT_EQ(d, 1.001e8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[37]), 4), std::string("WFM\0", 4));
    EXPECT_EQ(f[45], 3);
    std::memcpy(&x, &f[53], 4);
    EXPECT_EQ(x, 100000.0f);
    std::memcpy(&x, &f[61], 4);
    EXPECT_EQ(x, -2.5f);
}

TEST(WebSpectrum, FourBitDifferencesReconstructAndFallBack) {
    SpectrumFrameEncoder enc(SpectrumFormat::u4);
    const auto h = testHeader();
    auto first = enc.encode(h, levelsFor({100, 100, 100, 100, 100}));
    EXPECT_EQ(first[0], 2);
    // Small steps, one clipped jump (+20) and an odd count.
    auto second = enc.encode(h, levelsFor({103, 96, 120, 100, 107}));
    ASSERT_EQ(second[0], 3);
    ASSERT_EQ(second.size(), 57u + 3u);
    EXPECT_EQ(second[57], 0x3 | (0xC << 4));  // +3, -4
    EXPECT_EQ(second[58], 0x7 | (0x0 << 4));  // +7 (clipped from +20), 0
    EXPECT_EQ(second[59], 0x7);               // +7, and nothing in the high bits
    // The clip carries over: the next frame at the same level sends the rest.
    auto third = enc.encode(h, levelsFor({103, 96, 120, 100, 107}));
    ASSERT_EQ(third[0], 3);
    EXPECT_EQ(third[58] & 0x0F, 7);
    // More than a third of the points jump: a full frame.
    auto fourth = enc.encode(h, levelsFor({200, 200, 120, 100, 107}));
    EXPECT_EQ(fourth[0], 2);
    // A change of width: a full frame.
    EXPECT_EQ(enc.encode(h, levelsFor({1, 2, 3}))[0], 2);
}

TEST(WebSpectrum, Overview) {
    SpectrumHeader h = testHeader();
    h.sampleRate = 2.4e6;
    const auto f = overviewFrame(h, {-100.0f, -50.0f, NAN, -75.0f});
    ASSERT_EQ(f.size(), 57u + 4u);
    EXPECT_EQ(f[0], 4);
    double rate;
    float lo, hi;
    std::memcpy(&rate, &f[9], 8);
    std::memcpy(&lo, &f[17], 4);
    std::memcpy(&hi, &f[21], 4);
    EXPECT_EQ(rate, 2.4e6);
    EXPECT_EQ(lo, -100.0f);
    EXPECT_EQ(hi, -50.0f);
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 57, f.end()), (std::vector<std::uint8_t>{0, 255, 0, 127}));
    const auto flat = overviewFrame(h, {-80.0f, -80.0f});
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
    EXPECT_EQ(audioAnnouncement(11025.5, "\xC2\xB5-law"), "{\"sampleRate\":11025.5,\"format\":\"\xC2\xB5-law\"}");
}

TEST(WebAudio, MuLawAndG726Scaling) {
    const float in[] = {0.0f, 1.0f, -1.0f, 2.0f, NAN, -INFINITY, INFINITY};
    std::uint8_t out[7];
    MuLaw::encode(in, 7, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 7), (std::vector<std::uint8_t>{0xFF, 0x80, 0x00, 0x80, 0xFF, 0x00, 0x80}));
    EXPECT_EQ(g726Sample(1.0f), 16384);
    EXPECT_EQ(g726Sample(-0.99999f), -16383);
    EXPECT_EQ(g726Sample(3.0f), 32767);
    EXPECT_EQ(g726Sample(-INFINITY), -32768);
    EXPECT_EQ(g726Sample(NAN), 0);
}

}  // namespace
}  // namespace bm
