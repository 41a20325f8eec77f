/*
 * Drives the Pluto client over loopback TCP against an in-process fake IIOD. The fake keeps
 * attributes, records commands and writes, and serves a known sample pattern; hooks let a test
 * replace or delay single replies. Control tests check what was written and in which order,
 * streaming tests compare the ring with the pattern after a stop, and a second daemon that never
 * finishes a line checks the time limits. Hooks often capture a test's locals, so such tests clear
 * the hook or stop the server before they return. The last test checks the fake itself with the
 * iio_info tool.
 */
#include "sources/devices/pluto_sdr_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>

#include "fake_iiod/fake_iiod.h"
#include "sources/devices/pluto_sdr_fir.h"
#include "support/log_capture.h"
#include "support/wait.h"

using bm::PlutoSDRClient;
using bm::PlutoSDRFIR;
using bm::tools::FakeIIOD;
using bmtest::LogCapture;
using bmtest::waitFor;
using testing::HasSubstr;

namespace {

// Channel attributes add direction and channel, as in phy + "out/altvoltage0/frequency"; device
// attributes such as tx_path_rates follow the prefix directly.
const std::string phy = "ad9361-phy/";

// Destruction runs backwards through the members: the client goes first, while the server can
// still answer, and the log sink last. A test's locals are gone before any of them.
class PlutoTest : public testing::Test {
protected:
    // A fatal failure here skips the test body, so no test runs with a server that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    bool connect() { return client.connect("127.0.0.1", server.port()); }
    // Commands of the control connection that change or read something, in order.
    std::vector<std::string> commandsStartingWith(const std::string& prefix) {
        // rfind with position 0 matches only at the start of the string, so this is a prefix test.
        std::vector<std::string> out;
        for (auto& c : server.commands())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    // Position of an attribute write ("key=value", or a key prefix ending in "=") among all writes.
    int writeIndex(const std::string& entry) {
        // Returns the first match, or -1. An entry such as "filter_fir_config=" matches on the key
        // alone, because its value is a whole table; "sampling_frequency=3000000" under its full
        // key must match exactly, so 30000000 would not count.
        auto all = server.writes();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (entry.ends_with("=") ? all[i].rfind(entry, 0) == 0 : all[i] == entry) return static_cast<int>(i);
        return -1;
    }
    int indexOf(const std::string& command) {
        // Counts in the list of all commands, while writeIndex counts in the list of writes, so
        // the two results can't be compared with each other.
        auto all = server.commands();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == command) return static_cast<int>(i);
        return -1;
    }

    LogCapture log;
    FakeIIOD server;
    PlutoSDRClient client{1 << 20};
};

TEST_F(PlutoTest, ConnectFindsDevicesAndName) {
    ASSERT_TRUE(connect());
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(client.phyDevice(), "ad9361-phy");
    EXPECT_EQ(client.cfDevice(), "cf-ad9361-lpc");
    EXPECT_EQ(client.deviceName(), "PlutoSDR Rev.C (Z7010-AD9363A)");
    EXPECT_TRUE(log.contains("PlutoSDR: IIOD version '0.24.fakeiio'"));
    EXPECT_TRUE(log.contains("PlutoSDR: Connected — phy=ad9361-phy cf=cf-ad9361-lpc name='PlutoSDR Rev.C (Z7010-AD9363A)'"));

    // A second connect sends nothing.
    auto before = server.commands().size();
    // Connecting again succeeds without any traffic, which the unchanged command count proves.
    EXPECT_TRUE(connect());
    EXPECT_EQ(server.commands().size(), before);
    EXPECT_TRUE(log.contains("PlutoSDR: Already connected"));

    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.phyDevice(), "");
}

TEST_F(PlutoTest, DeviceNameRules) {
    struct Case {
        std::string description;
        std::string name;
    };
    // The name is the description up to the first comma, trimmed. Text that doesn't look like a
    // Pluto, or is too long (here 9 + 40 = 49 characters), gives the default ADALM-PLUTO.
    for (const Case& c : std::vector<Case>{{"ADALM-PLUTO short", "ADALM-PLUTO short"},
                                           {"Something else, here", "ADALM-PLUTO"},
                                           {std::string("PlutoSDR ") + std::string(40, 'x'), "ADALM-PLUTO"},
                                           {"  PlutoSDR B ,rest", "PlutoSDR B"}}) {
        server.setDescription(c.description);
        ASSERT_TRUE(connect()) << c.description;
        EXPECT_EQ(client.deviceName(), c.name) << c.description;
        client.disconnect();
    }
}

