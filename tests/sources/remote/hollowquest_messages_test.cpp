// The client's message handling, fed directly (no socket): framing, each message kind, and
// hostile or malformed input.
#include <gtest/gtest.h>

#include <chrono>

#include <cmath>

#include "sources/remote/g711.h"
#include "sources/devices/remote_receiver_codes.h"
#include "sources/remote/hollowquest_client.h"
#include "sources/remote/hollowquest_protocol.h"
#include "sources/remote/test_sinks.h"

namespace bm {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes audioBody(std::uint8_t mode, const Bytes& payload, std::int16_t smeter = -735) {
    Bytes b;
    hlwq::put16(b, static_cast<std::uint16_t>(smeter));
    b.push_back(mode);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST(HollowquestFraming, HeaderCarriesLengthAndType) {
    const auto m = hlwq::control(2, 0x0020, Bytes{0x00});
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0], 5);
    EXPECT_EQ(m[1], 2 << 5);
    const auto h = hlwq::parseHeader(m[0], m[1]);
    EXPECT_EQ(h.length, 5u);
    EXPECT_EQ(h.type, 2);
    EXPECT_EQ(hlwq::parseHeader(0x00, 0x80).length, 8194u);  // length 0: 8192-byte body
    EXPECT_EQ(hlwq::message(5, Bytes(8192, 1)).size(), 8194u);
    EXPECT_TRUE(hlwq::message(5, Bytes(8190, 1)).empty());  // not expressible in 13 bits
}

TEST(HollowquestClientMessages, SpanRangeIsClampedToItsLimits) {
    struct Case {
        std::uint32_t lo, hi, wantLo, wantHi;
    } cases[] = {{500, 20'000'000, 1000, 10'000'000}, {1000, 9'999'999, 1000, 9'999'999}, {5000, 200'000, 5000, 200'000}};
    for (const auto& c : cases) {
        HollowquestClient client;
        Bytes body;
        hlwq::put16(body, hlwq::itemSpanRange);
        hlwq::put32(body, c.lo);
        hlwq::put32(body, c.hi);
        client.dispatchMessage(0, body);
        EXPECT_EQ(client.rxSpanMin(), c.wantLo);
        EXPECT_EQ(client.rxSpanMax(), c.wantHi);
    }
}

TEST(HollowquestClientMessages, TextsStopAtTheFirstNulOrTheBodyEnd) {
    HollowquestClient client;
    client.dispatchMessage(1, Bytes{0x01, 0x00, 'R', 'X', 0, 'z'});
    EXPECT_EQ(client.deviceName(), "RX");
    client.dispatchMessage(0, Bytes{0x02, 0x00, 'S', 'N', '1'});  // no terminator: up to the end
    EXPECT_EQ(client.serialNumber(), "SN1");
}

TEST(HollowquestClientMessages, SilenceAndAudioAreResampledToTheRingRate) {
    struct Case {
        std::uint8_t mode;
        Bytes payload;
        std::int64_t samples8k;
    } cases[] = {
        {HLWQ_COMP_MODE_G711, Bytes{0x40, 0x01}, 320},         // 2-byte payload: a silence count
        {HLWQ_COMP_MODE_G711, Bytes(160, 0xFF), 160},
        {HLWQ_COMP_MODE_RAW, Bytes(80, 0x10), 80},
        {HLWQ_COMP_MODE_G726_16, Bytes(100, 0x5A), 400},
        {HLWQ_COMP_MODE_G726_40, Bytes(5, 0x5A), 8},
        {HLWQ_COMP_MODE_G726_24, Bytes(3, 0x5A), 8},
        {HLWQ_COMP_MODE_NOAUDIO, Bytes(50, 1), 0},
        {9, Bytes(50, 1), 0},
    };
    for (const auto& c : cases) {
        HollowquestClient client;
        bmtest::CollectingSink sink;
        client.setAudioSink(&sink);
        client.dispatchMessage(4, audioBody(c.mode, c.payload));
        EXPECT_NEAR(static_cast<double>(sink.total()), 6.0 * static_cast<double>(c.samples8k), 1.0) << int(c.mode);
        EXPECT_EQ(client.audioPacketsReceived(), 1);
        EXPECT_FLOAT_EQ(client.sMeterDB(), -73.5f);
        EXPECT_EQ(client.audioSamplesDropped(), 0);
    }
}

