#include "sources/usb/krelby_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "fake_usb_transport.h"
#include "support/log_capture.h"
#include "support/program.h"
#include "vector_widths.h"

namespace bm {
namespace {

using bmtest::FakeUsbTransport;

FX3RadioConfig smallConfig() {
    FX3RadioConfig c;
    c.numBuffers = 4;
    c.bufferBytes = 8192;  // 4096 samples: 128 outputs at 2.5 MS/s
    c.maxBacklogBlocks = 2;
    return c;
}

// 4096 ADC samples of a tone 100 kHz above 7 MHz.
std::vector<std::uint8_t> adcBlock(std::size_t& t) {
    std::vector<std::uint8_t> b(8192);
    for (std::size_t k = 0; k < 4096; ++k, ++t) {
        const auto v = static_cast<std::int16_t>(std::lround(8000 * std::cos(2 * M_PI * 7.1e6 * static_cast<double>(t) / 80e6)));
        b[2 * k] = static_cast<std::uint8_t>(v & 0xFF);
        b[2 * k + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }
    return b;
}

struct Rig {
    std::shared_ptr<FakeUsbTransport> usb = std::make_shared<FakeUsbTransport>();
    bmtest::LogCapture log;
    Rig() {
        usb->controlInReply[FX3::TESTFX3] = {0x02, 0, 0, 0};
        usb->onControlOut = [u = usb.get()](const bmtest::ControlRecord& c) {
            if (c.request == FX3::VR_LOAD && c.data.empty()) {
                u->present_[FX3::pidBootloader] = false;
                u->present_[FX3::pidRunning] = true;
            }
            return UsbStatus::ok;
        };
    }
};

// A boot image of one word, written into `dir`.
std::filesystem::path smallFirmware(const bmtest::TempDir& dir) {
    const auto fw = std::filesystem::path(dir.path()) / "fx3.img";
    const std::uint8_t img[] = {'C', 'Y', 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 7, 0, 0, 0,
                                0, 0, 0, 0, 0, 1, 0, 0, 7, 0, 0, 0};
    std::ofstream(fw, std::ios::binary).write(reinterpret_cast<const char*>(img), sizeof img);
    return fw;
}

TEST(KrelbyConnection, StartWithoutDeviceSaysNotFound) {
    Rig r;
    KrelbyConnection k(r.usb, 2500000, 7e6, smallConfig(), 1 << 16);
    EXPECT_FALSE(k.startStreaming());
    EXPECT_TRUE(r.log.contains("Krelby: start failed: FX3 not found (neither bootloader 04B4:00F3 nor running 04B4:00F1)"));
    EXPECT_FALSE(KrelbyConnection::devicePresent(*r.usb));
    r.usb->setPresent(FX3::pidBootloader, true);
    EXPECT_TRUE(KrelbyConnection::devicePresent(*r.usb));
}

TEST(KrelbyConnection, BootLoaderWithoutFirmwareSaysNoneIsShipped) {
    Rig r;
    r.usb->setPresent(FX3::pidBootloader, true);
    KrelbyConnection k(r.usb, 2500000, 7e6, smallConfig(), 1 << 16);
    EXPECT_FALSE(k.startStreaming());
    EXPECT_NE(k.lastError().find("does not include the receiver maker's firmware"), std::string::npos) << k.lastError();
    EXPECT_TRUE(r.usb->controls().empty());
}

TEST(KrelbyConnection, PermissionErrorIsNotNoDevice) {
    Rig r;
    r.usb->setPresent(FX3::pidRunning, true);
    r.usb->openStatus[FX3::pidRunning] = UsbStatus::permission;
    KrelbyConnection k(r.usb, 2500000, 7e6, smallConfig(), 1 << 16);
    EXPECT_FALSE(k.startStreaming());
    EXPECT_NE(k.lastError().find("permission denied"), std::string::npos) << k.lastError();
    EXPECT_EQ(k.lastError().find("not found"), std::string::npos);
}

// A bus the transport cannot reach: a start or a firmware reload throws the reason, for the start
// to be refused with it, and does not report the receiver missing; once the bus is reached the
// same start streams.
TEST(KrelbyConnection, ABusThatCannotBeReachedIsTheStartsReasonNotNotFound) {
    for (const bmtest::UnreachableBus& bus : bmtest::unreachableBuses()) {
        SCOPED_TRACE(bus.why);
        Rig r;
        r.usb->setPresent(FX3::pidRunning, true);
        r.usb->onReachBus = bus.reach;
        bmtest::TempDir dir;
        auto cfg = smallConfig();
        cfg.firmwarePath = smallFirmware(dir);
        KrelbyConnection k(r.usb, 2500000, 7e6, cfg, 1 << 16);
        for (const auto& [what, start] : {std::pair<const char*, std::function<bool()>>{"start", [&] { return k.startStreaming(); }},
                                          {"reload", [&] { return k.reloadFirmware(); }}}) {
            SCOPED_TRACE(what);
            try {
                start();
                ADD_FAILURE() << "went on without the bus";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), bus.reason);
            }
        }
        EXPECT_EQ(r.usb->opens(), 0);
        EXPECT_TRUE(r.usb->controls().empty());
        EXPECT_FALSE(r.log.contains("not found"));

        r.usb->onReachBus = nullptr;
        EXPECT_TRUE(k.startStreaming()) << k.lastError();
        k.stopStreaming();
    }
}

TEST(KrelbyConnection, BootsStreamsAndStops) {
    Rig r;
    bmtest::TempDir dir;
    r.usb->setPresent(FX3::pidBootloader, true);
    auto cfg = smallConfig();
    cfg.firmwarePath = smallFirmware(dir);
    cfg.maxBacklogBlocks = 64;  // the test completes reads faster than any device
    KrelbyConnection k(r.usb, 2500000, 7e6, cfg, 1 << 16);
    ASSERT_TRUE(k.startStreaming()) << k.lastError();
    EXPECT_EQ(k.deviceInfo(), 2u);
    EXPECT_TRUE(r.log.contains("Krelby: TESTFX3 0x00000002 (model 0x02 HF103)"));
    EXPECT_EQ(r.usb->controlsWith(FX3::STARTFX3).size(), 1u);
    EXPECT_EQ(r.usb->pending(), 4u);

    std::size_t t = 0;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(r.usb->completeNext(UsbStatus::ok, adcBlock(t)));
    EXPECT_EQ(r.usb->pending(), 4u);  // every read re-submitted
    k.setCenterFrequency(-100);
    EXPECT_EQ(k.centerFrequency(), 0);
    k.setCenterFrequency(5e7);
    EXPECT_EQ(k.centerFrequency(), 4e7);
    k.stopStreaming();
    EXPECT_FALSE(k.isStreaming());
    EXPECT_EQ(r.usb->pending(), 0u);
    EXPECT_EQ(r.usb->controlsWith(FX3::STOPFX3).size(), 1u);
    // 8 blocks of 4096 at decimation 32, less the filters' fill.
    EXPECT_GT(k.ringBuffer.samplesReceived(), 900);
    EXPECT_LE(k.ringBuffer.samplesReceived(), 1024);
    const auto s = k.stats();
    EXPECT_EQ(s.totalInputBytes, 8 * 8192);
    EXPECT_EQ(s.usbErrors, 0);
}

TEST(KrelbyConnection, SampleRateMustBeOfferedAndRestartsTheStream) {
    Rig r;
    r.usb->setPresent(FX3::pidRunning, true);
    KrelbyConnection k(r.usb, 2500000, 7e6, smallConfig(), 1 << 16);
    EXPECT_FALSE(k.setSampleRate(3000000));
    ASSERT_TRUE(k.startStreaming());
    EXPECT_TRUE(k.setSampleRate(1250000));
    EXPECT_TRUE(k.isStreaming());
    EXPECT_EQ(k.sampleRate(), 1250000);
    EXPECT_EQ(r.usb->controlsWith(FX3::STARTFX3).size(), 2u);
    EXPECT_EQ(r.usb->controlsWith(FX3::STOPFX3).size(), 1u);
    k.stopStreaming();
}

// Runs `values` through writeRoundedIQ as I (and negated as Q) in calls of `chunk` values, and
// reads back what reached the ring.
std::vector<std::int16_t> roundedThroughRing(const std::vector<float>& values, std::size_t chunk) {
    IQRingBuffer ring(static_cast<std::int64_t>(values.size()) + 16);
    ring.enableRecordReader();
    std::vector<std::int16_t> staging;
    for (std::size_t k = 0; k < values.size(); k += chunk) {
        const std::size_t n = std::min(chunk, values.size() - k);
        std::vector<float> q(n);
        for (std::size_t j = 0; j < n; ++j) q[j] = -values[k + j];
        writeRoundedIQ(ring, staging, std::span<const float>(values.data() + k, n), q);
    }
    std::vector<std::int16_t> out(2 * values.size());
    EXPECT_EQ(ring.readRecord(static_cast<std::int64_t>(values.size()), out.data()),
              static_cast<std::int64_t>(values.size()));
    return out;
}

// The rounding as the DSP thread has always done it, in float: clip, add ±0.5, truncate.
std::int16_t roundedAsEver(float v) {
    const float c = std::clamp(v, -32767.f, 32767.f);
    return static_cast<std::int16_t>(c + (c >= 0 ? 0.5f : -0.5f));
}

// The cases that decide the rounding, with the value each must give: halves go away from zero,
// the float sum c + 0.5f decides just below a half (0.49999997f sums to exactly 1), the clip
// holds at ±32767, and NaN becomes 0.
TEST(WriteRoundedIQ, HalvesGoAwayFromZeroClipAtFullScaleAndNaNIsZero) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::pair<float, int>> cases = {
        {0.f, 0},          {-0.f, 0},           {0.49999994f, 0},  {0.49999997f, 1},   {-0.49999997f, -1},
        {0.5f, 1},         {-0.5f, -1},         {1.4999999f, 1},   {1.5f, 2},          {2.5f, 3},
        {-2.5f, -3},       {-2.4999998f, -2},   {1e-30f, 0},       {-1e-45f, 0},       {32766.5f, 32767},
        {32766.498f, 32766}, {32767.f, 32767},  {32767.5f, 32767}, {32768.f, 32767},   {-32768.f, -32767},
        {-32767.5f, -32767}, {1e9f, 32767},     {-3e38f, -32767},  {inf, 32767},       {-inf, -32767},
        {nan, 0},          {-nan, 0},
    };
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.first);
    // In one call and in calls of 1 and 3 values (the short ends of a call take a path of their own),
    // on every vector width.
    bmtest::atEveryVectorWidth([&](int width) {
        for (std::size_t chunk : {in.size(), std::size_t{1}, std::size_t{3}}) {
            const auto out = roundedThroughRing(in, chunk);
            for (std::size_t k = 0; k < cases.size(); ++k) {
                const auto where = " (calls of " + std::to_string(chunk) + ", width " + std::to_string(width) + ")";
                EXPECT_EQ(out[2 * k], cases[k].second) << "I " << cases[k].first << where;
                EXPECT_EQ(out[2 * k + 1], -cases[k].second) << "Q " << -cases[k].first << where;
            }
        }
    });
}