TEST_F(PlutoTest, ContextWithoutCaptureDeviceFails) {
    server.setCaptureDeviceName("cf-something-else");
    // Finding only the phy device is not enough. The connection is given up, and the log shows
    // which of the two names stayed empty.
    EXPECT_FALSE(connect());
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(log.contains("PlutoSDR: Could not find required devices in XML context"));
    EXPECT_TRUE(log.contains("PlutoSDR: phy='ad9361-phy' cf=''"));
}

TEST_F(PlutoTest, HostileContextLengthsAreRefused) {
    // PRINT is answered with a length line and then that many bytes. The cases are a huge length,
    // a negative one, no number, the largest signed 64-bit value, which overflows if anything is
    // added to it, and a promise of 20 bytes followed by only 9.
    for (std::string reply : {"99999999999999\n", "-5\n", "abc\n", "9223372036854775807\n", "20\n<context>"}) {
        // The reply is captured by value so the hook doesn't depend on the loop variable.
        // Returning nullopt leaves a command to the fake's normal answer, so VERSION still
        // succeeds.
        server.setReplyHook([reply](const std::string& line) -> std::optional<std::string> {
            if (line == "PRINT") return reply;
            return std::nullopt;
        });
        log.clear();
        EXPECT_FALSE(connect()) << reply;
        EXPECT_FALSE(client.isConnected());
        client.disconnect();
    }
}

TEST_F(PlutoTest, InvalidAddressAndRefusedConnection) {
    // Only numeric addresses are accepted; a host name is refused and not looked up.
    EXPECT_FALSE(client.connect("pluto.local", server.port()));
    EXPECT_TRUE(log.contains("PlutoSDR: Invalid IP 'pluto.local'"));
    // The port is kept before the stop, so the next connect goes to a port where the fake no
    // longer listens.
    std::uint16_t port = server.port();
    server.stop();
    EXPECT_FALSE(client.connect("127.0.0.1", port));
    EXPECT_TRUE(log.contains("PlutoSDR: control connect failed"));
    EXPECT_EQ(log.count("retry in 500ms"), 0);
}

TEST_F(PlutoTest, RadioSettingsWriteTheAttributes) {
    ASSERT_TRUE(connect());
    EXPECT_TRUE(client.setFrequency(433920000));
    EXPECT_EQ(client.actualFrequency(), 433920000u);
    EXPECT_EQ(server.attribute(phy + "out/altvoltage0/frequency"), "433920000");
    EXPECT_EQ(client.queryFrequency(), 433920000u);

    EXPECT_TRUE(client.setRFBandwidth(1600000));
    EXPECT_EQ(server.attribute(phy + "in/voltage0/rf_bandwidth"), "1600000");
    EXPECT_TRUE(client.setRFPort());
    EXPECT_TRUE(client.powerDownTX());
    EXPECT_EQ(server.attribute(phy + "out/altvoltage1/powerdown"), "1");

    struct Case {
        int db;
        std::string written;
    };
    // Gain is clamped to -1 to 73 dB and written with six decimals: 80 becomes "73.000000" and -5
    // becomes "-1.000000".
    for (const Case& c : std::vector<Case>{{80, "73.000000"}, {-5, "-1.000000"}, {50, "50.000000"}}) {
        // The device starts each round in an automatic mode, so setGain has to write the mode
        // before the value; exactly two writes, in that order, are expected.
        server.setAttribute(phy + "in/voltage0/gain_control_mode", "slow_attack");
        server.clearCommands();
        EXPECT_TRUE(client.setGain(c.db));
        EXPECT_EQ(server.attribute(phy + "in/voltage0/hardwaregain"), c.written);
        auto writes = commandsStartingWith("WRITE");
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_THAT(writes[0], HasSubstr("gain_control_mode"));
        EXPECT_THAT(writes[1], HasSubstr("hardwaregain"));
    }
    // "1" goes out as length 2: the byte and a zero.
    server.clearCommands();
    client.powerDownTX();
    EXPECT_EQ(server.commands().back(), "WRITE ad9361-phy OUTPUT altvoltage1 powerdown 2");
}

TEST_F(PlutoTest, RefusedWriteReportsTheStatus) {
    ASSERT_TRUE(connect());
    server.refuseWrite(phy + "out/altvoltage0/frequency", -22);
    EXPECT_FALSE(client.setFrequency(100000000));
    // The cached frequency follows accepted writes only; after the refusal it still has its
    // initial 0.
    EXPECT_EQ(client.actualFrequency(), 0u);
    EXPECT_TRUE(log.contains("PlutoSDR: WRITE frequency=100000000 failed: -22"));
    // The connection stays usable.
    EXPECT_TRUE(client.setRFBandwidth(1000000));
}

