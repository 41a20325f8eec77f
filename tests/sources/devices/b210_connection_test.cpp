/*
 * Runs the B210 connection against stub UHD libraries loaded from the STUB_UHD_* paths, so the
 * connection tests need no radio. Each fixture test steers the stub through its own exported
 * functions, drives the connection, then compares the values the stub recorded and the captured
 * log lines. Streaming tests wait on counters that the receive side advances and stop or
 * disconnect before they judge the final state. The load tests use other libraries: a name that
 * can't be found, the system one, and stubs with symbols left out.
 */
#include "sources/devices/b210_connection.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "support/log_capture.h"
#include "support/wait.h"

using bm::B210Connection;
using bm::UHDLibrary;
using bmtest::LogCapture;
using bmtest::waitFor;

namespace {

// The pointers are looked up on the handle the connection itself uses, so a setting made here acts
// on the same loaded copy. reset runs last because its own pointer must be resolved first.
struct Stub {
    explicit Stub(UHDLibrary& lib) {
        auto sym = [&](const char* name) { return dlsym(lib.handle, name); };
        reset = reinterpret_cast<void (*)()>(sym("stub_uhd_reset"));
        valueAt = reinterpret_cast<std::int16_t (*)(std::uint64_t)>(sym("stub_uhd_value_at"));
        setMaxSamps = reinterpret_cast<void (*)(std::size_t)>(sym("stub_uhd_set_max_samps"));
        failRecvAfter = reinterpret_cast<void (*)(int)>(sym("stub_uhd_fail_recv_after"));
        setPPSMode = reinterpret_cast<void (*)(int)>(sym("stub_uhd_set_pps_mode"));
        text = reinterpret_cast<const char* (*)(int)>(sym("stub_uhd_text"));
        value = reinterpret_cast<double (*)(int)>(sym("stub_uhd_value"));
        reset();
    }
    void (*reset)();
    std::int16_t (*valueAt)(std::uint64_t);
    void (*setMaxSamps)(std::size_t);
    void (*failRecvAfter)(int);
    void (*setPPSMode)(int);
    const char* (*text)(int);
    double (*value)(int);
    // Indexes for text(); the next enum holds those for value(). Both start at 0, so args and rate
    // are the same number and mean something only with their own getter.
    enum { args, clock, timeSource, antenna };
    enum { rate, freq, rfFreq, rfPolicy, gain, bandwidth, cmdMode, cmdNow, cmdFull };
};

// Member order matters: the log is in place before the library loads, and the stub resets before
// the connection exists. Destruction runs backwards, so the connection goes while its library and
// the log sink are still there.
class B210Test : public testing::Test {
protected:
    LogCapture log;
    UHDLibrary lib{STUB_UHD_FULL};
    Stub stub{lib};
    B210Connection conn{1 << 20, lib};
};

TEST(UHDLibraryLoad, MissingLibraryDisablesTheSource) {
    LogCapture log;
    UHDLibrary lib("libbm-no-such-uhd.so.4.3.0");
    EXPECT_FALSE(lib.isAvailable);
    EXPECT_EQ(lib.versionString, "");
    // The whole list is compared, so a second line from the load would fail here.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"UHDLibrary: libuhd not found — B210 source disabled"});
    B210Connection conn(1024, lib);
    EXPECT_FALSE(conn.connect("", "internal"));
    EXPECT_TRUE(log.contains("B210: UHD library not available"));
    EXPECT_TRUE(B210Connection::findDevices(lib).empty());
}

TEST(UHDLibraryLoad, SystemLibraryBySoname) {
    EXPECT_STREQ(UHDLibrary::soname, "libuhd.so.4.3.0");
    // Whether the system has the library is found out first, and that decides which result
    // shared() must give.
    void* probe = dlopen(UHDLibrary::soname, RTLD_LAZY);
    LogCapture log;
    UHDLibrary& shared = UHDLibrary::shared();
    if (probe) {
        dlclose(probe);
        EXPECT_TRUE(shared.isAvailable);
    } else {
        // Without the Debian package the source is disabled with its message, and nothing else.
        EXPECT_FALSE(shared.isAvailable);
    }
}

TEST(UHDLibraryLoad, CriticalAndOptionalSymbols) {
    LogCapture log;
    // One missing critical symbol disables a library that did load; the log names the symbol, then
    // the consequence.
    UHDLibrary noRecv(STUB_UHD_NORECV);
    EXPECT_FALSE(noRecv.isAvailable);
    EXPECT_TRUE(log.contains("UHDLibrary: symbol uhd_rx_streamer_recv not found"));
    EXPECT_TRUE(log.contains("UHDLibrary: critical symbols missing — B210 source disabled"));

    UHDLibrary full(STUB_UHD_FULL);
    EXPECT_TRUE(full.isAvailable);
    EXPECT_EQ(full.versionString, "4.3.0.0-stub");
    EXPECT_TRUE(log.contains("UHDLibrary: UHD 4.3.0.0-stub loaded successfully"));
}

TEST_F(B210Test, FindsDevicesAndParsesTheirStrings) {
    auto devices = B210Connection::findDevices(lib);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].serial, "31B92DE");
    EXPECT_EQ(devices[0].name, "MyB210");
    EXPECT_EQ(devices[0].type, "b200");
    EXPECT_EQ(devices[1].serial, "30AD2F1");  // trimmed in discovery
    EXPECT_EQ(devices[1].name, "");
    EXPECT_TRUE(log.contains("B210: found 2 USRP device(s)"));
}