TEST(HollowquestClientMessages, ToneComesOutAtTheRightPitch) {
    // 8 kS/s mu-law 1 kHz tone in, 48 kHz out: 48 samples per period.
    HollowquestClient client;
    bmtest::CollectingSink sink;
    client.setAudioSink(&sink);
    const double pi = std::acos(-1.0);
    for (int packet = 0; packet < 10; ++packet) {
        Bytes payload;
        for (int i = 0; i < 160; ++i) {
            const double v = 0.5 * std::sin(2 * pi * 1000.0 * (packet * 160 + i) / 8000.0);
            // mu-law by lookup: the nearest code among all 256
            std::uint8_t best = 0;
            double bestErr = 1e9;
            for (int b = 0; b < 256; ++b) {
                const double e = std::abs(G711::ulawDecode(static_cast<std::uint8_t>(b)) / 32768.0 - v);
                if (e < bestErr) bestErr = e, best = static_cast<std::uint8_t>(b);
            }
            payload.push_back(best);
        }
        client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G711, payload));
    }
    const auto out = sink.samples();
    ASSERT_GT(out.size(), 9000u);
    int crossings = 0;
    for (std::size_t i = 1000; i < 9000; ++i) crossings += (out[i - 1] < 0.0f) != (out[i] < 0.0f);
    EXPECT_NEAR(crossings, 2 * 8000 / 48, 2);  // 1 kHz at 48 kHz: a crossing every 24 samples
}

TEST(HollowquestClientMessages, HugeAudioNeverOverrunsTheRing) {
    // A server-chosen silence count and the largest G.726 message are far bigger than the
    // 9600-sample ring: only what fits is written, the rest is counted as dropped.
    HollowquestClient client;
    bmtest::FullingRing ring(9600);
    client.setAudioSink(&ring);
    client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G711, Bytes{0xFF, 0xFF}));  // 65,535 silent samples
    EXPECT_EQ(ring.fill(), 9600);
    EXPECT_NEAR(static_cast<double>(client.audioSamplesDropped()), 6.0 * 65535 - 9600, 2.0);

    ring.empty();
    const auto before = client.audioSamplesDropped();
    client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G726_16, Bytes(8189, 0x3C)));
    EXPECT_EQ(ring.fill(), 7200);  // audio stops at three quarters of the ring
    EXPECT_NEAR(static_cast<double>(client.audioSamplesDropped() - before), 6.0 * 8189 * 4 - 7200, 2.0);
}

TEST(HollowquestClientMessages, SilenceFindsRoomInARingThatPlaysSlowerThanAudioArrives) {
    // Nothing drains the ring, as with an output slower than the server: audio stops at three
    // quarters, so a 40 ms silence message after it (or in place of more audio) still adds all
    // 1920 samples, and a flood of silence stops at the ring's end.
    HollowquestClient client;
    bmtest::FullingRing ring(9600);
    client.setAudioSink(&ring);
    for (int i = 0; i < 40; ++i) client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G711, Bytes(160, 0x80)));
    EXPECT_NEAR(static_cast<double>(ring.fill()), 7200, 6);  // the interpolator's delay holds a few back
    const auto droppedAudio = client.audioSamplesDropped();
    EXPECT_NEAR(static_cast<double>(droppedAudio + ring.fill()), 40 * 960, 6);
    const auto beforeSilence = ring.fill();
    client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G711, Bytes{0x40, 0x01}));
    EXPECT_EQ(ring.fill() - beforeSilence, 1920);
    EXPECT_EQ(client.audioSamplesDropped(), droppedAudio);
    client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G711, Bytes(160, 0x80)));
    EXPECT_EQ(ring.fill() - beforeSilence, 1920) << "audio over three quarters is dropped";
    for (int i = 0; i < 3; ++i) client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G711, Bytes{0x40, 0x01}));
    EXPECT_EQ(ring.fill(), 9600);
}

