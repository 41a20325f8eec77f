/*
 * Tests the IC-R8600 connection and its firmware file reader against a fake USB bus, with no
 * hardware. Rig ties together the fake transport, a temporary firmware file, a log capture and the
 * connection; the streaming tests call its streaming() to connect, configure and start. They then
 * finish queued reads with chosen bytes or errors and check the ring values, frames sent, reads
 * pending and log lines. Log lines and counters add up within a test, so the order of its steps
 * matters.
 */
#include "sources/usb/r8600_connection.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "fake_usb_transport.h"
#include "support/log_capture.h"
#include "support/program.h"

namespace bm {
namespace {

using bmtest::FakeUsbTransport;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Builds a firmware image as text. substr(5) skips the four address digits and the space, so the
// sum covers the data bytes alone: goodRecords gives 01 + 0F + 165 + 00 = 0x175, written "sum
// 00000175". Passing sum replaces the computed value, to make a mismatch.
std::string firmwareText(const std::vector<std::string>& records, std::optional<std::uint32_t> sum = {}) {
    std::string text = "# test image\n";
    std::uint32_t s = 0;
    for (const auto& r : records) {
        text += r + "\n";
        for (auto b : R8600Firmware::decode(r.substr(5))) s += b;
    }
    text += fmt::format("sum {:08X}\n", sum.value_or(s));
    return text;
}

// The E600 writes frame the image: a file without the opening 01 is refused by the load, and the
// closing 00 is what Rig's fake waits for before it swaps devices.
const std::vector<std::string> goodRecords = {"E600 01", "0000 0102030405", "0800 aabb", "E600 00"};

// Members are destroyed in reverse order, so conn goes first, while the transport, log capture and
// directory still exist. fw is built from dir.path() and must stay declared after dir.
struct Rig {
    std::shared_ptr<FakeUsbTransport> usb = std::make_shared<FakeUsbTransport>();
    bmtest::TempDir dir;
    bmtest::LogCapture log;
    std::filesystem::path fw = std::filesystem::path(dir.path()) / "r8600.fw";
    std::unique_ptr<R8600Connection> conn;