TEST_F(PlutoTest, GainWritesRunOffTheCallersThread) {
    ASSERT_TRUE(connect());
    std::atomic<bool> release{false};
    // Holds the answer to a gain write until release is set, so the later calls find the queue
    // busy. If setGainAsync waited for the device, the test would never reach the line that sets
    // release.
    server.setReplyHook([&](const std::string& line) -> std::optional<std::string> {
        // The device takes its time over the gain.
        if (line.find("hardwaregain") != std::string::npos)
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::nullopt;
    });
    std::atomic<int> calls{0};
    // Not atomic: the callback writes it on the worker, and it is read only after syncControlQueue
    // has waited for that callback.
    std::thread::id worker;
    std::atomic<bool> lastOk{false};
    client.setGainAsync(10, [&](bool) { ++calls; });
    client.setGainAsync(20, [&](bool) { ++calls; });
    client.setGainAsync(30, [&](bool ok) {
        worker = std::this_thread::get_id();
        lastOk = ok;
        ++calls;
    });
    // All three calls returned while the device still holds the first write.
    release = true;
    client.syncControlQueue();
    server.setReplyHook({});
    // Every callback runs, also those whose value was replaced before it was sent.
    EXPECT_EQ(calls.load(), 3);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(server.attribute(phy + "in/voltage0/hardwaregain"), "30.000000");
    // The superseded values never reached the device after the first.
    auto writes = commandsStartingWith("WRITE ad9361-phy INPUT voltage0 hardwaregain");
    // Two writes if the worker had already taken 10 when 30 replaced 20; one if it started only
    // after all three calls.
    EXPECT_LE(writes.size(), 2u);

    client.setGainModeAsync("fast_attack");
    client.syncControlQueue();
    EXPECT_EQ(server.attribute(phy + "in/voltage0/gain_control_mode"), "fast_attack");
}

TEST_F(PlutoTest, HostileAttributeRepliesAreRefused) {
    ASSERT_TRUE(connect());
    struct Case {
        std::string reply;
        std::string logText;
    };
    // A READ reply is a count line, that many bytes and a newline. 18446744073709551617 is 2^64 +
    // 1 and would wrap to a plausible count of 1 in 64 bits; "5\n12" promises five bytes and
    // brings two; the last case has a valid count, but its bytes are not UTF-8.
    for (const Case& c : std::vector<Case>{
             {"-22\n", "bad count '-22' for frequency"},
             {"0\n", "bad count '0' for frequency"},
             {"x12\n", "bad count 'x12' for frequency"},
             {"2000000000\n", "too large for frequency"},
             {"18446744073709551617\n", "bad count '18446744073709551617'"},
             {"5\n12", "recvExact failed for frequency"},
             {"2\n\xff\xfe\n", "value='nil'"},
         }) {
        server.setReplyHook([&](const std::string& line) -> std::optional<std::string> {
            if (line.rfind("READ", 0) == 0) return c.reply;
            return std::nullopt;
        });
        log.clear();
        EXPECT_EQ(client.queryFrequency(), std::nullopt) << c.reply;
        EXPECT_TRUE(log.contains(c.logText)) << c.reply;
    }
    server.setReplyHook({});
    // After every refusal the next exchange is in step again.
    EXPECT_TRUE(client.setFrequency(915000000));
    EXPECT_EQ(client.queryFrequency(), 915000000u);
}

