// The IQ file's stops in the whole program, headless, as a person meets them: a file played to
// its end with RECORD and IQout on (also while PAUSE holds the display), the web page's stop on a
// playing file (curl), and a file that cannot be opened while another is open. Each time whatever
// read the file stops with it: the recording is finalised ("WAVRecorder: Stopped", a header that
// sox reads), IQout sends nothing more to its peer (UDP, or a python3-zmq subscriber), RECORD and
// IQout are drawn unlit, and the demodulator and the decoders stay stopped afterwards.
#include "app/application.h"
#include "engine/control/decoder_control.h"
#include "engine/display_engine.h"
#include "engine/service_control.h"
#include "files/file_fixtures.h"
#include "files/wav_file_player.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/child_process.h"
#include "support/forward_peer.h"
#include "support/log_capture.h"
#include "support/program.h"
#include "support/web_requests.h"
#include "ui/source/source_panel.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::ForwardPeer;
using bmtest::frontPanelButton;
using bmtest::frontPanelButtonLit;
using bmtest::runUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRecord = 0, kIQout = 1;  // the function row's buttons

// 2 s of IQ at 250 kS/s.
void writeTone(const fs::path& path) { bmtest::writeBytes(path, bmtest::auxiWav(250000, 7.1e6, bmtest::iqPattern(500000))); }

// SRC, the file source, OPEN FILE and the file's row in the browser; the panel stays open.
bool openInBrowser(AppDriver& d, const std::string& name) {
    if (!bmtest::showSourcePanel(d)) return false;
    if (d.state().source.get() != SourceType::wavFile && !clickSourceRow(d, "source:IQ File (WAV/SigMF/.wv)")) return false;
    if (!clickSourceRow(d, "button:OPEN FILE")) return false;
    d.frames(2);
    return clickSourceRow(d, "browser:" + name);
}

// The file opened, Loop on, played with PLAY; the panel closed.
void openAndPlay(AppDriver& d) {
    ASSERT_TRUE(openInBrowser(d, "tone.wav"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::stopped(); }));
    if (!d.state().wavIsLooping.get()) {
        ASSERT_TRUE(clickSourceRow(d, "row:Loop"));
    }
    ASSERT_TRUE(d.state().wavIsLooping.get());
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::playing(); }));
    d.key(SDLK_ESCAPE);
}

// RECORD and IQout pressed: both lit, and the peer receives.
void recordAndForward(AppDriver& d, ForwardPeer& peer) {
    for (int button : {kRecord, kIQout}) {
        const auto [x, y] = frontPanelButton(d, 0, button);
        d.click(x, y);
    }
    d.frames(2);
    ASSERT_TRUE(d.state().isRecording.get());
    ASSERT_TRUE(d.state().forwardEnabled.get());
    EXPECT_TRUE(frontPanelButtonLit(d, 0, kRecord));
    EXPECT_TRUE(frontPanelButtonLit(d, 0, kIQout));
    peer.subscribe();
    ASSERT_TRUE(runUntil(d, [&] { return peer.received() > 3; }, 30s)) << "nothing forwarded from the file";
}