    Rig() {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the connection is made.
        std::ofstream(fw) << firmwareText(goodRecords);
        conn = std::make_unique<R8600Connection>(usb, 1 << 16, fw);
        // The port's controller: releasing its CPU last brings up the streaming device.
        usb->onControlOut = [u = usb.get()](const bmtest::ControlRecord& c) {
            // u is a raw pointer because usb itself holds this lambda; capturing the shared_ptr
            // would form a cycle and keep the fake alive.
            if (c.request == 0xA0 && c.value == 0xE600 && c.data == Bytes{0}) {
                u->present_[R8600Usb::pidLoader] = false;
                u->present_[R8600Usb::pidStream] = true;
            }
            return UsbStatus::ok;
        };
    }
    // Marks the streaming device present from the start, so no firmware step is involved. A failed
    // ASSERT returns from this helper alone; the calling test still goes on.
    void streaming(bool dc = false) {
        usb->setPresent(R8600Usb::pidStream, true);
        ASSERT_TRUE(conn->connect());
        conn->configure(0, 145500000, 255, true, 0, 0, false, true, dc);
        ASSERT_TRUE(conn->startStreaming());
        conn->ringBuffer.enableDemodReader();
    }
    // Takes complexCount I/Q pairs off the ring and scales the floats back to 16-bit integers,
    // interleaved I, Q. After a short read the remaining values stay 0 and the test is marked
    // failed.
    std::vector<int> ringValues(int complexCount) {
        std::vector<float> f(static_cast<std::size_t>(2 * complexCount));
        EXPECT_EQ(conn->ringBuffer.readDemod(complexCount, f.data()), complexCount);
        std::vector<int> v;
        for (float x : f) v.push_back(static_cast<int>(std::lround(x * 32768)));
        return v;
    }
};

// Packs each value as 16 bits, low byte first, as the I/Q stream carries them: 100 becomes 64 00,
// -200 becomes 38 FF and the marker -32768 becomes 00 80.
Bytes le(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) {
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
        b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    return b;
}

TEST(R8600Firmware, DecodeAndEncodings) {
    EXPECT_EQ(R8600Firmware::decode("0A1b"), (Bytes{0x0A, 0x1B}));
    // An odd digit count or a non-hex character gives an empty result, not the bytes decoded so
    // far.
    EXPECT_TRUE(R8600Firmware::decode("ABC").empty());
    EXPECT_TRUE(R8600Firmware::decode("0G").empty());
    // The ten digits 01 45 50 00 00 go out lowest pair first, while gainBCD below puts the high
    // pair first.
    EXPECT_EQ(R8600Connection::freqBCD(145500000), (std::array<std::uint8_t, 5>{0x00, 0x00, 0x50, 0x45, 0x01}));
    EXPECT_EQ(R8600Connection::gainBCD(255), (std::array<std::uint8_t, 2>{0x02, 0x55}));
    EXPECT_EQ(R8600Connection::gainBCD(7), (std::array<std::uint8_t, 2>{0x00, 0x07}));
    EXPECT_EQ(R8600Connection::gainBCD(300), (std::array<std::uint8_t, 2>{0x02, 0x55}));
    // At four bytes per I/Q sample, the rates from 480000 up get 12 ms per chunk: 480000 × 0.012 ×
    // 4 = 23040. At 240000 that would be 11520, but 16384 is expected, about 17 ms.
    const std::pair<double, int> sizes[] = {{240000, 16384},   {480000, 23040},   {960000, 46080},
                                            {1920000, 92160}, {3840000, 184320}, {5120000, 245760}};
    for (auto [rate, bytes] : sizes) EXPECT_EQ(R8600Usb::chunkBytes(rate), bytes) << rate;
}

TEST(R8600Firmware, FileIsCheckedBeforeUse) {
    bmtest::TempDir dir;
    const auto path = std::filesystem::path(dir.path()) / "fw";
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"bad hex", firmwareText({"E600 01", "0000 01G2", "E600 00"}), "malformed at line 3"},
        {"bad sum", firmwareText(goodRecords, 1), "checksum mismatch"},
        {"no sum", "E600 01\n0000 01\nE600 00\n", "no checksum line"},
        {"cpu not held", firmwareText({"0000 01", "0800 02", "E600 00"}), "reset"},
        {"too large", std::string(300 * 1024, '#'), "too large"},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::trunc) << c.text;
        std::string error;
        EXPECT_FALSE(R8600Firmware::load(path, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
    std::string error;
    EXPECT_FALSE(R8600Firmware::load(std::filesystem::path(dir.path()) / "absent", error));
    EXPECT_NE(error.find("does not include the receiver maker's firmware"), std::string::npos);
    std::ofstream(path, std::ios::trunc) << firmwareText(goodRecords);
    const auto fw = R8600Firmware::load(path, error);
    ASSERT_TRUE(fw);
    EXPECT_EQ(fw->sequence.size(), 4u);
    EXPECT_EQ(fw->sequence[1].wValue, 0x0000);
}

TEST(R8600Connection, LoaderGetsFirmwareThenStreamingDeviceOpens) {
    Rig r;
    r.usb->setPresent(R8600Usb::pidLoader, true);
    auto found = R8600Connection::findDevices(*r.usb);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].needsFirmware);
    EXPECT_EQ(found[0].productName, "IC-R8600 (needs firmware)");
    ASSERT_TRUE(r.conn->connect());
    // One control write per record, in file order; the last releases the CPU, at which the fake
    // replaces the loader with the streaming device.
    const auto writes = r.usb->controlsWith(0xA0);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1].data, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(writes[1].requestType, 0x40);
    EXPECT_TRUE(r.log.contains("IC-R8600: re-enumerated as streaming device (0x0023)"));
    EXPECT_TRUE(r.log.contains("IC-R8600: opened streaming device \"Fake\" (attempt 1)"));
    // A second connect is refused while the first is still open.
    EXPECT_FALSE(r.conn->connect());
    EXPECT_TRUE(r.log.contains("IC-R8600: already connected"));
}