TEST(B210Serial, OnlyPlainSerialsMakeArguments) {
    EXPECT_EQ(B210Connection::deviceArgsForSerial("31B92DE"), "serial=31B92DE");
    // The serial goes into a comma-separated key=value string. Passed through as it is,
    // "31B,fpga=/tmp/x.bin" would become a serial plus a second key, fpga.
    for (const char* bad : {"", "31B,fpga=/tmp/x.bin", "a b", "x=y", "serial\n", "31B92DE;", "ü1"})
        EXPECT_EQ(B210Connection::deviceArgsForSerial(bad), std::nullopt) << bad;
}

TEST_F(B210Test, ConnectBuildsTheArgumentsAndRefusesInjection) {
    for (const char* bad : {"serial=ABC,fpga=/tmp/evil.bin", "serial=AB C", "serial=A\"B", "recv_frame_size=1"}) {
        EXPECT_FALSE(conn.connect(bad, "internal")) << bad;
        EXPECT_FALSE(conn.isConnected());
    }
    EXPECT_TRUE(log.contains("B210: refusing device arguments 'serial=ABC,fpga=/tmp/evil.bin'"));
    // Still empty: none of the refused strings got as far as the library.
    EXPECT_STREQ(stub.text(Stub::args), "");

    // An unknown clock name falls back to internal. With no device arguments the stream settings
    // are still appended, hence the leading comma in the expected text.
    ASSERT_TRUE(conn.connect("", "bogus"));
    EXPECT_STREQ(stub.text(Stub::args), ",num_recv_frames=512,recv_frame_size=16384,recv_buff_size=33554432");
    EXPECT_STREQ(stub.text(Stub::clock), "internal");
    EXPECT_STREQ(stub.text(Stub::antenna), "RX2");
    EXPECT_EQ(conn.deviceName(), "B210");
    EXPECT_FALSE(conn.connect("", "internal"));
    EXPECT_TRUE(log.contains("B210: already connected"));
    conn.disconnect();

    ASSERT_TRUE(conn.connect("serial=31B92DE,type=b200", "external"));
    EXPECT_EQ(conn.deviceSerial(), "31B92DE");
    EXPECT_STREQ(stub.text(Stub::clock), "external");
    EXPECT_TRUE(log.contains("B210: clock source = external"));
    conn.disconnect();
    EXPECT_FALSE(conn.isConnected());
    EXPECT_EQ(conn.deviceSerial(), "");
}

