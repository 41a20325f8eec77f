// Demodulated audio while the display falls behind: the whole program plays a 2 MS/s recording
// (a WFM or an AM carrier with a 1 kHz tone) while its frames come at 15 a second with a 250 ms
// stall now and then, into a sound server's null sink that takes 48 kHz on the machine's clock,
// as a sound card does (SDL's disk driver takes whatever its sleeps allow, so it cannot judge a
// pitch). What the sink played must hold the tone whole: no gap, no phase jump, nothing dropped
// by the ring (its overflow report stays silent), and its pitch over 10 s within 0.01 %.
#include "app/application.h"
#include "engine/display_engine.h"
#include "files/file_fixtures.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/float_file.h"
#include "support/log_capture.h"
#include "support/pulse_server.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <regex>
#include <sstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 2'000'000;
constexpr double kCenter = 100'000'000;
constexpr double kToneHz = 1'000;
constexpr double kAudioRate = 48'000;

struct Case {
    const char* name;
    DemodMode mode;
    double carrier;                  // Hz above the centre
    double deviation;                // FM: peak deviation in Hz; 0 for 50 % AM
    double loCut, hiCut;             // the passband; 0, 0: the mode's own
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Two seconds of the carrier: whole periods of carrier and tone, so the player's loop joins
// without a jump in phase or modulation.
std::vector<int16_t> recording(const Case& c) {
    const auto n = static_cast<std::size_t>(2 * kRate);
    std::vector<int16_t> iq(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / kRate;
        const double m = std::sin(2 * std::numbers::pi * kToneHz * t);
        const double ph = 2 * std::numbers::pi * c.carrier * t + (c.deviation > 0 ? c.deviation / kToneHz * m : 0.0);
        const double a = c.deviation > 0 ? 12000 : 8000 * (1 + 0.5 * m);
        iq[2 * k] = static_cast<int16_t>(std::lround(a * std::cos(ph)));
        iq[2 * k + 1] = static_cast<int16_t>(std::lround(a * std::sin(ph)));
    }
    return iq;
}

// The command run at real-time priority where this user may ask for it (a sound card's clock
// is never held up by a busy machine; a sound server at normal priority is).
std::vector<std::string> realtime(std::vector<std::string> command) {
    rlimit limit{};
    if (geteuid() == 0 || (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= 10))
        command.insert(command.begin(), {"chrt", "-f", "10"});
    return command;
}

// A private sound server with one 48 kHz mono float sink, and a recorder of its monitor.
class NullSink {
public:
    explicit NullSink(const std::string& dir)
        : server_(dir, {"module-null-sink sink_name=bmtest rate=48000 channels=1 format=float32le"}, realtime({})) {
        // The server keeps real-time priority for its sink's thread only and drops its main
        // thread, which passes the sink's requests on to the client, to normal priority. There
        // another process starting on the same core held it up for 60 ms: the stream ran dry
        // and the recording had a gap that the program never caused. Raised where allowed.
        if (ok()) {
            const sched_param priority{.sched_priority = 10};
            sched_setscheduler(server_.pid(), SCHED_FIFO, &priority);
        }
    }
    bool ok() const { return server_.ok(); }
    void record(const std::string& path) {
        recorder_ = std::make_unique<bmtest::ChildProcess>(realtime({
            "parec", "-d", "bmtest.monitor", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
            "--latency-msec=20", "--file-format=raw", path}));
    }
    // The latency lines of the server's playback streams (ours is the only one).
    std::string streamLatency() {
        bmtest::ChildProcess pactl({"pactl", "list", "sink-inputs"});
        pactl.waitExit();
        std::string lines;
        std::istringstream in(pactl.output());
        for (std::string line; std::getline(in, line);)
            if (line.find("Latency") != std::string::npos) lines += line + "\n";
        return lines;
    }
    void stopRecording() {
        if (!recorder_) return;
        recorder_->signal(SIGINT);
        recorder_->waitExit();
    }
    ~NullSink() { stopRecording(); }

private:
    bmtest::PulseServer server_;
    std::unique_ptr<bmtest::ChildProcess> recorder_;
};

using bmtest::readFloats;

// The tone in 10 ms pieces: amplitude and phase of each against a 1 kHz reference.
struct Pieces {
    std::vector<double> amplitude, phase;  // phase unwrapped
};

Pieces tonePieces(std::span<const float> x) {
    constexpr std::size_t kPiece = 480;
    Pieces p;
    double last = 0;
    for (std::size_t at = 0; at + kPiece <= x.size(); at += kPiece) {
        std::complex<double> z;
        for (std::size_t n = 0; n < kPiece; ++n) {
            const double w = 2 * std::numbers::pi * kToneHz * static_cast<double>(at + n) / kAudioRate;
            z += static_cast<double>(x[at + n]) * std::polar(1.0, -w);
        }
        double ph = std::arg(z);
        if (!p.phase.empty()) ph = last + std::remainder(ph - last, 2 * std::numbers::pi);
        last = ph;
        p.amplitude.push_back(2 * std::abs(z) / kPiece);
        p.phase.push_back(ph);
    }
    return p;
}

class AudioPacingE2E : public ::testing::TestWithParam<Case> {};

TEST_P(AudioPacingE2E, ASlowAndStallingDisplayLeavesTheToneWholeAndAtItsPitch) {
    const Case& c = GetParam();
    bmtest::AppDriver d;
    ASSERT_TRUE(d.ok());
    NullSink sink(d.home() + "/pulse");
    ASSERT_TRUE(sink.ok()) << "pulseaudio did not start";
    // The demodulator's output opens when demodulation starts, on the driver named then.
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    bmtest::LogCapture log;

    const std::string wav = d.home() + "/tone.wav";
    bmtest::writeBytes(wav, bmtest::plainWav(static_cast<uint32_t>(kRate), recording(c)));
    AppState& s = d.state();
    DisplayEngine& engine = *d.app().engine();
    s.source = SourceType::wavFile;
    s.wavIsLooping = true;
    d.frames(2);
    ASSERT_TRUE(engine.openWAVFile(wav, s));
    ASSERT_TRUE(bmtest::runUntil(d, [&] { return s.wavSampleRate.get() == kRate; }));
    s.centerFrequency = kCenter;
    s.switchDemodMode(c.mode);
    s.demodFrequency = kCenter + c.carrier;
    if (c.loCut != 0 || c.hiCut != 0) {
        s.demodLoCut = c.loCut;
        s.demodHiCut = c.hiCut;
    }
    const std::string played = d.home() + "/played.raw";
    sink.record(played);
    engine.startWAVPlayback(s);

    // 15 frames a second, and every 2 s the main thread stalls for 250 ms.
    const auto end = Clock::now() + std::chrono::seconds(14);
    auto next = Clock::now();
    std::vector<std::string> serverHolds;  // the sound server's view of our stream, now and then
    for (int frame = 1; Clock::now() < end; ++frame) {
        if (frame % 40 == 0 && serverHolds.size() < 3) serverHolds.push_back(sink.streamLatency());
        d.frames(1);
        next += std::chrono::milliseconds(frame % 30 == 0 ? 250 : 66);
        std::this_thread::sleep_until(next);
    }
    EXPECT_TRUE(s.demodIsPlaying.get());
    // SDL's thread refills the server's buffer; it must outlast a late wake-up of that thread
    // (some 70 ms on a busy or virtual machine), or the server plays silence and all that follows
    // comes later. One device buffer (43 ms) is all SDL asks for by itself; with our request the
    // server holds 60–100 ms, less only at a moment the thread is late.
    std::string said;
    double mostHeld = 0;  // ms queued in the stream and the sink at the fullest look
    for (const auto& holds : serverHolds) {
        said += holds;
        std::smatch b, k;
        if (std::regex_search(holds, b, std::regex(R"(Buffer Latency: (\d+) usec)")) &&
            std::regex_search(holds, k, std::regex(R"(Sink Latency: (\d+) usec)")))
            mostHeld = std::max(mostHeld, (std::stod(b[1].str()) + std::stod(k[1].str())) / 1000);
    }
    EXPECT_GE(mostHeld, 50) << said;
    engine.stopWAVPlayback(s);
    d.frames(2);
    sink.stopRecording();

    std::string audioLines;  // what the output said, for a failure to show
    for (const auto& line : log.lines())
        if (line.find("AUDIO") != std::string::npos || line.find("AudioOutput") != std::string::npos)
            audioLines += line + "\n";
    EXPECT_EQ(log.count("AUDIO OVERFLOW"), 0) << "the ring dropped audio:\n" << audioLines;
    EXPECT_EQ(log.count("AUDIO UNDERRUN"), 0) << "the ring ran dry:\n" << audioLines;
    const auto audio = readFloats(played);
    const auto first = std::find_if(audio.begin(), audio.end(), [](float v) { return std::fabs(v) > 1e-3f; });
    ASSERT_NE(first, audio.end()) << "nothing was played";
    // From the second second on, ten seconds.
    const auto from = static_cast<std::size_t>(first - audio.begin()) + 48'000;
    ASSERT_GE(audio.size(), from + 480'000) << "played " << audio.size() / kAudioRate << " s";
    const Pieces p = tonePieces(std::span<const float>(audio).subspan(from, 480'000));

    std::vector<double> sorted = p.amplitude;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double typical = sorted[sorted.size() / 2];
    ASSERT_GT(typical, 0.01);
    int gaps = 0, jumps = 0;
    for (std::size_t k = 0; k < p.phase.size(); ++k) {
        if (p.amplitude[k] < 0.7 * typical) ++gaps;
        // A sample lost or repeated moves the 1 kHz tone's phase by 0.13 rad at once; the rate
        // lock's slow steering moves it by far less than 0.01 rad in a piece.
        if (k >= 2 && std::fabs(p.phase[k] - 2 * p.phase[k - 1] + p.phase[k - 2]) > 0.05) ++jumps;
    }
    EXPECT_EQ(gaps, 0) << "pieces of 10 ms with the tone missing or cut";
    EXPECT_EQ(jumps, 0) << "phase jumps (samples dropped or repeated)";
    // Pitch: the phase's slope from the first to the last piece, over ten seconds.
    const double seconds = static_cast<double>(p.phase.size() - 1) * 0.01;
    const double pitch = kToneHz + (p.phase.back() - p.phase.front()) / (2 * std::numbers::pi * seconds);
    EXPECT_NEAR(pitch, kToneHz, kToneHz * 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AudioPacingE2E,
    ::testing::Values(
        // Broadcast FM 250 kHz above the centre, 75 kHz deviation, the filter 100 kHz to either side.
        Case{"WFM", DemodMode::wfm, 250'000, 75'000, -100'000, 100'000},
        // 50 % AM 100 kHz above the centre in the mode's own passband: a narrow channel whose
        // filter hands on audio in the largest bursts.
        Case{"AM", DemodMode::am, 100'000, 0, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bm