TEST(R8600Connection, ConnectFailuresAreNamed) {
    Rig r;
    EXPECT_FALSE(r.conn->connect());
    EXPECT_TRUE(r.log.contains("IC-R8600: no device found (neither 0x0022 nor 0x0023)"));

    // No firmware file: says none ships, sends nothing.
    auto bare = std::make_unique<R8600Connection>(r.usb, 1024, std::filesystem::path(r.dir.path()) / "none.fw");
    r.usb->setPresent(R8600Usb::pidLoader, true);
    EXPECT_FALSE(bare->connect());
    EXPECT_NE(bare->lastError().find("does not include the receiver maker's firmware"), std::string::npos);
    EXPECT_TRUE(r.usb->controls().empty());

    // The loader comes back as nothing: firmware load failed after the polls.
    r.usb->onControlOut = nullptr;
    // With no handler the fake never swaps the loader for the streaming device, so the connect
    // polls until it gives up.
    EXPECT_FALSE(r.conn->connect());
    EXPECT_TRUE(r.log.contains("IC-R8600: did not see 0x0023 after firmware load"));
    // Forty polls of 150 add up to 6000 in the fake's tally of sleeps; the lower bound leaves room
    // for other waits.
    EXPECT_EQ(r.usb->slept().count() >= 40 * 150, true);

    // Permission: one attempt, reported as such.
    r.usb->setPresent(R8600Usb::pidLoader, false);
    r.usb->setPresent(R8600Usb::pidStream, true);
    r.usb->openStatus[R8600Usb::pidStream] = UsbStatus::permission;
    const int opens = r.usb->opens();
    EXPECT_FALSE(r.conn->connect());
    EXPECT_EQ(r.usb->opens(), opens + 1);
    EXPECT_NE(r.conn->lastError().find("permission denied"), std::string::npos);
    EXPECT_NE(r.conn->lastError().find("udev"), std::string::npos);

    // Busy: four attempts, then gives up.
    r.usb->openStatus[R8600Usb::pidStream] = UsbStatus::busy;
    EXPECT_FALSE(r.conn->connect());
    // The log covers the whole test: one attempt from the permission case plus four from the busy
    // case.
    EXPECT_EQ(r.log.count("IC-R8600: open attempt"), 5);
    EXPECT_TRUE(r.log.contains("IC-R8600: open failed after retries"));
}

// A bus the transport cannot reach: the connect throws the reason, for its start to be refused
// with it, and does not report the radio missing; once the bus is reached the radio opens.
TEST(R8600Connection, ABusThatCannotBeReachedIsTheConnectsReasonNotNoDevice) {
    for (const bmtest::UnreachableBus& bus : bmtest::unreachableBuses()) {
        SCOPED_TRACE(bus.why);
        Rig r;
        // The radio is present throughout, so a "no device found" line would be false.
        r.usb->setPresent(R8600Usb::pidStream, true);
        r.usb->onReachBus = bus.reach;
        try {
            r.conn->connect();
            ADD_FAILURE() << "the connect went on without the bus";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), bus.reason);
        }
        EXPECT_EQ(r.usb->opens(), 0);
        EXPECT_FALSE(r.log.contains("no device found"));

        // The same connection object must recover once the bus can be reached.
        r.usb->onReachBus = nullptr;
        EXPECT_TRUE(r.conn->connect()) << r.conn->lastError();
    }
}