// The server's clock and the sound card's drift apart; the sink's rate lock says by how much,
// and the 8 kS/s audio is resampled that much denser or sparser instead of being cut at the ring.
TEST(HollowquestClientMessages, TheSinksRateCorrectionSteersTheResampling) {
    struct SteeredSink : bmtest::CollectingSink {
        double correction = 0;
        double rateCorrection() const override { return correction; }
    };
    for (const double correction : {0.0, 1e-3, -1e-3}) {
        SCOPED_TRACE(correction);
        HollowquestClient client;
        SteeredSink sink;
        sink.correction = correction;
        client.setAudioSink(&sink);
        for (int packet = 0; packet < 500; ++packet)
            client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G711, Bytes(160, 0x80)));
        const double nominal = 6.0 * 160 * 500;
        EXPECT_NEAR(static_cast<double>(sink.total()), nominal / (1.0 + correction), 8.0);
        EXPECT_EQ(client.audioSamplesDropped(), 0);
    }
}

TEST(HollowquestClientMessages, FloodOfSilenceIsBoundedByTheTimeThatPassed) {
    // 7-byte messages each asking for a second of silence: only about as much silence as real
    // time allows (plus one second of slack) is resampled; the rest is counted as dropped.
    HollowquestClient client;
    const auto begin = std::chrono::steady_clock::now();
    constexpr int kMessages = 2000;
    for (int i = 0; i < kMessages; ++i) client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G711, Bytes{0x40, 0x1F}));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double allowed = 6.0 * 8000.0 * (1.0 + seconds) + 6.0 * 512;
    EXPECT_LE(static_cast<double>(client.audioSamplesWritten()), allowed) << seconds << " s";
    EXPECT_GE(client.audioSamplesWritten(), 6 * 8000 - 6);  // the first second is written
    EXPECT_NEAR(static_cast<double>(client.audioSamplesWritten() + client.audioSamplesDropped()),
                6.0 * 8000 * kMessages, 6.0 * kMessages);
    EXPECT_EQ(client.audioPacketsReceived(), kMessages);
}

TEST(HollowquestClientMessages, ModeChangeResetsTheDecoder) {
    Bytes payload(64);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // between: 0 detour through another mode, 1 explicit reset, 2 nothing
    auto run = [&](int between) {
        HollowquestClient client;
        bmtest::CollectingSink sink;
        client.setAudioSink(&sink);
        client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G726_32, payload));
        if (between == 0) client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G711, Bytes{0x00, 0x00}));
        if (between == 1) client.setAudioCompression(HLWQ_COMP_MODE_G726_32);
        client.dispatchMessage(4, audioBody(HLWQ_COMP_MODE_G726_32, payload));
        EXPECT_EQ(client.currentAudioCompression(), HLWQ_COMP_MODE_G726_32);
        return sink.samples();
    };
    const auto detour = run(0);
    EXPECT_EQ(detour, run(1));
    EXPECT_NE(detour, run(2));
}

TEST(HollowquestClientMessages, SpectrumLinesDecodeAndHandOff) {
    HollowquestClient client;
    client.setSpectrumSettings(100000, 8, 0, -160, 1, 20);
    EXPECT_FALSE(client.getLatestSpectrum());

    client.dispatchMessage(5, Bytes{1, 255, 0, 51});  // short line: the rest is minDB
    auto line = client.getLatestSpectrum();
    ASSERT_TRUE(line);
    ASSERT_EQ(line->size(), 8u);
    EXPECT_FLOAT_EQ((*line)[0], 0.0f);
    EXPECT_FLOAT_EQ((*line)[1], -160.0f);
    EXPECT_FLOAT_EQ((*line)[2], -128.0f);
    for (std::size_t i = 3; i < 8; ++i) EXPECT_FLOAT_EQ((*line)[i], -160.0f);
    EXPECT_FALSE(client.getLatestSpectrum());  // once per line

    client.dispatchMessage(5, Bytes{2, 0x21, 0x00});  // +7, +15, then code 0 (-1) twice
    line = client.getLatestSpectrum();
    ASSERT_TRUE(line);
    const float step = 160.0f / 255.0f;
    EXPECT_NEAR((*line)[0], -160.0f + 7 * step, 1e-3);
    EXPECT_NEAR((*line)[1], -160.0f + 22 * step, 1e-3);
    EXPECT_NEAR((*line)[2], -160.0f + 21 * step, 1e-3);
    EXPECT_NEAR((*line)[3], -160.0f + 20 * step, 1e-3);
    EXPECT_FLOAT_EQ((*line)[4], -160.0f);

    client.dispatchMessage(5, Bytes{2, 0x00});  // accumulator clamps at 0
    EXPECT_FLOAT_EQ((*client.getLatestSpectrum())[0], -160.0f);

    client.dispatchMessage(5, Bytes{7, 1, 2, 3});  // unknown format: still flips and counts
    EXPECT_TRUE(client.getLatestSpectrum());
    EXPECT_EQ(client.spectrumPacketsReceived(), 4);
}

