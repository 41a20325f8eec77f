// The bm-receiver-sim program as a user runs it: start, answer a control client, stop on SIGTERM.
#include "sources/network/pavlix_connection.h"

#include "platform/socket.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>


#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <regex>

namespace bm {
namespace {

using namespace std::chrono_literals;

using bmtest::SimProcess;

TEST(ReceiverSimProgram, ServesAControlClientAndStopsOnSigterm) {
    // Port 0 lets the system choose, so parallel runs do not collide. waitForPort then gets the
    // number from the running program, and 0 from it means that none was found.
    SimProcess sim({"--model", "pavlix", "--port", "0", "--serial", "PX-42"});
    const std::uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();

    bmtest::LogCapture log;
    ControlTimeouts t;
    t.io = 3000ms;
    PavlixConnection client(Clock::real(), t);
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    client.queryDeviceInfo();
    EXPECT_EQ(client.deviceName(), "Pavlix");
    EXPECT_EQ(client.serialNumber(), "PX-42");
    EXPECT_EQ(client.setSampleRate(250'000), 250'000u);
    EXPECT_TRUE(client.startStreaming());
    EXPECT_TRUE(client.stopStreaming());
    client.disconnect();

    // A process killed by the signal's default action would have no normal exit code. Exit code 0
    // and the closing line together show that the program handles SIGTERM and ends by itself.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(), 0) << sim.output();
    EXPECT_NE(sim.output().find("ReceiverSim: stopping"), std::string::npos);
}

TEST(ReceiverSimProgram, StreamsTheChosenSignalToTheClientThatStartedStreaming) {
    SimProcess sim({"--model", "pavlix", "--port", "0", "--modulation", "cw", "--offset", "50000", "--level", "-10",
                    "--noise", "-120"});
    const std::uint16_t port = sim.waitForPort();
    ASSERT_NE(port, 0) << sim.output();
    std::string error;
    // The stream arrives on the UDP port with the same number as the TCP control port; the two
    // protocols have separate port spaces, so both can be open. Binding comes before
    // startStreaming, or the first packets would find no receiver.
    Fd udp = udpBind(*parseIPv4("127.0.0.1"), port, 1 << 20, error);
    ASSERT_TRUE(udp) << error;

    bmtest::LogCapture log;
    PavlixConnection client;
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    EXPECT_EQ(client.setSampleRate(1'000'000), 1'000'000u);
    ASSERT_TRUE(client.startStreaming());

    // Native packets of 256 samples: a CW carrier 50 kHz up, 10 dB below full scale.
    std::uint8_t buf[2048];
    const IoResult r = recvSome(udp.get(), std::as_writable_bytes(std::span(buf)), 10000ms);
    ASSERT_TRUE(r.ok());
    // Four header bytes and 256 samples of 4 bytes each, 1028 in all. That is 0x0404, the low part
    // of the header word checked next.
    ASSERT_EQ(r.bytes, 4u + 256 * 4);
    EXPECT_EQ(buf[0] | (buf[1] << 8), 0x8404);
    // -10 dB as an amplitude ratio is 10^(-10/20), about 0.316, so each sample should have a
    // magnitude near 10362. The allowed 3.0 covers rounding and the noise at -120 dB.
    const double expected = 32767.0 * std::pow(10.0, -0.5);
    std::complex<double> turn;  // sample-to-sample rotation, averaged
    std::complex<double> prev;
    for (int k = 0; k < 256; ++k) {
        const auto i = static_cast<std::int16_t>(buf[4 + 4 * k] | (buf[5 + 4 * k] << 8));
        const auto q = static_cast<std::int16_t>(buf[6 + 4 * k] | (buf[7 + 4 * k] << 8));
        const std::complex<double> z(i, q);
        EXPECT_NEAR(std::abs(z), expected, 3.0);
        // The product with the conjugate of the previous sample has the phase step between them as
        // its angle. Adding the products up before taking the angle averages the noise out; the
        // first sample has no predecessor.
        if (k > 0) turn += z * std::conj(prev);
        prev = z;
    }
    // At 1,000,000 samples per second, 50 kHz is 0.05 of a turn per sample, about 0.314 rad.
    // Dividing by 2π and multiplying by the rate gives Hz, and the positive sign shows that the
    // carrier lies above the centre.
    EXPECT_NEAR(std::arg(turn) / (2 * std::numbers::pi) * 1e6, 50000.0, 50.0);

    EXPECT_TRUE(client.stopStreaming());
    client.disconnect();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(), 0) << sim.output();
    EXPECT_NE(sim.output().find("streaming to 127.0.0.1"), std::string::npos) << sim.output();
}

// The faults a user can play from the command line, each seen by a control client as it would
// see a real receiver misbehave.
TEST(ReceiverSimProgram, FaultsRefuseFallSilentOrNameAnotherDevice) {
    struct Case {
        const char* fault;
        const char* line;       // what the program says at start
        std::string name;       // the device name the client reads
        std::uint32_t rate;     // what a rate set gets back (0: refused or unanswered)
        bool streams;
    };
    // To the client, a refusal and silence look alike: no name, rate 0 and no stream. Only the
    // program's start line tells them apart. With the wrong name, everything else still works.
    const Case cases[] = {
        {"nak", "ReceiverSim: fault nak — every request gets a NAK", "", 0, false},
        {"silent", "ReceiverSim: fault silent — requests are read and never answered", "", 0, false},
        {"wrong-device", "ReceiverSim: fault wrong-device — reporting the device name 'Wenhart'", "Wenhart", 250'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        SimProcess sim({"--model", "pavlix", "--port", "0", "--fault", c.fault});
        const std::uint16_t port = sim.waitForPort();
        ASSERT_NE(port, 0) << sim.output();
        // The line is used as a regular expression, so a new case whose text has parentheses or
        // other special characters must escape them.
        ASSERT_FALSE(sim.waitFor(std::regex(c.line)).empty()) << sim.output();
        bmtest::LogCapture log;
        ControlTimeouts t;
        t.io = 500ms;  // the silent case waits this long for each reply
        PavlixConnection client(Clock::real(), t);
        // Connecting succeeds under all three faults, because they act on requests and not on the
        // TCP connection.
        ASSERT_TRUE(client.connect("127.0.0.1", port));
        client.queryDeviceInfo();
        EXPECT_EQ(client.deviceName(), c.name);
        EXPECT_EQ(client.setSampleRate(250'000), c.rate);
        EXPECT_EQ(client.startStreaming(), c.streams);
        client.disconnect();
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.waitExit(), 0) << sim.output();
    }
}

// The timed faults: some seconds into the stream the receiver is switched off (every connection
// closes) or its data path dies (no more UDP, the control connection stays and answers).
TEST(ReceiverSimProgram, FaultsDropOrStallTheStreamAfterSomeSeconds) {
    for (const char* fault : {"drop-after=0.5", "stall-after=0.5"}) {
        SCOPED_TRACE(fault);
        // True when the text starts with "drop": rfind with position 0 can match only at the
        // beginning.
        const bool drop = std::string(fault).rfind("drop", 0) == 0;
        SimProcess sim({"--model", "pavlix", "--port", "0", "--fault", fault});
        const std::uint16_t port = sim.waitForPort();
        ASSERT_NE(port, 0) << sim.output();
        std::string error;
        Fd udp = udpBind(*parseIPv4("127.0.0.1"), port, 1 << 20, error);
        ASSERT_TRUE(udp) << error;

        bmtest::LogCapture log;
        PavlixConnection client;
        ASSERT_TRUE(client.connect("127.0.0.1", port));
        EXPECT_EQ(client.setSampleRate(250'000), 250'000u);
        ASSERT_TRUE(client.startStreaming());
        std::uint8_t buf[2048];
        // Proves that packets did flow; without it, the silence checked below could just mean that
        // the stream never began.
        ASSERT_TRUE(recvSome(udp.get(), std::as_writable_bytes(std::span(buf)), 10000ms).ok()) << "the stream begins";
        const std::string said = drop ? "ReceiverSim: fault drop-after=0.5 — closing every connection"
                                      : "ReceiverSim: fault stall-after=0.5 — UDP stream stopped, control connection kept open";
        // Waits until the program reports the fault, so that the reading below does not take a
        // pause before it for the end of the stream.
        ASSERT_FALSE(sim.waitFor(std::regex(said)).empty()) << sim.output();
        // Whatever was in flight is read away; then nothing more comes.
        while (recvSome(udp.get(), std::as_writable_bytes(std::span(buf)), 300ms).ok()) {
        }
        EXPECT_FALSE(recvSome(udp.get(), std::as_writable_bytes(std::span(buf)), 1000ms).ok()) << "no UDP after the fault";
        if (drop) {
            EXPECT_TRUE(client.peerClosed());
        } else {
            EXPECT_FALSE(client.peerClosed());
            // Asks for a rate other than the 250,000 set before, so the right value can only come
            // from a new exchange.
            EXPECT_EQ(client.setSampleRate(500'000), 500'000u) << "the control connection still answers";
        }
        client.disconnect();
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.waitExit(), 0) << sim.output();
    }
}

TEST(ReceiverSimProgram, RejectsBadArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"--model", "nonesuch"}, {"--port", "70000"}, {"--port", "12ab"}, {"--port", "-1"}, {"--frequency", "1"},
        {"--port"}, {"--modulation", "ssb"}, {"--level", "3"}, {"--offset", "1e9"}, {"--noise", "nan"},
        {"--fault", "crash"}, {"--fault", "drop-after=x"}, {"--fault", "stall-after=-1"}, {"--fault", "drop-after"},
        {"--vectors", "0"}, {"--vectors", "4094"}, {"--vectors", "514.5"}, {"--vectors", "many"},
        {"--signal", "busy"}, {"--write-file", ""}, {"--seconds", "0"}, {"--rate", "5"}, {"--file-format", "wav"}};
    for (const auto& args : cases) {
        SimProcess sim(args);
        // Exit code 2 stands for a bad command line, while the tests below expect 1 for a file or
        // address that cannot be used. The size check is there for the case with an option and no
        // value, where args[1] does not exist.
        EXPECT_EQ(sim.waitExit(), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n" << sim.output();
    }
}

TEST(ReceiverSimProgram, WritesTheSignalToAFileAndEnds) {
    bmtest::TempDir dir;
    struct Case {
        std::vector<std::string> format;
        std::size_t bytesPerSample;
    };
    // With no format given, the program writes 8 bytes per sample, the same size as cf32; cs16
    // takes 4.
    for (const Case& c : {Case{{}, 8}, Case{{"--file-format", "cs16"}, 4}, Case{{"--file-format", "cf32"}, 8}}) {
        // The first and third cases share a name, so the last run writes over an existing file.
        // Its size still has to match, which it would not if the program appended.
        const std::string path = dir.path() + "/moving" + std::to_string(c.bytesPerSample);
        std::vector<std::string> args = {"--write-file", path, "--signal", "moving", "--rate", "100000", "--seconds", "0.5"};
        args.insert(args.end(), c.format.begin(), c.format.end());
        SimProcess sim(args);
        ASSERT_EQ(sim.waitExit(), 0) << sim.output();
        EXPECT_NE(sim.output().find("wrote 0.5 s of the moving signal at 100000 S/s to " + path), std::string::npos)
            << sim.output();
        // Opened at the end, so tellg gives the size: 0.5 s at 100,000 samples per second is
        // 50,000 samples, or 400,000 bytes at 8 each. For a missing file tellg gives -1, which the
        // cast turns into a huge number, and the check fails.
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        EXPECT_EQ(static_cast<std::size_t>(f.tellg()), 50'000 * c.bytesPerSample);
    }
    // The directory "none" does not exist, so opening the file fails. The message has to carry
    // both the path and the system's reason.
    SimProcess refused({"--write-file", dir.path() + "/none/x.cf32"});
    EXPECT_EQ(refused.waitExit(), 1);
    EXPECT_NE(refused.output().find("cannot write " + dir.path() + "/none/x.cf32: No such file or directory"),
              std::string::npos)
        << refused.output();
}

TEST(ReceiverSimProgram, ReportsAnAddressItCannotUse) {
    // The address has to be numeric; a host name is refused even when it could be resolved.
    SimProcess sim({"--bind", "localhost", "--port", "0"});
    EXPECT_EQ(sim.waitExit(), 1);
    EXPECT_NE(sim.output().find("invalid bind address 'localhost'"), std::string::npos) << sim.output();
}

}  // namespace
}  // namespace bm