// Every half-integer over the whole range and its three neighbouring floats on each side, and a
// dense sweep past full scale: each gives what the float arithmetic has always given.
TEST(WriteRoundedIQ, EqualsTheFloatArithmeticAcrossTheRange) {
    std::vector<float> in;
    for (int k = -32770; k <= 32770; ++k) {
        float up = static_cast<float>(k) + 0.5f, down = up;
        in.push_back(up);
        for (int s = 0; s < 3; ++s) {
            up = std::nextafter(up, 1e9f);
            down = std::nextafter(down, -1e9f);
            in.push_back(up);
            in.push_back(down);
        }
    }
    for (float v = -33000.f; v <= 33000.f; v += 0.013f) in.push_back(v);
    for (float v = -2.f; v <= 2.f; v += 1.f / 4096) in.push_back(v);
    bmtest::atEveryVectorWidth([&](int width) {
        const auto out = roundedThroughRing(in, 4097);
        std::size_t differ = 0;
        for (std::size_t k = 0; k < in.size(); ++k) {
            const bool same = out[2 * k] == roundedAsEver(in[k]) && out[2 * k + 1] == roundedAsEver(-in[k]);
            if (!same && differ++ < 5)
                ADD_FAILURE() << "input " << in[k] << " gives " << out[2 * k] << ", width " << width;
        }
        EXPECT_EQ(differ, 0u) << "of " << in.size() << " inputs, width " << width;
    });
}