TEST_F(B210Test, RateBandwidthAndLOOffset) {
    ASSERT_TRUE(conn.connect("", "internal"));
    struct Case {
        double rate, offset, bandwidth;
    };
    // With an offset, the bandwidth covers the rate plus the offset on both sides and a tenth
    // more: (5 + 2 x 3) x 1.1 = 12.1 MHz, and (250 + 2 x 150) x 1.1 = 605 kHz. Without one, it
    // equals the rate.
    for (const Case& c : std::vector<Case>{{5e6, 3e6, 12.1e6}, {6.144e6, 0, 6.144e6}, {250e3, 150e3, 605e3}}) {
        conn.setSampleRate(c.rate);
        EXPECT_EQ(conn.actualSampleRate(), c.rate);
        EXPECT_NEAR(B210Connection::loOffset(c.rate), c.offset, 1e-6);
        EXPECT_NEAR(stub.value(Stub::bandwidth), c.bandwidth, 1e-3) << c.rate;
        conn.setFrequency(100e6);
        EXPECT_EQ(conn.actualFrequency(), 100e6);
        EXPECT_NEAR(stub.value(Stub::rfFreq), 100e6 + c.offset, 1e-3);
        // UHD's tune policies are characters: 'M' for manual, needed to place the RF frequency off
        // the target, and 'A' for automatic.
        EXPECT_EQ(stub.value(Stub::rfPolicy), c.offset > 0 ? 'M' : 'A');
    }
    EXPECT_TRUE(log.contains("B210: sample rate set to 5.0 MS/s"));
    EXPECT_TRUE(log.contains("B210: analog RX bandwidth 12.10 MHz (offset 3.00 MHz)"));
    // Gain is clamped to 0 to 76 dB, and actualGain reports the clamped value.
    for (auto [asked, sent] : std::vector<std::pair<double, double>>{{-5, 0}, {80, 76}, {40, 40}}) {
        conn.setGain(asked);
        EXPECT_EQ(stub.value(Stub::gain), sent);
        EXPECT_EQ(conn.actualGain(), sent);
    }
}

