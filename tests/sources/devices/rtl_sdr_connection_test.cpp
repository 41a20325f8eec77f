/*
 * Checks the RTL-SDR back-end against stub shared libraries that are loaded at run time, so no
 * dongle is needed. RTLSDRLibrary resolves the symbols, RTLSDRConnection drives the stub through
 * them, and Stub looks up extra functions in the same image to inject faults and read back what
 * was set. While streaming, the stub's bytes pass through convert() into the ring buffer, where a
 * test can recompute them from their stream position. Faults have to be set after the fixture is
 * built, because building it resets the stub.
 */
#include "sources/devices/rtl_sdr_connection.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/log_capture.h"
#include "support/wait.h"

using bm::RTLSDRConnection;
using bm::RTLSDRLibrary;
using bmtest::LogCapture;
using bmtest::waitFor;

namespace {

// Reaches the stub's steering functions through the same loaded image the back-end uses.
struct Stub {
    // Needs a library that has loaded, because reset() is called through its pointer straight
    // away. That call clears the stub's globals, so values from an earlier test cannot leak into
    // this one.
    explicit Stub(RTLSDRLibrary& lib) {
        reset = reinterpret_cast<void (*)()>(dlsym(lib.handle, "stub_rtlsdr_reset"));
        byteAt = reinterpret_cast<std::uint8_t (*)(std::uint64_t)>(dlsym(lib.handle, "stub_rtlsdr_byte"));
        shortReads = reinterpret_cast<void (*)(int)>(dlsym(lib.handle, "stub_rtlsdr_set_short_reads"));
        failAfter = reinterpret_cast<void (*)(int)>(dlsym(lib.handle, "stub_rtlsdr_fail_after"));
        value = reinterpret_cast<long (*)(int)>(dlsym(lib.handle, "stub_rtlsdr_value"));
        reset();
    }
    void (*reset)();
    std::uint8_t (*byteAt)(std::uint64_t);
    void (*shortReads)(int);
    void (*failAfter)(int);
    long (*value)(int);
    // The order must match the case numbers in stub_rtlsdr_value(): freq is 0, gainSets is 7 and
    // closes is 8.
    enum { freq, rate, bandwidth, gainMode, gain, agc, biasTee, gainSets, closes };
};

class RTLSDRTest : public testing::Test {
protected:
    // Declaration order matters: log comes first to catch the messages of loading, stub needs
    // lib's handle, and conn uses lib. Destruction runs in reverse, so conn goes while the library
    // still exists.
    LogCapture log;
    RTLSDRLibrary lib{STUB_RTLSDR_FULL};
    Stub stub{lib};
    RTLSDRConnection conn{1 << 20, lib};
};

TEST(RTLSDRLibraryLoad, MissingLibraryDisablesTheSource) {
    LogCapture log;
    RTLSDRLibrary lib("libbm-no-such-rtlsdr.so.0");
    EXPECT_FALSE(lib.isAvailable);
    EXPECT_EQ(lib.versionString, "");
    // Compares the whole log, so loading must write exactly this one line. It has to run before
    // findDevices() and connect(), which may add their own.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"RTLSDRLibrary: librtlsdr not found — RTL-SDR source disabled"});
    EXPECT_TRUE(RTLSDRConnection::findDevices(lib).empty());
    RTLSDRConnection conn(1024, lib);
    EXPECT_FALSE(conn.connect(0));
    EXPECT_TRUE(log.contains("RTL-SDR: librtlsdr not available"));
}

TEST(RTLSDRLibraryLoad, FlavourAndCriticalSymbols) {
    LogCapture log;
    // The bias-tee symbol is optional: without it the library stays available but is reported as
    // plain "librtlsdr". The full stub, which has the symbol, is reported as "rtl-sdr-blog" below.
    RTLSDRLibrary noBias(STUB_RTLSDR_NOBIAS);
    EXPECT_TRUE(noBias.isAvailable);
    EXPECT_EQ(noBias.versionString, "librtlsdr");
    EXPECT_TRUE(log.contains("RTLSDRLibrary: symbol rtlsdr_set_bias_tee not found"));
    EXPECT_TRUE(log.contains("RTLSDRLibrary: librtlsdr loaded successfully (bias-tee: false)"));

    // Without rtlsdr_read_sync there is no way to receive, so this missing symbol makes the whole
    // library unavailable.
    RTLSDRLibrary noRead(STUB_RTLSDR_NOREAD);
    EXPECT_FALSE(noRead.isAvailable);
    EXPECT_TRUE(log.contains("RTLSDRLibrary: symbol rtlsdr_read_sync not found"));
    EXPECT_TRUE(log.contains("RTLSDRLibrary: critical symbols missing — RTL-SDR source disabled"));

    RTLSDRLibrary full(STUB_RTLSDR_FULL);
    EXPECT_EQ(full.versionString, "rtl-sdr-blog");
}

TEST(RTLSDRLibraryLoad, SystemLibraryBySoname) {
    EXPECT_STREQ(RTLSDRLibrary::soname, "librtlsdr.so.0");
    // RTLD_NOLOAD gives a handle only if the library is already in the process; the second dlopen
    // then tries to load it. Either handle holds a reference, which dlclose gives back.
    void* probe = dlopen(RTLSDRLibrary::soname, RTLD_NOW | RTLD_NOLOAD);
    if (!probe) probe = dlopen(RTLSDRLibrary::soname, RTLD_LAZY);
    if (!probe) GTEST_SKIP() << "librtlsdr.so.0 not installed (Debian package librtlsdr0)";
    dlclose(probe);
    LogCapture log;
    EXPECT_TRUE(RTLSDRLibrary::shared().isAvailable);
    // No dongle on a build machine: an empty list, said in the log.
    auto devices = RTLSDRConnection::findDevices();
    // The expected count comes from the returned list, so the check also holds on a machine with a
    // dongle attached.
    EXPECT_TRUE(log.contains(fmt::format("RTL-SDR: found {} device(s)", devices.size())));
}

TEST_F(RTLSDRTest, FindsTheDongle) {
    auto devices = RTLSDRConnection::findDevices(lib);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Generic RTL2832U OEM");
    EXPECT_EQ(devices[0].manufacturer, "Realtek");
    EXPECT_EQ(devices[0].product, "RTL2838UHIDIR");
    EXPECT_EQ(devices[0].serial, "00000001");
    // Two scans of the same dongle give different ids, so an id cannot be used to recognise a
    // device from an earlier scan.
    EXPECT_NE(devices[0].id, RTLSDRConnection::findDevices(lib)[0].id);
    EXPECT_TRUE(log.contains("RTL-SDR: found 1 device(s)"));
}

TEST_F(RTLSDRTest, ConnectAndConfigure) {
    // The stub opens index 0 and answers -1 for others. The failed attempt must leave conn able to
    // connect afterwards.
    EXPECT_FALSE(conn.connect(3));
    EXPECT_TRUE(log.contains("RTL-SDR: rtlsdr_open(3) failed: -1"));
    ASSERT_TRUE(conn.connect(0));
    EXPECT_FALSE(conn.connect(0));
    EXPECT_TRUE(log.contains("RTL-SDR: already connected"));
    EXPECT_TRUE(log.contains("RTL-SDR: opened device 0: Generic RTL2832U OEM [00000001], 29 gain steps"));
    // Snapping picks the nearest step of the stub's table: 20 is 6 from 14 and 7 from 27. 32 is 5
    // from both 27 and 37, and the tie goes to the lower step. Values below the table give its
    // first step, 0.
    EXPECT_EQ(conn.snapGainTenths(20), 14);
    EXPECT_EQ(conn.snapGainTenths(32), 27);
    EXPECT_EQ(conn.snapGainTenths(-100), 0);

    // 100 kHz is raised to the lower limit of 500 kHz, and gain 200 snaps to 197. The stub starts
    // with bandwidth 99 and the modes at -1, so the zeros read back below prove that the setters
    // were called.
    conn.configure(2048000, 100000, 200, true, false, true);
    EXPECT_EQ(conn.actualSampleRate(), 2048000);
    EXPECT_TRUE(log.contains("RTL-SDR: sample rate set to 2.048 MS/s"));
    EXPECT_EQ(stub.value(Stub::bandwidth), 0);
    EXPECT_EQ(stub.value(Stub::gainMode), 1);
    EXPECT_EQ(conn.actualGainTenths(), 197);
    EXPECT_EQ(stub.value(Stub::biasTee), 1);
    EXPECT_EQ(stub.value(Stub::agc), 0);
    EXPECT_EQ(stub.value(Stub::freq), 500000);
    EXPECT_EQ(conn.actualFrequency(), 500000);

    // The other end of the tuning range: 2 GHz is lowered to 1766 MHz.
    conn.configure(250000, 2000000000, 0, false, true, false);
    EXPECT_EQ(stub.value(Stub::freq), 1766000000);
    EXPECT_EQ(stub.value(Stub::gainMode), 0);
    EXPECT_EQ(conn.actualGainTenths(), 197);  // automatic gain leaves the manual value

    conn.disconnect();
    EXPECT_FALSE(conn.isConnected());
    EXPECT_EQ(stub.value(Stub::biasTee), 0);
    // One close in all: neither the failed open nor the refused second connect may add another.
    EXPECT_EQ(stub.value(Stub::closes), 1);
    EXPECT_EQ(conn.deviceName(), "");
}

TEST(RTLSDRConvert, ByteRangeEnds) {
    std::uint8_t bytes[] = {0, 255, 127, 128};
    std::int16_t out[4];
    // The values fit (byte - 127.4) * 256 cut towards zero: 0 gives -32614.4, so -32614, and 128
    // gives 153.6, so 153. The returned 32665 is the largest magnitude, from byte 255.
    EXPECT_EQ(RTLSDRConnection::convert(bytes, 4, out), 32665);
    EXPECT_EQ(out[0], -32614);
    EXPECT_EQ(out[1], 32665);
    EXPECT_EQ(out[2], -102);
    EXPECT_EQ(out[3], 153);
}

TEST_F(RTLSDRTest, StreamsTheStubSignalBitExact) {
    ASSERT_TRUE(conn.connect(0));
    conn.configure(2048000, 100e6, 0, false, false, false);
    ASSERT_TRUE(conn.startStreaming());
    // A second start is refused while the stream is healthy; after a read error it is accepted, as
    // a later test shows.
    EXPECT_FALSE(conn.startStreaming());
    ASSERT_TRUE(waitFor([&] { return conn.samplesReceived() >= 4 * 32768; }));
    // Two gain changes in a row: the last one must win, and 300 snaps to 297. The gain is checked
    // after the stop, when no more changes can be pending.
    conn.setGainTenths(100);
    conn.setGainTenths(300);
    conn.setFrequency(433.92e6);
    ASSERT_TRUE(waitFor([&] { return stub.value(Stub::freq) == 433920000; }));
    conn.stopStreaming();
    EXPECT_EQ(conn.actualGainTenths(), 297);
    EXPECT_EQ(stub.value(Stub::gain), 297);
    EXPECT_EQ(conn.overflowCount(), 0);
    EXPECT_GT(conn.adcPeakRaw(), 32000);

    // The newest samples against the stub's bytes at the same stream positions: the stub runs
    // much faster than real time, so on a loaded machine the ring may have wrapped before the
    // stop, and a loss or repeat anywhere in the stream would shift these.
    const std::int64_t n = 4 * 32768;
    // Positions count single values, two per sample, so stepping back 2 * n covers n samples. The
    // wait above ensured at least that many, which keeps from at or above zero.
    const std::int64_t from = conn.ringBuffer().writePosition() - 2 * n;
    ASSERT_GE(from, 0);
    conn.ringBuffer().seekToPosition(from);
    std::vector<float> ring(2 * n);
    ASSERT_EQ(conn.ringBuffer().readSequential(n, ring.data()), n);
    for (std::int64_t k = 0; k < 2 * n; ++k) {
        std::uint8_t b = stub.byteAt(static_cast<std::uint64_t>(from + k));
        std::int16_t expected;
        RTLSDRConnection::convert(&b, 1, &expected);
        // Multiplying by 32768 undoes the scaling to float. A 16-bit value fits a float exactly,
        // so the comparison needs no tolerance.
        ASSERT_EQ(static_cast<std::int16_t>(ring[static_cast<std::size_t>(k)] * 32768.0f), expected) << k;
    }
    EXPECT_TRUE(log.contains("RTL-SDR: streaming started"));
    EXPECT_TRUE(log.contains("RTL-SDR: receive thread exiting"));
}

TEST_F(RTLSDRTest, ShortReadsAreCounted) {
    stub.shortReads(32768);
    ASSERT_TRUE(conn.connect(0));
    ASSERT_TRUE(conn.startStreaming());
    ASSERT_TRUE(waitFor([&] { return conn.samplesReceived() >= 3 * 16384; }));
    conn.stopStreaming();
    // Each read yields 32768 bytes, which is 16384 two-byte samples, and each counts as one short
    // read. Both counters are read after the stop, so they no longer move.
    EXPECT_EQ(conn.overflowCount() * 16384, conn.samplesReceived());
    EXPECT_TRUE(log.contains(fmt::format("RTL-SDR: stopped — {} samples, {} short reads", conn.samplesReceived(),
                                         conn.overflowCount())));
}

TEST_F(RTLSDRTest, ReadErrorIsReportedAndANewStartReplacesTheThread) {
    // Two reads succeed and the third returns -5.
    stub.failAfter(2);
    ASSERT_TRUE(conn.connect(0));
    // Atomic because the handler can run on a different thread from the one polling here.
    std::atomic<int> ended{0};
    conn.setStreamEndedHandler([&] { ++ended; });
    ASSERT_TRUE(conn.startStreaming());
    // The handler runs once the end is known.
    ASSERT_TRUE(waitFor([&] { return ended.load() == 1; }));
    EXPECT_TRUE(conn.streamEnded());
    EXPECT_TRUE(log.contains("RTL-SDR: read_sync error -5"));
    // An ended stream still counts as running until it is stopped or restarted; streamEnded()
    // tells the two apart.
    EXPECT_TRUE(conn.isRunning());

    stub.failAfter(-1);
    ASSERT_TRUE(conn.startStreaming());
    EXPECT_FALSE(conn.streamEnded());
    ASSERT_TRUE(waitFor([&] { return conn.samplesReceived() >= 32768; }));
    // Ends the stream before the local ended, which the handler captures by reference, goes out of
    // scope. A requested stop must not call the handler, so the count stays at 1.
    conn.disconnect();
    EXPECT_EQ(ended.load(), 1);
}

}  // namespace