// The only recording in `folder`: its WAV header finalised (the data chunk's size is what
// follows it) and read by sox.
void expectFinalisedRecording(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    const std::string tag = "data";
    const auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    ASSERT_NE(at, bytes.end()) << "no data chunk";
    const auto offset = static_cast<std::size_t>(at - bytes.begin());
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 4 + i])) << (8 * i);
    const std::size_t data = bytes.size() - offset - 8;
    EXPECT_GT(data, 0u);
    EXPECT_EQ(size, data) << "the header does not describe what was written";
    bmtest::ChildProcess soxi({"soxi", "-s", files[0].string()});
    for (int i = 0; i < 400 && !soxi.done(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(soxi.output(), std::to_string(data / 4) + "\n") << "sox reads another length";
}

// Nothing more reaches the peer: what was sent before the stop has arrived after a second, and a
// second later no more has.
void expectNothingMoreForwarded(AppDriver& d, ForwardPeer& peer) {
    runUntil(d, [] { return false; }, 1s);
    const std::int64_t settled = peer.received();
    runUntil(d, [] { return false; }, 1s);
    EXPECT_EQ(peer.received(), settled) << "IQout sends on";
}

void expectReadersStoppedAndShownSo(AppDriver& d) {
    EXPECT_FALSE(d.state().isRunning.get());
    EXPECT_FALSE(d.state().isRecording.get());
    EXPECT_FALSE(d.state().forwardEnabled.get());
    EXPECT_FALSE(d.app().engine()->serviceControl().forwarding()) << "a forwarder reads on";
    EXPECT_FALSE(frontPanelButtonLit(d, 0, kRecord)) << "RECORD lit after the stop";
    EXPECT_FALSE(frontPanelButtonLit(d, 0, kIQout)) << "IQout lit after the stop";
    const WAVFilePlayer* player = d.app().engine()->wavFilePlayer();
    ASSERT_NE(player, nullptr) << "the file was closed";
    EXPECT_FALSE(player->isRunning()) << "the file plays on";
    EXPECT_EQ(d.state().wavPlaybackState.get(), WAVPlaybackState::stopped());
    EXPECT_EQ(d.state().wavFilePath.get(), "tone.wav");
}

// tone.wav playing with Loop on, recorded into rec/ and forwarded to the peer, AM on and both
// decoders on (their feeds on ports of the kernel's choosing).
class FileStops : public ::testing::TestWithParam<ForwardTransport> {
protected:
    void playRecordedAndForwarded() {
        ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
        writeTone(fs::path(d.home()) / "tone.wav");
        fs::create_directories(rec);
        d.state().recordingDirectory = rec.string();
        d.state().adsbBeastPort = 0;
        d.state().aisServerPort = 0;
        d.state().demodMode = DemodMode::am;
        d.state().adsbActive = true;
        d.state().aisActive = true;
        peer.pointAt(d.state());
        d.frames(5);
        openAndPlay(d);
        recordAndForward(d, peer);
        ASSERT_TRUE(runUntil(d, [&] { return readersRun(); })) << "PLAY left a reader off";
    }
    bool readersRun() {
        DisplayEngine& e = *d.app().engine();
        return e.demodRunning() && e.decoderControl().adsbProcessor() && e.decoderControl().aisProcessor();
    }
    // For two seconds after a stop nothing starts again on the stopped file.
    void expectNothingStartsAgain(const bmtest::LogCapture& log) {
        const int demod = log.count("DemodProcessor: Started"), adsb = log.count("ADSBProcessor: Started");
        runUntil(d, [] { return false; }, 2s);
        DisplayEngine& e = *d.app().engine();
        EXPECT_FALSE(e.demodRunning()) << "the demodulator runs on a stopped file";
        EXPECT_EQ(e.decoderControl().adsbProcessor(), nullptr) << "ADS-B runs on a stopped file";
        EXPECT_EQ(e.decoderControl().aisProcessor(), nullptr) << "AIS runs on a stopped file";
        EXPECT_EQ(log.count("DemodProcessor: Started"), demod);
        EXPECT_EQ(log.count("ADSBProcessor: Started"), adsb);
    }
    // Loop turned off while the file plays (after PAUSE when `held`): at its end every reader
    // stops, whatever the display does.
    void playToTheEnd(bool held) {
        ASSERT_NO_FATAL_FAILURE(playRecordedAndForwarded());
        bmtest::LogCapture log;
        ASSERT_TRUE(bmtest::showSourcePanel(d));
        ASSERT_TRUE(clickSourceRow(d, "row:Loop"));
        ASSERT_FALSE(d.state().wavIsLooping.get());
        d.key(SDLK_ESCAPE);
        if (held) {
            const auto [x, y] = frontPanelButton(d, 1, 1);
            d.click(x, y);
            d.frames(2);
            ASSERT_TRUE(d.state().isPaused.get());
        }
        ASSERT_TRUE(runUntil(d, [&] { return log.contains("WAVFilePlayer: EOF reached"); }, 30s));
        ASSERT_TRUE(runUntil(d, [&] { return !d.state().isRecording.get() && !d.state().forwardEnabled.get(); }))
            << "RECORD and IQout on after the end";
        d.frames(3);
        EXPECT_EQ(log.count("WAVRecorder: Stopped"), 1);
        EXPECT_FALSE(d.state().isPaused.get()) << "PAUSE still held on the stopped file";
        EXPECT_FALSE(frontPanelButtonLit(d, 1, 1)) << "PAUSE lit after the end";
        expectReadersStoppedAndShownSo(d);
        bmtest::keep(d.capture(), held ? "file_end_paused_record_iqout_off" : "file_end_record_iqout_off");
        expectNothingMoreForwarded(d, peer);
        expectFinalisedRecording(rec);
        expectNothingStartsAgain(log);
    }

    AppDriver d;
    ForwardPeer peer{GetParam()};
    const fs::path rec = fs::path(d.home()) / "rec";
};

TEST_P(FileStops, AFileThatEndsStopsItsRecordingAndForwarding) { playToTheEnd(false); }

// PAUSE holds the display, so no samples are read for it: the end is still seen at once.
TEST_P(FileStops, AFileThatEndsWhilePausedStopsItsRecordingAndForwarding) { playToTheEnd(true); }

// The web page's stop on a playing file: playback, recording and forwarding stop, the file stays
// open, and the page's start plays it again.
TEST_P(FileStops, TheWebStopOnAPlayingFileStopsItAndWhatReadsIt) {
    const std::uint16_t web = static_cast<std::uint16_t>(bmtest::freeTcpPort());
    ASSERT_NE(web, 0);
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.state().webServerPort = web;
    d.state().webServerEnabled = true;
    d.app().engine()->serviceControl().startWebServer(d.state());  // as the settings switch does
    ASSERT_NO_FATAL_FAILURE(playRecordedAndForwarded());

    bmtest::LogCapture log;
    EXPECT_TRUE(bmtest::has(bmtest::run(web, "stop", &d), "200 OK"));
    d.frames(3);
    EXPECT_TRUE(bmtest::has(bmtest::status(web, &d), "\"isRunning\":false"));
    EXPECT_EQ(log.count("WAVRecorder: Stopped"), 1);
    EXPECT_EQ(log.count("WAVFilePlayer: Playback stopped"), 1);
    expectReadersStoppedAndShownSo(d);
    expectNothingMoreForwarded(d, peer);
    expectFinalisedRecording(rec);
    expectNothingStartsAgain(log);

    EXPECT_TRUE(bmtest::has(bmtest::run(web, "start", &d), "200 OK"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::playing(); }));
    EXPECT_TRUE(d.app().engine()->wavFilePlayer()->isRunning());
    EXPECT_TRUE(bmtest::has(bmtest::status(web, &d), "\"isRunning\":true"));
    EXPECT_TRUE(runUntil(d, [&] { return readersRun(); })) << "the page's start left a reader off";
}