struct RadioRig : Rig {
    FX3Radio radio{usb, smallConfig()};
    RadioRig() { usb->setPresent(FX3::pidRunning, true); }
};

TEST(FX3Radio, RateMustBeInputOverPowerOfTwo) {
    RadioRig r;
    for (double rate : {80e6, 3e6, 80e6 / 512}) {
        EXPECT_THROW(r.radio.start(7e6, rate), FX3Error) << rate;
    }
    try {
        r.radio.start(7e6, 3e6);
    } catch (const FX3Error& e) {
        EXPECT_STREQ(e.what(), "invalid configuration: outputRate must be inputRate/2^k (got 3000000.0, input 80000000.0)");
    }
    EXPECT_TRUE(r.usb->controlsWith(FX3::STARTFX3).empty());
    r.radio.start(7e6, 312500);  // decimation 256 is accepted
    EXPECT_TRUE(r.radio.isStreaming());
    r.radio.stop();
}

TEST(FX3Radio, UnplugMidStreamRetiresEveryReadAndReportsIt) {
    RadioRig r;
    r.radio.start(7e6, 2500000);
    std::size_t t = 0;
    r.usb->completeNext(UsbStatus::ok, adcBlock(t));
    const int submitsBefore = r.usb->submits();
    r.usb->unplug();
    EXPECT_EQ(r.usb->pending(), 0u);
    EXPECT_EQ(r.usb->submits(), submitsBefore);  // nothing re-submitted to a vanished device
    const auto s = r.radio.stats();
    EXPECT_TRUE(s.deviceLost);
    r.radio.stop();  // returns at once: every read already retired
    EXPECT_FALSE(r.radio.isStreaming());
}