TEST(PlutoFIR, TablesHaveTheirShapes) {
    struct Case {
        std::span<const std::int16_t> taps;
        std::size_t size;
        std::array<int, 5> first;
        int sum;
    };
    // Besides the length, the first five taps and the sum pin each table down, so a lost or
    // altered entry shows. Each sum is close to 65536, a gain of about 2 (6 dB) with taps scaled
    // by 32768, which the "RX 3 GAIN -6" header takes back.
    for (const Case& c : std::vector<Case>{{PlutoSDRFIR::fir_128_4, 128, {-15, -27, -23, -6, 17}, 65542},
                                           {PlutoSDRFIR::fir_128_2, 128, {0, 0, 1, 0, -2}, 65533},
                                           {PlutoSDRFIR::fir_96_2, 96, {-4, 0, 8, 0, -14}, 65529},
                                           {PlutoSDRFIR::fir_64_2, 64, {-58, 0, 83, 0, -127}, 65483}}) {
        ASSERT_EQ(c.taps.size(), c.size);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(c.taps[i], c.first[i]);
        EXPECT_EQ(std::accumulate(c.taps.begin(), c.taps.end(), 0), c.sum);
    }
    auto& t = PlutoSDRFIR::fir_128_4;
    // Tap i equals tap 127 - i: an even-length symmetric filter, with no single centre tap.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(t[i], t[127 - i]);
    EXPECT_EQ(*std::max_element(t.begin(), t.end()), 15921);
    struct HalfBand {
        std::span<const std::int16_t> taps;
        int centre;
        int side;
    };
    // These are half-band filters of odd length, padded with one zero: 127 taps around index 63
    // plus the pad make 128.
    for (const HalfBand& h : std::vector<HalfBand>{{PlutoSDRFIR::fir_128_2, 63, 20837},
                                                   {PlutoSDRFIR::fir_96_2, 47, 20830},
                                                   {PlutoSDRFIR::fir_64_2, 31, 20818}}) {
        EXPECT_EQ(h.taps[h.centre], 32767);
        EXPECT_EQ(h.taps[h.centre - 1], h.side);
        EXPECT_EQ(h.taps[h.centre + 1], h.side);
        EXPECT_EQ(h.taps.back(), 0);
        for (int k = 1; k <= h.centre; ++k) EXPECT_EQ(h.taps[h.centre - k], h.taps[h.centre + k]);
        // The centre index is odd, so the other odd indexes lie an even distance from it, where a
        // half-band filter is zero. For the 64-tap table that means 29 and 33 around the centre
        // 31.
        for (std::size_t i = 1; i < h.taps.size(); i += 2)
            if (static_cast<int>(i) != h.centre) {
                EXPECT_EQ(h.taps[i], 0) << i;
            }
    }
}

TEST(PlutoFIR, TableChoiceByRate) {
    struct Case {
        std::uint32_t hz;
        std::size_t taps;
        int factor;
    };
    // The cases sit on both sides of each limit, and the limits are inclusive: 20000000 still
    // decimates by 4, while 20000001 goes to 2. Higher rates then get shorter tables, from 96 taps
    // down to 64.
    for (const Case& c : std::vector<Case>{{521000, 128, 4},
                                           {20000000, 128, 4},
                                           {20000001, 128, 2},
                                           {40000000, 128, 2},
                                           {40000001, 96, 2},
                                           {53333333, 96, 2},
                                           {53333334, 64, 2}}) {
        auto choice = PlutoSDRFIR::forRate(c.hz);
        EXPECT_EQ(choice.taps.size(), c.taps) << c.hz;
        EXPECT_EQ(choice.factor, c.factor) << c.hz;
    }
}

TEST(PlutoConfig, RateLabels) {
    // Below 1 MS/s the label is in kS/s. Whole megasamples have no decimals, others get three.
    EXPECT_EQ(bm::PlutoSDRConfig::formatSampleRate(521000), "521 kS/s");
    EXPECT_EQ(bm::PlutoSDRConfig::formatSampleRate(1000000), "1 MS/s");
    EXPECT_EQ(bm::PlutoSDRConfig::formatSampleRate(2500000), "2.500 MS/s");
    EXPECT_EQ(bm::PlutoSDRConfig::formatSampleRate(15000000), "15 MS/s");
}

TEST_F(PlutoTest, LowRateWithFirOnStepsThroughThreeMegasamples) {
    // The device already runs at 2 MS/s with the FIR on. That is below the roughly 2.083 MS/s an
    // AD9361 can do without it, so the rate must go up to 3 MS/s before the FIR is turned off to
    // load a new table.
    server.setAttribute(phy + "in_out_voltage_filter_fir_en", "1");
    server.setAttribute(phy + "in/voltage0/sampling_frequency", "2000000");
    server.setAttribute(phy + "out/voltage0/sampling_frequency", "2000000");
    ASSERT_TRUE(connect());
    server.clearCommands();
    EXPECT_TRUE(client.setSampleRate(2000000));
    EXPECT_EQ(client.actualSampleRate(), 2000000u);

    const std::string rate = phy + "out/voltage0/sampling_frequency=";
    int temp = writeIndex(rate + "3000000");
    int firOff = writeIndex(phy + "in_out_voltage_filter_fir_en=0");
    int config = writeIndex(phy + "filter_fir_config=");
    int firOn = writeIndex(phy + "in_out_voltage_filter_fir_en=1");
    int final = writeIndex(rate + "2000000");
    // Checking the first index is enough to catch missing writes: each later one must be larger
    // than the one before, so none can be -1.
    ASSERT_GE(temp, 0);
    EXPECT_LT(temp, firOff);
    EXPECT_LT(firOff, config);
    EXPECT_LT(config, firOn);
    EXPECT_LT(firOn, final);
    EXPECT_GE(indexOf("READ ad9361-phy tx_path_rates"), 0);
    EXPECT_EQ(server.attribute(phy + "out/voltage0/sampling_frequency"), "2000000");

    std::string text = server.firConfig();
    // Two header lines, 128 tap lines and the closing blank line make 131 newlines. Each tap line
    // holds the same coefficient twice, once for RX and once for TX.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 131);
    EXPECT_EQ(text.rfind("RX 3 GAIN -6 DEC 4\nTX 3 GAIN 0 INT 4\n-15,-15\n-27,-27\n", 0), 0u);
    EXPECT_TRUE(text.ends_with("\n\n"));
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_TRUE(log.contains("PlutoSDR: Sample rate requested=2000000 actual=2000000 (FIR dec=4x)"));
}