INSTANTIATE_TEST_SUITE_P(UDPAndZMTP, FileStops, ::testing::Values(ForwardTransport::udp, ForwardTransport::zmq),
                         [](const ::testing::TestParamInfo<ForwardTransport>& i) {
                             return std::string(i.param == ForwardTransport::udp ? "UDP" : "ZMTP");
                         });

struct BrokenFile {
    const char* name;
    const char* message;
};

void PrintTo(const BrokenFile& f, std::ostream* os) { *os << f.name; }

class FailedOpen : public ::testing::TestWithParam<BrokenFile> {};

// With tone.wav open, a tap on a file that cannot be read says why in red and changes nothing
// else: tone.wav stays open, and RUN plays it.
TEST_P(FailedOpen, KeepsTheOpenFileAndRunPlaysIt) {
    const BrokenFile broken = GetParam();
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    writeTone(fs::path(d.home()) / "tone.wav");
    bmtest::writeText(fs::path(d.home()) / broken.name, "not a recording at all, just text");
    d.frames(5);
    ASSERT_TRUE(openInBrowser(d, "tone.wav"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::stopped(); }));

    ASSERT_TRUE(openInBrowser(d, broken.name));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get().kind() == WAVPlaybackState::Kind::error; }));
    EXPECT_EQ(d.state().wavPlaybackState.get().message(), broken.message);
    d.frames(2);
    const SourcePanel* panel = bmtest::sourcePanel(d);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->hitRects().count(std::string("error:") + broken.message), 1u) << "the reason is not shown";
    EXPECT_EQ(panel->hitRects().count("row:File"), 1u) << "the open file's rows went";
    EXPECT_EQ(d.state().wavFilePath.get(), "tone.wav");
    ASSERT_NE(d.app().engine()->wavFilePlayer(), nullptr) << "tone.wav was closed";

    d.key(SDLK_ESCAPE);
    const auto [x, y] = frontPanelButton(d, 1, 0);
    d.click(x, y);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::playing(); }))
        << d.state().wavPlaybackState.get().message();
    EXPECT_TRUE(d.state().isRunning.get());
    EXPECT_TRUE(d.app().engine()->wavFilePlayer()->isRunning());
    EXPECT_TRUE(frontPanelButtonLit(d, 1, 0)) << "RUN unlit while the file plays";
}

INSTANTIATE_TEST_SUITE_P(WAVAndBIQ, FailedOpen,
                         ::testing::Values(BrokenFile{"damaged.wav", "Failed to open WAV file"},
                                           BrokenFile{"damaged.biq", "Failed to open .biq file"}),
                         [](const ::testing::TestParamInfo<BrokenFile>& i) {
                             return std::string(i.param.name) == "damaged.wav" ? std::string("WAV") : std::string("BIQ");
                         });

}  // namespace
}  // namespace bm