TEST(FX3Radio, StallStopsThatReadAndOtherErrorsAreCountedAndRetried) {
    RadioRig r;
    r.radio.start(7e6, 2500000);
    r.usb->completeNext(UsbStatus::timeout);
    r.usb->completeNext(UsbStatus::cancelled);  // an abort while running: re-submitted, not counted
    r.usb->completeNext(UsbStatus::ok);          // success with 0 bytes
    EXPECT_EQ(r.usb->pending(), 4u);
    EXPECT_EQ(r.radio.stats().usbErrors, 1);
    r.usb->completeNext(UsbStatus::stall);
    EXPECT_EQ(r.usb->pending(), 3u);
    EXPECT_TRUE(r.radio.stats().deviceLost);
    r.radio.stop();
    EXPECT_EQ(r.usb->pending(), 0u);
}

TEST(FX3Radio, BacklogIsBoundedAndDroppedBlocksBecomeAGap) {
    RadioRig r;
    IQRingBuffer ring(1 << 16);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> blocks{0};
    r.radio.iqHandler = [&](std::span<const float> i, std::span<const float>) {
        if (blocks++ == 0) go.wait();  // the down-converter falls behind
        std::vector<std::int16_t> z(2 * i.size());
        ring.writeIQ(z.data(), static_cast<std::int64_t>(z.size()));
    };
    r.radio.gapHandler = [&](std::int64_t n) { ring.recordDrop(n); };
    r.radio.start(7e6, 2500000);
    std::size_t t = 0;
    for (int i = 0; i < 6; ++i) r.usb->completeNext(UsbStatus::ok, adcBlock(t));
    const auto s = r.radio.stats();
    EXPECT_EQ(s.maxDSPBacklog, 2);
    EXPECT_EQ(s.droppedBlocks, 4);
    release.set_value();
    for (int i = 0; i < 2000 && r.radio.stats().dspBacklog > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ring.packetsDropped(), 0);  // not yet: the gap sits in front of the next block
    r.usb->completeNext(UsbStatus::ok, adcBlock(t));  // the next block carries the gap
    r.radio.stop();
    EXPECT_EQ(ring.packetsDropped(), 4 * 4096 / 32);
    EXPECT_EQ(r.radio.stats().totalInputBytes, 7 * 8192);
}

}  // namespace
}  // namespace bm