TEST_F(PlutoTest, HighRateIsWrittenBeforeTheFir) {
    ASSERT_TRUE(connect());
    server.clearCommands();
    EXPECT_TRUE(client.setSampleRate(2500000));
    int rate = writeIndex(phy + "out/voltage0/sampling_frequency=2500000");
    int firOn = writeIndex(phy + "in_out_voltage_filter_fir_en=1");
    ASSERT_GE(rate, 0);
    // 2.5 MS/s can run without the FIR, so there is no temporary rate and tx_path_rates is not
    // read; the rate goes out first and the FIR is turned on after it.
    EXPECT_EQ(writeIndex(phy + "out/voltage0/sampling_frequency=3000000"), -1);
    EXPECT_LT(rate, firOn);
    EXPECT_EQ(indexOf("READ ad9361-phy tx_path_rates"), -1);
    EXPECT_EQ(client.actualSampleRate(), 2500000u);
}

TEST_F(PlutoTest, TxPathRatesDecideTheTemporaryRate) {
    struct Case {
        std::string rates;
        bool temporary;
    };
    // The filter gets 16 taps for each DAC clock in a sample. 4000000 / 1000000 gives 64, too few
    // for the 128-tap table, so the rate is raised first; 8000000 / 1000000 gives exactly 128. A
    // missing or zero TXSAMP leaves no ratio to work out, and no detour is made.
    for (const Case& c : std::vector<Case>{{"BBPLL:1 DAC:4000000 TXSAMP:1000000", true},
                                           {"DAC:8000000 TXSAMP:1000000", false},
                                           {"DAC:8000000", false},
                                           {"DAC:8000000 TXSAMP:0", false}}) {
        server.setAttribute(phy + "tx_path_rates", c.rates);
        // With the FIR off at the start, the detour can only come from the path rates and not from
        // switching the filter off.
        server.setAttribute(phy + "in_out_voltage_filter_fir_en", "0");
        ASSERT_TRUE(connect());
        // This has to drop the recorded writes as well, or the 3000000 of the first case would
        // still be found in the later ones.
        server.clearCommands();
        EXPECT_TRUE(client.setSampleRate(1000000)) << c.rates;
        int temp = writeIndex(phy + "out/voltage0/sampling_frequency=3000000");
        EXPECT_EQ(temp >= 0, c.temporary) << c.rates;
        if (temp >= 0) {
            EXPECT_LT(temp, writeIndex(phy + "in_out_voltage_filter_fir_en=1"));
        }
        EXPECT_EQ(server.attribute(phy + "out/voltage0/sampling_frequency"), "1000000");
        client.disconnect();
    }
}

TEST_F(PlutoTest, RefusedFirStillSetsTheRate) {
    server.refuseWrite(phy + "filter_fir_config");
    ASSERT_TRUE(connect());
    // A refused filter table doesn't fail the rate change: the rate is still written and the FIR
    // stays off.
    EXPECT_TRUE(client.setSampleRate(3000000));
    EXPECT_TRUE(log.contains("PlutoSDR: FIR config write failed"));
    EXPECT_EQ(client.actualSampleRate(), 3000000u);
    EXPECT_EQ(server.attribute(phy + "in_out_voltage_filter_fir_en"), "0");
}

TEST_F(PlutoTest, ReadBackParsing) {
    ASSERT_TRUE(connect());
    struct Case {
        std::string value;
        std::optional<std::uint32_t> rate;
    };
    // A fraction is cut off, so 2083333.333333 reads as 2083333. 4294967296 is 2^32, one more than
    // 32 bits hold, and text after the digits makes the whole value invalid.
    for (const Case& c : std::vector<Case>{{"2083333.333333", 2083333u},
                                           {"30720000", 30720000u},
                                           {"4294967296", std::nullopt},
                                           {"nan", std::nullopt},
                                           {"12abc", std::nullopt}}) {
        server.setAttribute(phy + "out/voltage0/sampling_frequency", c.value);
        EXPECT_EQ(client.querySampleRate(), c.rate) << c.value;
    }
}