TEST(R8600Connection, StartSendsTheSetUpSequenceAndQueuesSixteenReads) {
    Rig r;
    r.streaming();
    const auto sent = r.usb->bulkOuts();
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent[0].endpoint, R8600Usb::epCommand);
    // The frames checked in these tests have an odd length up to FD, and one FF after it makes
    // them even: here 9 bytes become 10.
    EXPECT_EQ(sent[0].data, (Bytes{0xFE, 0xFE, 0x96, 0xE0, 0x1A, 0x13, 0x01, 0x00, 0xFD, 0xFF}));
    EXPECT_EQ(sent[2].data,
              (Bytes{0xFE, 0xFE, 0x96, 0xE0, 0x05, 0x00, 0x00, 0x50, 0x45, 0x01, 0xFD, 0xFF}));
    EXPECT_EQ(sent[9].data, (Bytes{0xFE, 0xFE, 0x96, 0xE0, 0x1A, 0x13, 0x01, 0x01, 0x00, 0x06, 0xFD, 0xFF}));
    EXPECT_EQ(r.usb->pending(), 16u);
    EXPECT_TRUE(r.log.contains("IC-R8600: transfer buffer 16384 bytes (~17 ms/transfer)"));
    EXPECT_TRUE(r.log.contains("IC-R8600: streaming started (0.24 MS/s)"));

    // Live setters clamp and send only while streaming.
    r.conn->setAttenDB(25);
    r.conn->setRFGain(300);
    r.conn->disconnect();
    const auto outs = r.usb->bulkOuts();
    // Searches the whole list, so the test does not depend on where these frames fall among those
    // sent at start and disconnect.
    EXPECT_NE(std::find_if(outs.begin(), outs.end(), [](auto& b) { return b.data == Bytes{0xFE, 0xFE, 0x96, 0xE0, 0x11, 0x20, 0xFD, 0xFF}; }), outs.end());
    EXPECT_NE(std::find_if(outs.begin(), outs.end(), [](auto& b) { return b.data == Bytes{0xFE, 0xFE, 0x96, 0xE0, 0x14, 0x02, 0x02, 0x55, 0xFD, 0xFF}; }), outs.end());
    EXPECT_EQ(r.usb->pending(), 0u);
    EXPECT_TRUE(r.log.contains("IC-R8600: disconnected"));
}

TEST(R8600Connection, AlignsOnMarkerCarriesBytesAndHoldsOddValue) {
    Rig r;
    r.streaming();
    Bytes t1 = le({0x1234, 0x5678, -32768, -32768, 100, -200, 300});
    t1.push_back(0x90);  // low byte of the next value
    ASSERT_TRUE(r.usb->completeNext(UsbStatus::ok, t1));
    EXPECT_TRUE(r.log.contains("IC-R8600: I/Q aligned (2 samples discarded to marker)"));
    EXPECT_EQ(r.conn->samplesReceived(), 1);  // 300 waits for its Q
    Bytes t2{0x01};                            // 0x0190 = 400
    const Bytes rest = le({-32768, 7, 8});
    t2.insert(t2.end(), rest.begin(), rest.end());
    ASSERT_TRUE(r.usb->completeNext(UsbStatus::ok, t2));
    // The carried 0x90 joins 0x01 to give 400, the Q for 300. The marker after it falls between
    // whole samples, so it is dropped without counting as a resync.
    EXPECT_EQ(r.ringValues(3), (std::vector<int>{100, -200, 300, 400, 7, 8}));
    EXPECT_EQ(r.conn->iqResyncs(), 0);
    EXPECT_EQ(r.usb->pending(), 16u);

    // A marker with an odd value staged: the lone I is dropped and the phase kept.
    ASSERT_TRUE(r.usb->completeNext(UsbStatus::ok, le({5, -32768, 9, 10})));
    EXPECT_EQ(r.conn->iqResyncs(), 1);
    EXPECT_EQ(r.ringValues(1), (std::vector<int>{9, 10}));
    r.conn->disconnect();
}

TEST(R8600Connection, UnplugMidStreamStopsWithoutSpinning) {
    Rig r;
    r.streaming();
    r.usb->completeNext(UsbStatus::ok, le({-32768, 1, 2}));
    // Taken after the first read was re-queued, so a submit made during the unplug would show as a
    // difference.
    const int submits = r.usb->submits();
    r.usb->unplug();
    EXPECT_EQ(r.usb->pending(), 0u);
    EXPECT_EQ(r.usb->submits(), submits);
    EXPECT_TRUE(r.conn->streamFailed());
    EXPECT_EQ(r.conn->lastError(), "device disconnected");
    // Sixteen reads were queued at the unplug, yet the reason is logged once.
    EXPECT_EQ(r.log.count("IC-R8600: stream stopped: device disconnected"), 1);
    r.conn->disconnect();
    EXPECT_FALSE(r.conn->isConnected());
}