TEST(HollowquestClientMessages, HostileMessagesAreRefused) {
    HollowquestClient client;
    client.setSpectrumSettings(100000, 16, 0, -160, 1, 20);
    const std::uint64_t minBefore = client.minFrequency(), maxBefore = client.maxFrequency();
    struct Case {
        int type;
        Bytes body;
    } cases[] = {
        {2, Bytes{0x20, 0x00, 0x00, 200, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},  // 200 ranges claimed, 1 present
        {2, Bytes{0x20, 0x00, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},    // zero ranges
        {2, Bytes{0x21, 0x00, 0x00, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},    // wrong item
        {2, Bytes{0x20, 0x00, 0x00, 1, 1, 2, 3}},                          // truncated
        {0, Bytes{0x0E, 0x00, 0x01, 0x02}},                                // truncated challenge
        {0, Bytes{0x04, 0x04, 0x01, 0x02, 0x03}},                          // truncated span range
        {0, Bytes{0x01}},                                                  // no item code
        {4, Bytes{0x01, 0x02}},                                            // audio without mode
        {5, Bytes{}},                                                      // spectrum without format
    };
    for (const auto& c : cases) client.dispatchMessage(c.type, c.body);
    EXPECT_EQ(client.minFrequency(), minBefore);
    EXPECT_EQ(client.maxFrequency(), maxBefore);
    EXPECT_EQ(client.rxSpanMin(), 1000u);
    EXPECT_FALSE(client.securityVerified());
    EXPECT_EQ(client.audioPacketsReceived(), 0);
    EXPECT_EQ(client.spectrumPacketsReceived(), 0);
    EXPECT_EQ(client.malformedMessages(), 9);

    Bytes good{0x20, 0x00, 0x00, 1};
    hlwq::put40(good, 100000);
    hlwq::put40(good, 60'000'000);
    client.dispatchMessage(2, good);
    EXPECT_EQ(client.minFrequency(), 100000u);
    EXPECT_EQ(client.maxFrequency(), 60'000'000u);
}

TEST(HollowquestClientMessages, StreamParserKeepsPartialMessages) {
    HollowquestClient client;
    client.setSpectrumSettings(100000, 4, 0, -160, 1, 20);
    Bytes stream;
    const auto spectrumMessage = hlwq::message(5, Bytes{1, 10, 20, 30, 40});
    const auto nak = hlwq::message(0, {});
    // A length of 1 steps over one byte: here 0x01 0x40 reads as length 1, and the 0x40 it
    // leaves behind starts a 64-byte spectrum message.
    stream.insert(stream.end(), {0x01, 0x40, 0xA0, 1});
    stream.resize(stream.size() + 61, 100);
    stream.insert(stream.end(), nak.begin(), nak.end());
    stream.insert(stream.end(), spectrumMessage.begin(), spectrumMessage.end());
    stream.insert(stream.end(), spectrumMessage.begin(), spectrumMessage.begin() + 4);  // truncated
    const std::size_t used = client.consumeStream(stream);
    EXPECT_EQ(used, stream.size() - 4);
    EXPECT_EQ(client.spectrumPacketsReceived(), 2);

    // A header announcing 8194 bytes with fewer present waits for the rest.
    Bytes big{0x00, 0xA0};
    big.resize(4000, 1);
    EXPECT_EQ(client.consumeStream(big), 0u);
    big.resize(8194, 1);
    EXPECT_EQ(client.consumeStream(big), 8194u);
    EXPECT_EQ(client.spectrumPacketsReceived(), 3);
}

}  // namespace
}  // namespace bm