// ---- Streaming --------------------------------------------------------------------------------

// The newest samples against the pattern at the same stream positions: the fake serves as fast
// as loopback allows, so on a loaded machine the ring may have wrapped before the stop, and a
// loss or repeat anywhere in the stream would shift these.
bool ringMatchesPattern(bm::IQRingBuffer& ring, std::int64_t complexSamples) {
    // Positions count floats, two per complex sample. Call this only after a stop, since a running
    // stream would move the write position and could overwrite the part being read.
    const std::int64_t from = ring.writePosition() - 2 * complexSamples;
    if (from < 0) return false;
    ring.seekToPosition(from);
    std::vector<float> values(2 * static_cast<std::size_t>(complexSamples));
    if (ring.readSequential(complexSamples, values.data()) != complexSamples) return false;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const auto at = static_cast<std::size_t>(from) + k;
        // The ring holds 16-bit values divided by 32768, a power of two, so multiplying back gives
        // the exact integer.
        if (static_cast<std::int16_t>(values[k] * 32768.0f) != FakeIIOD::patternValue(at)) return false;
    }
    return true;
}

TEST_F(PlutoTest, StreamsSamplesBitExact) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(client.startStreaming(2000000));
    EXPECT_TRUE(client.startStreaming(2000000));  // already running: nothing new
    EXPECT_EQ(server.openCount(), 1);
    ASSERT_TRUE(waitFor([&] { return client.chunksReceived() >= 4; }));
    client.stopStreaming();
    // A 65536-byte chunk holds 16384 complex samples of four bytes, so the four chunks waited for
    // cover this range.
    EXPECT_TRUE(ringMatchesPattern(client.ringBuffer(), 4 * 16384));
    EXPECT_EQ(client.readErrors(), 0);
    EXPECT_TRUE(log.contains("PlutoSDR: Channel mask: '00000003', first chunk size: 65536"));
    EXPECT_TRUE(log.contains("PlutoSDR: First 8 int16 values: [3, 7922,"));
    EXPECT_TRUE(log.contains("PlutoSDR: Streaming stopped — "));
    EXPECT_FALSE(client.streamEnded());
}

TEST_F(PlutoTest, SplitChunksCarryOneMaskLine) {
    // Each chunk now has half the usual size, 8192 samples, so six of them make the 3 x 16384
    // compared below. Looking for a mask line before a chunk that has none would eat sample bytes
    // and shift the pattern.
    server.setChunkBytes(32768);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(client.startStreaming(2000000));
    ASSERT_TRUE(waitFor([&] { return client.chunksReceived() >= 6; }));
    client.stopStreaming();
    EXPECT_EQ(client.readErrors(), 0);
    EXPECT_EQ(client.ringBuffer().packetsReceived(), client.chunksReceived());
    EXPECT_TRUE(ringMatchesPattern(client.ringBuffer(), 3 * 16384));
}

TEST_F(PlutoTest, StartBeforeConnectFails) {
    EXPECT_FALSE(client.startStreaming(2000000));
    EXPECT_TRUE(log.contains("PlutoSDR: Not connected, can't start streaming"));
}

TEST_F(PlutoTest, ErrorRepliesLeadToAReopen) {
    // Counts down to zero, so exactly three requests fail. That is the number of errors in a row
    // that triggers a reopen, and the reopened stream then gets real data.
    std::atomic<int> bad{3};
    server.setReadbufHook([&](int, int) -> std::optional<std::string> {
        if (bad.load() > 0) {
            --bad;
            return std::string("-110\n");
        }
        return std::nullopt;
    });
    ASSERT_TRUE(connect());
    ASSERT_TRUE(client.startStreaming(2000000));
    ASSERT_TRUE(waitFor([&] { return client.chunksReceived() >= 2; }));
    client.stopStreaming();
    EXPECT_EQ(client.readErrors(), 3);
    // One open for the start and one for the reopen.
    EXPECT_EQ(server.openCount(), 2);
    EXPECT_TRUE(log.contains("PlutoSDR: READBUF error code: -110"));
    EXPECT_TRUE(log.contains("PlutoSDR: 3 consecutive errors — reopening stream"));
    EXPECT_TRUE(log.contains("PlutoSDR: Stream reopened successfully"));
    EXPECT_EQ(log.count("PlutoSDR: Channel mask:"), 1);  // the first chunk after the reopen
    server.stop();  // before the hook's state goes
}