TEST(R8600Connection, StallEndsTheStream) {
    Rig r;
    r.streaming();
    r.usb->completeNext(UsbStatus::stall);
    // The stalled read is not queued again; the other fifteen stay until they complete or are
    // cancelled.
    EXPECT_EQ(r.usb->pending(), 15u);
    EXPECT_TRUE(r.conn->streamFailed());
    EXPECT_EQ(r.conn->lastError(), "I/Q endpoint stalled");
    // Later completions do not re-queue either.
    r.usb->completeNext(UsbStatus::timeout);
    EXPECT_EQ(r.usb->pending(), 14u);
    r.conn->disconnect();
}

TEST(R8600Connection, RepeatedTimeOutsBackOff) {
    Rig r;
    r.streaming();
    // Fifteen time-outs in a row are still re-queued at once; the sixteenth starts the back-off.
    for (int i = 0; i < 15; ++i) r.usb->completeNext(UsbStatus::timeout);
    EXPECT_EQ(r.usb->pending(), 16u);  // re-queued at once so far
    r.usb->completeNext(UsbStatus::timeout);
    EXPECT_EQ(r.usb->pending(), 15u);  // this one waits
    EXPECT_TRUE(r.log.contains("IC-R8600: no data from the I/Q port — retrying slower"));
    // The retry is posted 10 ms later on the connection's queue; the bound is for a stuck test.
    for (int i = 0; i < 2000 && r.usb->pending() < 16; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r.usb->pending(), 16u);  // and comes back later
    // Data ends the back-off.
    r.usb->completeNext(UsbStatus::timeout, le({-32768, 1, 2}));
    EXPECT_EQ(r.usb->pending(), 16u);
    // The time-out before this one carried bytes, so it counted as data and reset the run. This
    // one is again the first in a row and is re-queued without delay.
    r.usb->completeNext(UsbStatus::timeout);
    EXPECT_EQ(r.usb->pending(), 16u);
    r.conn->disconnect();
    EXPECT_EQ(r.usb->pending(), 0u);
}

TEST(R8600Connection, StopSendsStopFramesAndDrainsWithoutRequeue) {
    Rig r;
    r.streaming();
    r.conn->stopStreaming();
    EXPECT_EQ(r.usb->pending(), 0u);
    const auto outs = r.usb->bulkOuts();
    // Must be an ASSERT: with fewer than two frames, size() - 2 would wrap round and index out of
    // range.
    ASSERT_GE(outs.size(), 2u);
    // The first stop frame is the same as the one that opens the set-up sequence.
    EXPECT_EQ(outs[outs.size() - 2].data, (Bytes{0xFE, 0xFE, 0x96, 0xE0, 0x1A, 0x13, 0x01, 0x00, 0xFD, 0xFF}));
    EXPECT_EQ(outs.back().data, (Bytes{0xFE, 0xFE, 0x96, 0xE0, 0x1A, 0x13, 0x00, 0x00, 0xFD, 0xFF}));
    EXPECT_TRUE(r.log.contains("IC-R8600: streaming stopped — 0 samples, 0 overflows"));
    // A restart works on the same connection.
    ASSERT_TRUE(r.conn->startStreaming());
    EXPECT_EQ(r.usb->pending(), 16u);
    r.conn->disconnect();
}

TEST(R8600Connection, DCBlockerRemovesAConstant) {
    Rig r;
    r.streaming(true);
    // The marker must come first, since samples reach the ring only once the stream is aligned.
    // With 4000 samples the data is 16002 bytes, which fits one 16384-byte transfer.
    Bytes data = le({-32768});
    for (int k = 0; k < 4000; ++k) {
        const Bytes v = le({1000, 0});
        data.insert(data.end(), v.begin(), v.end());
    }
    r.usb->completeNext(UsbStatus::ok, data);  // 4000 samples at 240 kS/s: about 17 ms
    const auto v = r.ringValues(4000);
    EXPECT_EQ(v[0], 1000 - static_cast<int>(std::lround(1000 * 2 * M_PI * 4 / 240000)));
    EXPECT_LT(v[2 * 3999], 700);
    EXPECT_GT(v[2 * 3999], 600);  // e^(-16.7 ms / 39.8 ms) ≈ 0.66
    r.conn->disconnect();
}

}  // namespace
}  // namespace bm