TEST_F(B210Test, StreamsBitExactAndPublishesThePeak) {
    stub.setMaxSamps(2040);  // not a divisor of 100,000: the peak must still be published
    ASSERT_TRUE(conn.connect("", "internal"));
    conn.setSampleRate(1.92e6);
    ASSERT_TRUE(conn.startStreaming());
    EXPECT_FALSE(conn.startStreaming());
    EXPECT_TRUE(log.contains("B210: already streaming"));
    // In full calls of 2040 the count goes from 99,960 to 102,000 and never equals 100,000.
    // Waiting for 120,000 puts the stream past that point.
    ASSERT_TRUE(waitFor([&] { return conn.samplesReceived() >= 120000; }));
    conn.setGain(30);  // a control call while streaming parks the receive thread
    EXPECT_EQ(conn.actualGain(), 30);
    EXPECT_GT(conn.adcPeakRaw(), 30000);
    conn.stopStreaming();
    // 'o' is UHD's stop-continuous stream mode.
    EXPECT_EQ(stub.value(Stub::cmdMode), 'o');

    // The newest samples against the stub's values at the same stream positions: the stub runs
    // faster than real time, so on a loaded machine the ring may have wrapped before the stop,
    // and a loss or repeat anywhere in the stream would shift these.
    const std::int64_t n = 100000;
    // Positions count floats, two per complex sample, so this goes back 200,000 values. A negative
    // result would mean that fewer were written.
    const std::int64_t from = conn.ringBuffer().writePosition() - 2 * n;
    ASSERT_GE(from, 0);
    conn.ringBuffer().seekToPosition(from);
    std::vector<float> ring(2 * n);
    ASSERT_EQ(conn.ringBuffer().readSequential(n, ring.data()), n);
    // Scaling by 32768, a power of two, loses nothing for 16-bit values, so equality can be exact.
    for (std::int64_t k = 0; k < 2 * n; ++k)
        ASSERT_EQ(static_cast<std::int16_t>(ring[static_cast<std::size_t>(k)] * 32768.0f),
                  stub.valueAt(static_cast<std::uint64_t>(from + k)))
            << k;
    EXPECT_TRUE(log.contains("B210: max samples per recv: 2040"));
    EXPECT_TRUE(log.contains("B210: streaming started"));
    EXPECT_TRUE(log.contains(fmt::format("B210: stopped — {} samples, 0 overflows (0.00/M), 0 timeouts",
                                         conn.samplesReceived())));
    // A stop on a stopped connection says nothing.
    log.clear();
    conn.stopStreaming();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(B210Test, ReceiveErrorIsReportedAndANewStartReplacesTheThread) {
    stub.failRecvAfter(5);
    ASSERT_TRUE(conn.connect("", "internal"));
    // The handler holds a reference to this local while the connection belongs to the fixture, so
    // the disconnect below must come before the test returns.
    std::atomic<int> ended{0};
    conn.setStreamEndedHandler([&] { ++ended; });
    ASSERT_TRUE(conn.startStreaming());
    // The handler runs once the end is known.
    ASSERT_TRUE(waitFor([&] { return ended.load() == 1; }));
    EXPECT_TRUE(conn.streamEnded());
    EXPECT_TRUE(log.contains("B210: recv error 42"));
    stub.failRecvAfter(-1);
    // No stop in between: a stream that ended by itself must not count as already streaming.
    ASSERT_TRUE(conn.startStreaming());
    ASSERT_TRUE(waitFor([&] { return conn.samplesReceived() > 10000; }));
    conn.disconnect();
    // A requested disconnect is not reported as a stream end.
    EXPECT_EQ(ended.load(), 1);
}

TEST_F(B210Test, StartOnPPSWithoutAnEdgeStartsAtOnce) {
    conn.startOnPPS = true;
    conn.ppsTimeout = 0.2;
    ASSERT_TRUE(conn.connect("", "internal"));
    EXPECT_EQ(conn.timeSourceActual(), "external");
    ASSERT_TRUE(conn.startStreaming());
    EXPECT_FALSE(conn.ppsAligned());
    EXPECT_EQ(conn.ppsStartTimeUnix(), 0);
    // When the wait for an edge runs out, the start command goes out as immediate and no start
    // time is kept.
    EXPECT_EQ(stub.value(Stub::cmdNow), 1);
    EXPECT_TRUE(log.contains("B210: no 1PPS edge in 0.2s — last_pps stuck at 5.000000 (time_source=external); starting immediately instead"));
    conn.disconnect();
}

TEST_F(B210Test, StartOnPPSSchedulesTheStart) {
    stub.setPPSMode(1);
    conn.startOnPPS = true;
    ASSERT_TRUE(conn.connect("", "internal"));
    ASSERT_TRUE(conn.startStreaming());
    EXPECT_TRUE(conn.ppsAligned());
    EXPECT_GT(conn.ppsStartTimeUnix(), 0);
    EXPECT_EQ(stub.value(Stub::cmdNow), 0);
    // The time sent to the board and the one reported to callers must be the same second.
    EXPECT_EQ(stub.value(Stub::cmdFull), conn.ppsStartTimeUnix());
    EXPECT_TRUE(log.contains("B210: PPS aligned — board time"));
    EXPECT_TRUE(log.contains("B210: scheduling stream start at PPS second"));
    ASSERT_TRUE(waitFor([&] { return log.contains("B210: first samples at"); }));
    conn.disconnect();
}

TEST(B210PPS, LibraryWithoutPPSCallsStillStreams) {
    LogCapture log;
    UHDLibrary lib(STUB_UHD_NOPPS);
    Stub stub(lib);
    // The PPS calls are optional: without them the library stays available and the start goes
    // ahead unaligned.
    ASSERT_TRUE(lib.isAvailable);
    B210Connection conn(1 << 16, lib);
    conn.startOnPPS = true;
    ASSERT_TRUE(conn.connect("", "internal"));
    ASSERT_TRUE(conn.startStreaming());
    EXPECT_TRUE(log.contains("B210: PPS alignment unavailable (libuhd too old)"));
    conn.disconnect();
}

}  // namespace