TEST_F(PlutoTest, HostileChunkRepliesAreCountedNotTrusted) {
    struct Case {
        std::string reply;
        std::string logText;
    };
    // 70000 is over the limit of 65792 (65536 + 256), the twenty nines don't fit in 64 bits, and
    // the empty reply leaves no size line to read.
    for (const Case& c : std::vector<Case>{{"70000\n00000003\n", "PlutoSDR: Chunk too large: 70000 > 65792"},
                                           {"99999999999999999999\n", "PlutoSDR: Bad chunk size line: '99999999999999999999'"},
                                           {"", "PlutoSDR: recvLine failed for chunk size"}}) {
        // Shared with the hook, which may still be called for an old connection after this round's
        // variables are gone.
        auto bad = std::make_shared<std::atomic<int>>(1);
        // Only the first request of a new stream connection: an earlier test round's connection
        // may still be finishing its last request (and may still call this hook).
        server.setReadbufHook([bad, reply = c.reply](int index, int) -> std::optional<std::string> {
            // The exchange lets a single request take the bad reply, even if two connections ask
            // at the same time.
            if (index == 0 && bad->exchange(0) == 1) return reply;
            return std::nullopt;
        });
        log.clear();
        ASSERT_TRUE(connect());
        ASSERT_TRUE(client.startStreaming(2000000));
        ASSERT_TRUE(waitFor([&] { return client.readErrors() >= 1; })) << c.reply;
        client.stopStreaming();
        EXPECT_TRUE(log.contains(c.logText)) << c.reply;
        client.disconnect();
    }
}

TEST_F(PlutoTest, StreamThatGivesUpIsReportedAndCanRestart) {
    std::atomic<bool> broken{true};
    // Reads keep failing until the client reopens, and the hook below then refuses that OPEN. The
    // openCount condition lets the very first OPEN through, so the stream does start before it
    // breaks.
    server.setReadbufHook([&](int, int) -> std::optional<std::string> {
        if (broken.load()) return std::string("-5\n");
        return std::nullopt;
    });
    server.setReplyHook([&](const std::string& line) -> std::optional<std::string> {
        if (broken.load() && line.rfind("OPEN", 0) == 0 && server.openCount() >= 1) return std::string("-19\n");
        return std::nullopt;
    });
    ASSERT_TRUE(connect());
    std::atomic<int> ended{0};
    client.setStreamEndedHandler([&] { ++ended; });
    ASSERT_TRUE(client.startStreaming(2000000));
    // The handler runs once the end is known.
    ASSERT_TRUE(waitFor([&] { return ended.load() == 1; }));
    EXPECT_TRUE(client.streamEnded());
    EXPECT_TRUE(log.contains("PlutoSDR: Stream reopen OPEN failed"));
    EXPECT_TRUE(log.contains("PlutoSDR: Stream reopen failed, giving up"));

    // A new start replaces the ended stream instead of claiming it is running.
    broken = false;
    ASSERT_TRUE(client.startStreaming(2000000));
    EXPECT_FALSE(client.streamEnded());
    ASSERT_TRUE(waitFor([&] { return client.chunksReceived() >= 1; }));
    client.disconnect();
    // The disconnect ended the second stream on request, so the handler is not called again.
    EXPECT_EQ(ended.load(), 1);
    server.stop();
}

TEST_F(PlutoTest, StopWhileWaitingForData) {
    std::atomic<bool> hold{true}, asked{false};
    server.setReadbufHook([&](int, int) -> std::optional<std::string> {
        asked = true;
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::string("0\n");
    });
    ASSERT_TRUE(connect());
    ASSERT_TRUE(client.startStreaming(2000000));
    // The stop must find the stream waiting on the device, not before its first request.
    ASSERT_TRUE(waitFor([&] { return asked.load(); }));
    // The hook still holds the reply here, so the stop can only return by breaking off the read
    // instead of waiting for the device.
    client.stopStreaming();
    // Lets the hook return, so the server's stop below isn't left waiting for it.
    hold = false;
    EXPECT_FALSE(client.isStreaming());
    // A read cut short by the stop is not an error.
    EXPECT_EQ(client.readErrors(), 0);
    EXPECT_TRUE(log.contains("PlutoSDR: Streaming stopped — 0 chunks, 0 errors"));
    server.stop();
}

// ---- Hostile daemons ---------------------------------------------------------------------------

// A daemon that answers whatever it is asked with an endless drip of digits, one every 100 ms:
// never a whole line, never silent for long.
class DrippingDaemon {
public:
    // The socket already listens before the thread starts, so a client can connect as soon as the
    // constructor returns. No port is set before bind, so the system picks a free one, which
    // getsockname then reports.
    DrippingDaemon() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listenFd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            // Serves a single connection, then the thread ends.
            const int c = ::accept(listenFd_, nullptr, nullptr);
            while (c >= 0 && !stop_.load()) {
                // Without MSG_NOSIGNAL, a send after the client has closed would raise SIGPIPE and
                // end the test process.
                if (::send(c, "1", 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (c >= 0) ::close(c);
        });
    }
    ~DrippingDaemon() {
        // The flag ends the drip within about one 100 ms pause. The shutdown wakes an accept that
        // no client ever reached, so the join can't hang, and the descriptor is closed only once
        // the thread no longer uses it.
        stop_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        ::close(listenFd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(PlutoHostile, DrippedVersionLineEndsAtTheExchangeDeadline) {
    LogCapture log;
    DrippingDaemon daemon;
    PlutoSDRClient client{1 << 16};
    const auto begin = std::chrono::steady_clock::now();
    // A byte arrives every 100 ms, so a timeout on each receive would keep starting over. Only a
    // deadline for the whole exchange ends this.
    EXPECT_FALSE(client.connect("127.0.0.1", daemon.port()));
    EXPECT_LT(secondsSince(begin), 5.0);  // one 2 s exchange, not a line's worth of drips
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(log.contains("PlutoSDR: VERSION handshake failed"));
}

TEST(PlutoHostile, DisconnectDoesNotWaitForAStalledExchange) {
    LogCapture log;
    DrippingDaemon daemon;
    PlutoSDRClient client{1 << 16};
    std::thread connecting([&] { client.connect("127.0.0.1", daemon.port()); });
    ASSERT_TRUE(waitFor([&] { return client.isConnected(); }));  // in the handshake
    // Gives the client time to be waiting for the rest of the version line, so the disconnect
    // meets an exchange that is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto begin = std::chrono::steady_clock::now();
    client.disconnect();
    const double took = secondsSince(begin);
    connecting.join();
    // Less than the 2 s exchange limit, so the disconnect must have cut the exchange short and not
    // waited it out. The time was taken before the join, which is not part of it.
    EXPECT_LT(took, 1.0);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(PlutoTest, EmptyRepliesArePacedNotAskedAgainAtOnce) {
    std::atomic<int> asked{0};
    server.setReadbufHook([&](int, int) -> std::optional<std::string> {
        ++asked;
        return std::string("0\n");
    });
    ASSERT_TRUE(connect());
    ASSERT_TRUE(client.startStreaming(2000000));
    ASSERT_TRUE(waitFor([&] { return asked.load() >= 1; }));
    // Counting from here leaves out the first request, so the half second measures only repeats.
    const int first = asked.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int inHalfASecond = asked.load() - first;
    // It asks again, however long a loaded machine keeps the stream thread waiting.
    EXPECT_TRUE(waitFor([&] { return asked.load() > first; }));
    client.stopStreaming();
    // 150 in 500 ms allows one request about every 3.3 ms.
    EXPECT_LE(inHalfASecond, 150);  // a short pause between asks; without one, thousands
    EXPECT_EQ(client.readErrors(), 0);
    server.stop();  // before the hook's counter goes
}

// ---- The fake against the real client tool ----------------------------------------------------

TEST(FakeIIODPeer, IioInfoListsTheContext) {
    if (access("/usr/bin/iio_info", X_OK) != 0) GTEST_SKIP() << "iio_info not installed (Debian package libiio-utils)";
    FakeIIOD server;
    ASSERT_TRUE(server.start());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Built before the fork: the server's threads don't exist in the child, and a lock one of them
    // held, such as the allocator's, would stay locked there.
    std::string uri = "ip:127.0.0.1:" + std::to_string(server.port());
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // Errors go into the same pipe, so the failure message below can show them.
        dup2(out[1], 2);
        close(out[0]);
        execl("/usr/bin/iio_info", "iio_info", "-u", uri.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves without running the test process's exit
        // handlers in the child.
        _exit(127);
    }
    // The parent must close its copy of the write end, or the read loop would never see the end of
    // the output.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    // Waited for only after the pipe is drained: a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_THAT(text, HasSubstr("iio:device0: ad9361-phy"));
    EXPECT_THAT(text, HasSubstr("iio:device1: cf-ad9361-lpc (buffer capable)"));
    EXPECT_THAT(text, HasSubstr("attr  0: frequency value: 2400000000"));
    // The tool splits the fake's version string "0.24.fakeiio" into a number and a tag, so this
    // also checks that the string has the form a real client expects.
    EXPECT_THAT(text, HasSubstr("Backend version: 0.24 (git tag: fakeiio)"));
}

}  // namespace
