// The function panels in the whole program, headless, as a person uses them: choose SigMF and a
// folder in REC, record a playing file with the front panel's RECORD and play the recording
// back; switch the ADS-B decoder on from its panel over a recording of synthetic frames and see
// the aircraft list fill; cycle the audio output device in SET.
#include "app/application.h"
#include "engine/control/decoder_control.h"
#include "engine/display_engine.h"
#include "files/file_fixtures.h"
#include "platform/number_format.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "state/app_state.h"
#include "support/adsb_traffic.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "support/log_capture.h"
#include "support/pulse_server.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/function_panels/decoder_panels.h"
#include "ui/function_panels/function_rows.h"
#include "ui/function_panels/iq_output_panel.h"
#include "ui/function_panels/marker_panel.h"
#include "ui/frontpanel/front_panel.h"
#include "ui/function_panels/recording_panel.h"
#include "ui/function_panels/settings_panel.h"
#include "ui/source/source_panel.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"
#include "ui/window/status_views.h"
#include "ui/window/toolbar.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::keep;
using bmtest::runUntil;
using bmtest::waitForSlideIn;
namespace fs = std::filesystem;
namespace M = FrontPanelModel;

PanelView* shown(AppDriver& d) { return d.app().mainWindow()->panels().view(); }

template <class P>
P* slidIn(AppDriver& d) {
    waitForSlideIn(d, [&] { return dynamic_cast<P*>(shown(d)) != nullptr; });
    return dynamic_cast<P*>(shown(d));
}

// Opens a panel from its toolbar button and waits out the slide.
template <class P>
P* openPanel(AppDriver& d, const std::string& label) {
    bmtest::clickToolbarButton(d, label);
    return slidIn<P>(d);
}

void closePanel(AppDriver& d) {
    d.state().activePanel = std::nullopt;
    runUntil(d, [&] { return shown(d) == nullptr; });
}

const std::map<std::string, UIRect>* rectsOf(AppDriver& d) {
    if (auto* f = dynamic_cast<FunctionPanelView*>(shown(d))) return &f->hitRects();
    if (auto* s = dynamic_cast<SourcePanel*>(shown(d))) return &s->hitRects();
    return nullptr;
}

bool clickRect(AppDriver& d, const std::string& key) {
    return bmtest::clickPanelRect(d, [&] { return rectsOf(d); }, key);
}

bool hasRect(AppDriver& d, const std::string& key) {
    const auto* rects = rectsOf(d);
    return rects && rects->count(key);
}

std::vector<int16_t> tone(double rate, double seconds, double hz) {
    const auto n = static_cast<std::size_t>(rate * seconds);
    std::vector<int16_t> s(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
        const double ph = 2 * std::numbers::pi * hz * static_cast<double>(k) / rate;
        s[2 * k] = static_cast<int16_t>(8000 * std::cos(ph));
        s[2 * k + 1] = static_cast<int16_t>(8000 * std::sin(ph));
    }
    return s;
}

// Two aircraft near the default observer, each with identification and an even and odd position.
std::vector<int16_t> adsbRecording() {
    return bmtest::adsbRecording({{0xA1B2C3, "NEAR1", std::pair{33.90, -84.30}}, {0xA1B2C4, "MID2", std::pair{34.20, -84.30}}});
}

// Picks the IQ file source, opens `folder`/`name` through the browser and plays it.
void playFile(AppDriver& d, const std::string& folder, const std::string& name) {
    ASSERT_NE(openPanel<SourcePanel>(d, "SRC"), nullptr);
    if (d.state().source.get() != SourceType::wavFile) {
        ASSERT_TRUE(clickRect(d, "source:IQ File (WAV/SigMF/.wv)"));
    }
    if (d.state().wavPlaybackState.get() == WAVPlaybackState::playing()) {
        ASSERT_TRUE(clickRect(d, "button:connect"));  // STOP
    }
    ASSERT_TRUE(clickRect(d, "button:OPEN FILE"));
    d.frames(2);
    if (!folder.empty()) {
        ASSERT_TRUE(clickRect(d, "browser:" + folder));
    }
    d.frames(2);
    ASSERT_TRUE(clickRect(d, "browser:" + name)) << name;
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavPlaybackState.get() == WAVPlaybackState::stopped(); }));
    d.frames(2);
    ASSERT_TRUE(clickRect(d, "button:connect"));  // PLAY
    ASSERT_TRUE(runUntil(d, [&] { return d.state().wavCurrentFrame.get() > 0; }));
}

// The front panel's RECORD button (first of the function row in the centre column).
std::pair<double, double> recordButton(AppDriver& d) { return bmtest::frontPanelButton(d, 0, 0); }

TEST(FunctionPanelsE2E, RecordFromTheRecordingPanelAndPlayTheRecordingBack) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::writeBytes(fs::path(d.home()) / "tone.wav", bmtest::plainWav(48000, tone(48000, 3, 6000)));
    fs::create_directories(fs::path(d.home()) / "captures");
    d.state().wavIsLooping = true;
    d.frames(5);
    playFile(d, "", "tone.wav");

    // REC: SigMF, and the folder chosen with BROWSE.
    ASSERT_NE(openPanel<RECPanel>(d, "REC"), nullptr) << "REC shows no recording panel";
    ASSERT_TRUE(clickRect(d, "row:SigMF"));
    EXPECT_EQ(d.state().recordingFormat.get(), RecordingFormat::sigmf);
    EXPECT_TRUE(hasRect(d, "row:Author")) << "SigMF shows its metadata rows";
    ASSERT_TRUE(clickRect(d, "button:BROWSE"));
    ASSERT_TRUE(clickRect(d, "row:captures/"));
    ASSERT_TRUE(clickRect(d, "button:USE FOLDER"));
    const fs::path captures = fs::path(d.home()) / "captures";
    EXPECT_EQ(d.state().recordingDirectory.get(), captures.string());
    closePanel(d);

    // RECORD on the front panel; the panel shows the progress while it runs.
    const auto [rx, ry] = recordButton(d);
    d.click(rx, ry);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().isRecording.get(); })) << "RECORD did not start";
    ASSERT_NE(openPanel<RECPanel>(d, "REC"), nullptr);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().recordingBytesWritten.get() > 100'000; }));
    d.frames(2);
    EXPECT_TRUE(hasRect(d, "row:File"));
    EXPECT_TRUE(hasRect(d, "row:Duration"));
    keep(d.capture(), "recording_panel");
    ASSERT_TRUE(clickRect(d, "row:WAV"));
    EXPECT_EQ(d.state().recordingFormat.get(), RecordingFormat::sigmf) << "the format is fixed while recording";
    closePanel(d);
    d.click(rx, ry);
    ASSERT_TRUE(runUntil(d, [&] { return !d.state().isRecording.get(); }));

    std::string recorded;
    for (const auto& e : fs::directory_iterator(captures))
        if (e.path().extension() == ".sigmf-data") recorded = e.path().filename().string();
    ASSERT_FALSE(recorded.empty()) << "no recording in the chosen folder";
    EXPECT_GT(fs::file_size(captures / recorded), 100'000u);

    // Played back through the source panel: the file's rate is the recording's.
    playFile(d, "captures", recorded);
    EXPECT_EQ(d.state().wavSampleRate.get(), 48000);
    EXPECT_EQ(d.state().wavPlaybackState.get(), WAVPlaybackState::playing());
}

// strf from the REC panel with a long integration time: until the first spectrum is complete
// no file lies in the folder (an empty .bin is what a crash would have left); the stop writes
// the rows averaged so far as the one record of the first file.
TEST(FunctionPanelsE2E, StrfRecordingMakesItsFirstFileWithItsFirstSpectrum) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::writeBytes(fs::path(d.home()) / "tone.wav", bmtest::plainWav(48000, tone(48000, 3, 6000)));
    const fs::path captures = fs::path(d.home()) / "captures";
    fs::create_directories(captures);
    d.state().wavIsLooping = true;
    d.frames(5);
    playFile(d, "", "tone.wav");

    ASSERT_NE(openPanel<RECPanel>(d, "REC"), nullptr);
    ASSERT_TRUE(clickRect(d, "row:strf"));
    ASSERT_EQ(d.state().recordingFormat.get(), RecordingFormat::strf);
    ASSERT_TRUE(bmtest::typeIntoPanelRow(d, [&] { return rectsOf(d); }, "row:Int Time", "600"));
    ASSERT_EQ(d.state().strfIntTime.get(), 600);
    d.state().recordingDirectory = captures.string();
    closePanel(d);

    const auto [rx, ry] = recordButton(d);
    d.click(rx, ry);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().isRecording.get(); })) << "RECORD did not start";
    // The spectrogram thread runs and feeds the recorder for a while: still no file.
    runUntil(d, [] { return false; }, std::chrono::seconds(1));
    ASSERT_TRUE(d.state().isRecording.get());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(captures)) names.push_back(e.path().filename().string());
    EXPECT_TRUE(names.empty()) << names.front() << " made before its first spectrum";

    d.click(rx, ry);
    ASSERT_TRUE(runUntil(d, [&] { return !d.state().isRecording.get(); }));
    const auto record = 256 + 4 * static_cast<std::uintmax_t>(d.state().spectrogramFFTSize.get());
    names.clear();
    for (const auto& e : fs::directory_iterator(captures)) {
        names.push_back(e.path().filename().string());
        EXPECT_EQ(fs::file_size(e.path()), record) << names.back();
    }
    EXPECT_EQ(names.size(), 1u);
}

// A spectrogram RECORD the recorder refuses (its folder cannot be made) says why under the front
// panel's buttons, where the press was made, as well as at the foot of REC.
TEST(FunctionPanelsE2E, ARefusedSpectrogramRecordSaysWhyUnderTheButtons) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::writeBytes(fs::path(d.home()) / "tone.wav", bmtest::plainWav(48000, tone(48000, 3, 6000)));
    bmtest::writeBytes(fs::path(d.home()) / "plain-file", {1, 2, 3});
    d.state().wavIsLooping = true;
    d.frames(5);
    playFile(d, "", "tone.wav");
    ASSERT_NE(openPanel<RECPanel>(d, "REC"), nullptr);
    ASSERT_TRUE(clickRect(d, "row:strf"));
    d.state().recordingDirectory = (fs::path(d.home()) / "plain-file" / "captures").string();
    closePanel(d);
    ASSERT_NE(bmtest::frontPanel(d), nullptr);
    EXPECT_EQ(bmtest::redUnderTheButtons(d), 0);

    const auto [rx, ry] = recordButton(d);
    d.click(rx, ry);
    d.frames(3);
    EXPECT_FALSE(d.state().isRecording.get());
    const std::string reason = d.state().recordingStopReason.get();
    ASSERT_FALSE(reason.empty()) << "the recorder gave no reason";
    EXPECT_EQ(bmtest::frontPanel(d)->recordRefusal(), reason);
    EXPECT_GT(bmtest::redUnderTheButtons(d), 50) << "the reason is not on screen";
    keep(d.capture(), "record_refused_spectrogram");

    // A folder it can make: RECORD starts, and the reason goes.
    d.state().recordingDirectory = (fs::path(d.home()) / "captures").string();
    d.click(rx, ry);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().isRecording.get(); })) << "RECORD did not start";
    d.frames(2);
    EXPECT_EQ(bmtest::frontPanel(d)->recordRefusal(), "");
    EXPECT_EQ(bmtest::redUnderTheButtons(d), 0);
    d.click(rx, ry);
    ASSERT_TRUE(runUntil(d, [&] { return !d.state().isRecording.get(); }));
}

// The README's sox command for a test recording, run as written (into this test's folder), and
// the file played: one tone 6 kHz above the centre, as the README says, none 6 kHz below it.
TEST(FunctionPanelsE2E, ReadmeSoxRecordingShowsOneToneSixKilohertzAboveTheCentre) {
    if (!fs::exists("/usr/bin/sox")) GTEST_SKIP() << "sox is not installed";
    std::ifstream readme(std::string(BM_SOURCE_DIR) + "/README.md");
    std::string line, command;
    while (std::getline(readme, line))
        if (const auto at = line.find("sox -n "); at != std::string::npos && line.rfind("    ", 0) == 0) command = line.substr(at);
    ASSERT_FALSE(command.empty()) << "no sox example in README.md";
    const std::string out = "/tmp/tone.wav";
    const auto where = command.find(out);
    ASSERT_NE(where, std::string::npos) << command;

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    command.replace(where, out.size(), (fs::path(d.home()) / "readme.wav").string());
    ASSERT_EQ(std::system(("/usr/bin/" + command).c_str()), 0) << command;
    d.state().wavIsLooping = true;
    d.frames(5);
    playFile(d, "", "readme.wav");
    ASSERT_EQ(d.state().sampleRate.get(), 48000);

    // The live trace over the span: the strongest level on each side of the centre.
    const DisplayEngine& e = *d.app().engine();
    const auto levelAt = [&](double offsetHz) {
        const std::vector<float>& s = e.spectrumBuffer;
        const double span = d.state().span.get();
        const auto i = static_cast<long>(std::lround((offsetHz / span + 0.5) * static_cast<double>(s.size())));
        float v = -300;
        for (long k = std::max(0L, i - 3); k <= std::min<long>(static_cast<long>(s.size()) - 1, i + 3); ++k)
            v = std::max(v, s[static_cast<std::size_t>(k)]);
        return v;
    };
    ASSERT_TRUE(runUntil(d, [&] { return !e.spectrumBuffer.empty() && levelAt(6000) > levelAt(0) + 30; }))
        << "no tone 6 kHz above the centre: " << levelAt(6000) << " dB";
    keep(d.capture(), "readme_sox_tone");
    EXPECT_GT(levelAt(6000), levelAt(-6000) + 40) << command << " gives a tone 6 kHz below the centre as well";
}

// A tmpfs of `size` mounted at `dir`, seen only by this process: it enters a user and mount
// namespace of its own, which the kernel allows only while the process has one thread, so call
// it before the program starts. False where the kernel refuses.
bool mountPrivateTmpfs(const fs::path& dir, const char* size) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char* file, const std::string& text) {
        std::FILE* f = std::fopen(file, "w");
        if (!f) return false;
        const bool ok = std::fputs(text.c_str(), f) >= 0;
        return std::fclose(f) == 0 && ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
        !put("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid)))
        return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

// A disk that fills during a recording and a RECORD on a disk without room, as the person at the
// REC panel sees them: each said for what it is, never as the size limit, and no stub is left.
TEST(FunctionPanelsE2E, AFullDiskIsShownAsSuchAndARecordWithoutRoomIsRefused) {
    bmtest::TempDir scratch;
    const fs::path disk = fs::path(scratch.path()) / "small-disk";
    fs::create_directories(disk);
    // 48 kHz WAV: a first second needs 256 KB with the headroom, and 512 KB fill in about 2 s.
    if (!mountPrivateTmpfs(disk, "512k")) GTEST_SKIP() << "a private tmpfs cannot be mounted here";
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::writeBytes(fs::path(d.home()) / "tone.wav", bmtest::plainWav(48000, tone(48000, 3, 6000)));
    d.state().wavIsLooping = true;
    d.frames(5);
    playFile(d, "", "tone.wav");
    ASSERT_NE(openPanel<RECPanel>(d, "REC"), nullptr);
    ASSERT_TRUE(clickRect(d, "row:WAV"));
    d.state().recordingDirectory = disk.string();
    closePanel(d);

    const auto [rx, ry] = recordButton(d);
    d.click(rx, ry);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().isRecording.get(); })) << "RECORD did not start";
    ASSERT_TRUE(runUntil(d, [&] { return !d.state().isRecording.get(); })) << "the full disk did not end the recording";
    ASSERT_NE(openPanel<RECPanel>(d, "REC"), nullptr);
    d.frames(2);
    EXPECT_TRUE(hasRect(d, "text:Disk full — recording stopped"));
    EXPECT_FALSE(hasRect(d, "text:Recording limit reached"));
    keep(d.capture(), "recording_disk_full");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(disk)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(fs::file_size(files[0]), 124u) << "the recording kept what reached the disk";
    closePanel(d);

    // The disk is full now: RECORD is refused with the reason and makes nothing.
    d.click(rx, ry);
    ASSERT_NE(openPanel<RECPanel>(d, "REC"), nullptr);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().recordingStopReason.get().rfind("Disk full — ", 0) == 0 &&
                                         d.state().recordingStopReason.get().find("needed to start") != std::string::npos; }))
        << d.state().recordingStopReason.get();
    d.frames(2);
    EXPECT_TRUE(hasRect(d, "text:" + d.state().recordingStopReason.get()));
    EXPECT_FALSE(d.state().isRecording.get());
    std::vector<fs::path> after;
    for (const auto& e : fs::directory_iterator(disk)) after.push_back(e.path());
    EXPECT_EQ(after, files);
}

TEST(FunctionPanelsE2E, ADSBDecoderFromItsPanelFillsTheAircraftList) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::writeBytes(fs::path(d.home()) / "adsb.wav", bmtest::plainWav(2'000'000, adsbRecording()));
    d.state().wavIsLooping = true;
    d.frames(5);

    ASSERT_NE(openPanel<ADSBPanel>(d, "ADSB"), nullptr) << "ADSB shows no ADS-B panel";
    // No feed on the default port in a test.
    ASSERT_TRUE(clickRect(d, "row:Server"));
    EXPECT_FALSE(d.state().adsbBeastEnabled.get());
    ASSERT_TRUE(clickRect(d, "row:Decoder"));
    EXPECT_TRUE(d.state().adsbActive.get());
    d.frames(3);
    {
        // The switch reads ON in green.
        const bmtest::Image shot = d.capture();
        keep(shot, "adsb_panel");
        const UIRect sw = rectsOf(d)->at("row:Decoder");
        int green = 0;
        for (double y = sw.y + 2; y < sw.bottom() - 2; y += 1)
            for (double x = sw.x + 2; x < sw.right() - 2; x += 1) {
                const auto* p = shot.at(x, y);
                if (p[1] > 150 && p[0] < 120 && p[2] < 140) ++green;
            }
        EXPECT_GT(green, 10) << "no green ON on the decoder switch";
    }
    EXPECT_TRUE(hasRect(d, std::string("text:") + kNoIQSourceText)) << "the test signal feeds no decoder";
    closePanel(d);

    playFile(d, "", "adsb.wav");
    ASSERT_NE(openPanel<ADSBPanel>(d, "ADSB"), nullptr);
    // The table can be published before both positions (and callsigns) are decoded; a frame lost
    // to a lagging decoder comes again only with the next loop of the recording.
    ASSERT_TRUE(runUntil(
        d,
        [&] {
            const auto shown = d.state().adsbAircraft.get();
            return shown.size() == 2 && std::ranges::all_of(shown, [](const auto& a) {
                       return a.latitude.has_value() && a.callsign.has_value();
                   });
        },
        std::chrono::seconds(30)))
        << d.state().adsbAircraft.get().size();
    d.frames(3);
    EXPECT_TRUE(hasRect(d, "row:aircraft:A1B2C3"));
    EXPECT_TRUE(hasRect(d, "row:aircraft:A1B2C4"));
    EXPECT_FALSE(hasRect(d, std::string("text:") + kNoIQSourceText));
    EXPECT_EQ(d.state().adsbAircraft.get().front().displayName(), "NEAR1") << "nearest first";
}

// Whether a TCP connection to 127.0.0.1:`port` is taken.
bool listens(std::uint16_t port) {
    if (port == 0) return false;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// Red pixels (the refusal's colour) in a rectangle of the picture, in points.
int redIn(const bmtest::Image& shot, const UIRect& r) {
    int red = 0;
    for (double y = r.y + 0.5; y < r.bottom(); y += 1)
        for (double x = r.x + 0.5; x < r.right(); x += 1) {
            const auto* p = shot.at(x, y);
            if (p[0] > 170 && p[1] < 110 && p[2] < 110) ++red;
        }
    return red;
}

// The ADS-B and AIS decoders switched on from their panels while no thread can be had (the test
// hook, as at the system's thread limit), on a playing recording: each switch stays on and the
// panel's list gives the reason in red, said once in the log though the start is tried again
// every second; once threads are free the decoder starts by itself: its feed listens on the
// port the kernel gave it and the reason goes.
TEST(FunctionPanelsE2E, ADecoderWithNoThreadToBeHadSaysWhyAndStartsOnceOneIsFree) {
    using Steady = std::chrono::steady_clock;
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::writeBytes(fs::path(d.home()) / "adsb.wav", bmtest::plainWav(2'000'000, adsbRecording()));
    d.state().wavIsLooping = true;
    d.state().adsbBeastPort = 0;  // the kernel picks
    d.state().aisServerPort = 0;
    d.frames(5);
    playFile(d, "", "adsb.wav");
    const std::string reason(kNoThreadReason);
    DisplayEngine& engine = *d.app().engine();
    struct Case {
        const char* name;
        std::function<bool()> open;  // the panel, from the toolbar
        std::string switchRow;
        std::function<bool()> on;
        std::string logLine;
        std::function<std::uint16_t()> feedPort;  // 0 while the feed does not listen
    };
    const Case cases[] = {
        {"ADS-B", [&] { return openPanel<ADSBPanel>(d, "ADSB") != nullptr; }, "row:Decoder",
         [&] { return d.state().adsbActive.get(); }, "ADS-B decoding not started — " + reason,
         [&]() -> std::uint16_t {
             const ADSBProcessor* p = engine.decoderControl().adsbProcessor();
             return p && p->beastServer.running() ? p->beastServer.port() : 0;
         }},
        // AIS sits below the fold of the toolbar.
        {"AIS", [&] { return openPanel<AISPanel>(d, "AIS") != nullptr; }, "row:AIS", [&] { return d.state().aisActive.get(); },
         "AIS decoding not started — " + reason,
         [&]() -> std::uint16_t {
             AISServer* server = engine.decoderControl().aisServer();
             return server ? server->port() : 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.open());
        bmtest::LogCapture log;
        refuseThreadsForTesting(true);
        const bool clicked = clickRect(d, c.switchRow);
        const Steady::time_point refusedFrom = Steady::now();
        while (Steady::now() - refusedFrom < std::chrono::milliseconds(2500)) d.frames(1);
        const bmtest::Image shot = d.capture();
        const auto* rects = rectsOf(d);
        const std::optional<UIRect> shown =
            rects && rects->count("text:" + reason) ? std::optional(rects->at("text:" + reason)) : std::nullopt;
        const std::uint16_t refusedPort = c.feedPort();
        refuseThreadsForTesting(false);
        ASSERT_TRUE(clicked);
        keep(shot, (std::string(c.name) + "_no_thread").c_str());
        EXPECT_TRUE(c.on()) << "the switch turned itself off";
        EXPECT_TRUE(shown) << "the reason is not in the panel";
        // The text's rectangle marks the foot of its wrapped lines: two lines of 11 pt above it.
        if (shown) {
            EXPECT_GT(redIn(shot, {shown->x, shown->y - 30, shown->w, 30 + shown->h}), 20) << "the reason is not drawn in red";
        }
        EXPECT_EQ(log.count(c.logLine), 1) << log.all();
        EXPECT_EQ(refusedPort, 0);

        EXPECT_TRUE(runUntil(d, [&] { return listens(c.feedPort()); }, std::chrono::seconds(10))) << log.all();
        d.frames(2);
        EXPECT_FALSE(hasRect(d, "text:" + reason));
        EXPECT_EQ(log.count(c.logLine), 1);
        ASSERT_TRUE(clickRect(d, c.switchRow));
        EXPECT_FALSE(c.on());
        closePanel(d);
    }
}

// A recording 1 S/s short of what AIS needs: the panel's red line gives a rate that reads below
// the limit it names, not the limit itself.
TEST(FunctionPanelsE2E, AISAdvisoryShowsARateJustShortOfTheLimitBelowIt) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::writeBytes(fs::path(d.home()) / "short.wav", bmtest::plainWav(95'999, tone(95'999, 2, 6000)));
    d.state().wavIsLooping = true;
    d.frames(5);
    playFile(d, "", "short.wav");
    ASSERT_EQ(d.state().sampleRate.get(), 95'999);

    // AIS sits below the fold of the toolbar.
    ASSERT_TRUE(bmtest::clickToolbarButton(d, "AIS"));
    ASSERT_NE(slidIn<AISPanel>(d), nullptr) << "AIS shows no AIS panel";
    d.frames(2);
    keep(d.capture(), "ais_rate_advisory");
    EXPECT_TRUE(hasRect(d, "text:Sample rate 95999 S/s is too low \u2014 AIS needs \u2265 96000 S/s to span both channels."));
    EXPECT_FALSE(hasRect(d, "text:Sample rate 96 kS/s is too low \u2014 AIS needs \u2265 96 kS/s to span both channels."));
}

TEST(FunctionPanelsE2E, SettingsPanelCyclesTheAudioDeviceAndSavesIt) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    d.key(SDLK_g);  // SET (its toolbar button may lie below the window's edge)
    ASSERT_NE(slidIn<SETPanel>(d), nullptr) << "G shows no settings panel";
    EXPECT_EQ(d.state().audioOutputDeviceName.get(), "System Default");
    EXPECT_TRUE(hasRect(d, "text:Services listen on this computer only (127.0.0.1)"));
    keep(d.capture(), "settings_panel");
    ASSERT_TRUE(clickRect(d, "row:Device"));
    const std::string first = d.state().audioOutputDeviceName.get();
    EXPECT_NE(first, "System Default") << "the first listed device follows the system default";
    EXPECT_EQ(d.savedSettings()["audioOutputDeviceUID"], d.state().audioOutputDeviceUID.get());
    // Around the cycle back to the system default.
    for (int i = 0; i < 16 && d.state().audioOutputDeviceName.get() != "System Default"; ++i) ASSERT_TRUE(clickRect(d, "row:Device"));
    EXPECT_EQ(d.state().audioOutputDeviceUID.get(), "");
    EXPECT_EQ(d.savedSettings()["audioOutputDeviceUID"], "");
}

// The SET panel's audio note gives the Linux way to route audio to another program: its command,
// run as written against a private sound server (pulseaudio; PipeWire's pulse server takes the
// same), makes a sink that the Device row then offers.
TEST(FunctionPanelsE2E, TheAudioNotesNullSinkIsOfferedAsADevice) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::PulseServer server(d.home() + "/pulse", {});
    ASSERT_TRUE(server.ok()) << "pulseaudio did not start";
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);  // the device list is read on the driver named then
    d.frames(5);
    d.key(SDLK_g);
    ASSERT_NE(slidIn<SETPanel>(d), nullptr) << "G shows no settings panel";
    std::string note;
    for (const auto& [key, rect] : *rectsOf(d)) {
        EXPECT_EQ(key.find("BlackHole"), std::string::npos) << key;
        if (key.rfind("text:", 0) == 0 && key.find("module-null-sink") != std::string::npos) note = key.substr(5);
    }
    ASSERT_FALSE(note.empty()) << "no note on routing audio through a null sink";
    const auto open = note.find("(pactl "), close = note.rfind(')');
    ASSERT_TRUE(open != std::string::npos && close > open) << note;
    std::vector<std::string> command;
    std::istringstream words(note.substr(open + 1, close - open - 1));
    for (std::string w; words >> w;) command.push_back(w);
    bmtest::ChildProcess pactl(command);
    ASSERT_EQ(pactl.waitExit(), 0) << pactl.output();

    // Around the Device row's cycle until the sink comes (its name as the server describes it).
    bool offered = false;
    for (int i = 0; i < 8 && !offered; ++i) {
        ASSERT_TRUE(clickRect(d, "row:Device"));
        offered = d.state().audioOutputDeviceName.get() == "Null Output";
    }
    EXPECT_TRUE(offered) << "the null sink is not among the devices; last: " << d.state().audioOutputDeviceName.get();
    unsetenv("SDL_AUDIODRIVER");
}

TEST(FunctionPanelsE2E, MarkerSearchAndAForwardingStartThatDoesNotTake) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(10);
    // MKR: PEAK puts marker 1 on the test signal's strongest point and shows its readout.
    d.key(SDLK_k);
    ASSERT_NE(slidIn<MKRPanel>(d), nullptr) << "K shows no marker panel";
    EXPECT_FALSE(hasRect(d, "button:FREQ \u25B6"));
    ASSERT_TRUE(clickRect(d, "button:PEAK"));
    d.frames(2);
    const SpectrumMarker m0 = d.state().markers.get()[0];
    EXPECT_TRUE(m0.enabled);
    EXPECT_GT(m0.dbValue, -190.0f) << "the peak comes from the displayed spectrum";
    EXPECT_TRUE(hasRect(d, "row:readout"));
    ASSERT_TRUE(clickRect(d, "button:FREQ \u25B6"));
    EXPECT_NE(d.state().markers.get()[0].frequency, m0.frequency) << "one click moves the marker one point";
    keep(d.capture(), "marker_panel");

    // IQout: the test signal has no samples to forward: STOPPED stays and the panel says why.
    d.key(SDLK_i);
    ASSERT_NE(slidIn<IQOutPanel>(d), nullptr) << "I shows no IQ output panel";
    ASSERT_TRUE(clickRect(d, "button:STOPPED"));
    EXPECT_FALSE(d.state().forwardEnabled.get());
    d.frames(2);
    EXPECT_TRUE(hasRect(d, "text:No IQ source to forward: start a receiver or play a recording"));
    EXPECT_TRUE(hasRect(d, "button:STOPPED"));
}

// The value of the IQout panel's info row `label` as drawn; empty when the row is not shown.
std::string iqOutRow(AppDriver& d, const std::string& label) {
    auto* panel = dynamic_cast<IQOutPanel*>(shown(d));
    if (!panel || !hasRect(d, "row:" + label)) return {};
    for (const FRow& r : panel->model().rows())
        if (r.kind == FRowKind::info && r.label == label) return r.value;
    return {};
}

// UDP forwarding of a playing file: the panel's Packets and Sent rows count what a receiver on
// loopback got (the rows once read only the ZMTP publisher's counters and stayed at 0 over UDP).
TEST(FunctionPanelsE2E, IqOutOverUdpCountsThePacketsTheReceiverGot) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    std::string error;
    const Fd rx = udpBind(in_addr{htonl(INADDR_LOOPBACK)}, 0, 8 << 20, error);
    ASSERT_TRUE(rx) << error;
    // Two seconds, played once: some 260 packets of 360 pairs; forwarding stops with the file.
    bmtest::writeBytes(fs::path(d.home()) / "short.wav", bmtest::plainWav(48000, tone(48000, 2, 3000)));
    d.state().wavIsLooping = false;
    d.state().forwardTransport = ForwardTransport::udp;
    d.state().forwardIP = std::string("127.0.0.1");
    d.state().forwardPort = localPort(rx.get());
    d.state().forwardMode = std::string("VRT360-CS16LE");
    d.frames(5);
    playFile(d, "", "short.wav");
    closePanel(d);

    bmtest::LogCapture log;
    d.key(SDLK_i);
    ASSERT_NE(slidIn<IQOutPanel>(d), nullptr) << "I shows no IQ output panel";
    ASSERT_TRUE(clickRect(d, "button:STOPPED"));
    ASSERT_TRUE(runUntil(d, [&] { return hasRect(d, "button:RUNNING"); })) << iqOutRow(d, "Packets");
    EXPECT_EQ(iqOutRow(d, "Dest"), "127.0.0.1:" + std::to_string(localPort(rx.get())));

    std::int64_t received = 0;
    std::vector<std::byte> datagram(65536);
    const auto drain = [&] {
        for (;;) {
            const IoResult r = recvFrom(rx.get(), datagram, std::chrono::milliseconds(0), nullptr);
            if (!r.ok()) return;
            if (r.bytes == 1456) ++received;  // data packets; the 32-byte context packets apart
        }
    };
    // The count shown while the file plays.
    ASSERT_TRUE(runUntil(d, [&] {
        const std::string shown = iqOutRow(d, "Packets");
        return !shown.empty() && std::stoll(shown) > 50;
    })) << "Packets " << iqOutRow(d, "Packets");
    keep(d.capture(), "iq_out_udp_counts");
    // Once the file has played out, forwarding has stopped with it and said what it sent: every
    // packet the receiver got.
    ASSERT_TRUE(runUntil(
        d,
        [&] {
            drain();
            return d.state().wavPlaybackState.get() != WAVPlaybackState::playing() && hasRect(d, "button:STOPPED");
        },
        std::chrono::seconds(30)))
        << "IQout runs on after the end of the file";
    drain();
    EXPECT_GT(received, 100);
    EXPECT_EQ(log.count(fmt::format("IQForwarder: Stopped — {} pkts, {} MB sent", received, received * 1456 / 1048576)), 1)
        << "the receiver got " << received;
    EXPECT_FALSE(d.state().forwardEnabled.get());
    EXPECT_EQ(d.state().forwardPacketCount.get(), 0);
}

// ZMTP forwarding of a playing file with one subscriber (a ZMTP SUB on a raw socket): the panel
// counts it while the publisher runs, and once STOPPED it shows no subscriber, not the last count.
TEST(FunctionPanelsE2E, IqOutOverZmtpShowsNoSubscriberOnceStopped) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    bmtest::writeBytes(fs::path(d.home()) / "tone.wav", bmtest::plainWav(48000, tone(48000, 2, 3000)));
    const std::uint16_t port = static_cast<std::uint16_t>(bmtest::freeTcpPort());
    ASSERT_NE(port, 0);
    d.state().forwardTransport = ForwardTransport::zmq;
    d.state().forwardZMQPort = port;
    d.frames(5);
    playFile(d, "", "tone.wav");
    closePanel(d);

    d.key(SDLK_i);
    ASSERT_NE(slidIn<IQOutPanel>(d), nullptr) << "I shows no IQ output panel";
    ASSERT_TRUE(clickRect(d, "button:STOPPED"));
    ASSERT_TRUE(runUntil(d, [&] { return hasRect(d, "button:RUNNING"); }));
    EXPECT_EQ(iqOutRow(d, "Subscribers"), "0");

    // A SUB's greeting (ZMTP 3.1, NULL) and READY command.
    Fd sub(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in addr = makeAddress(in_addr{htonl(INADDR_LOOPBACK)}, port);
    ASSERT_EQ(::connect(sub.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    std::uint8_t greeting[64] = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 3, 1, 'N', 'U', 'L', 'L'};
    ASSERT_TRUE(sendAll(sub.get(), std::as_bytes(std::span(greeting)), std::chrono::seconds(2)).ok());
    const std::uint8_t ready[] = {0x04, 25, 5, 'R', 'E', 'A', 'D', 'Y', 11, 'S', 'o', 'c', 'k', 'e', 't', '-', 'T',
                                  'y', 'p', 'e', 0, 0, 0, 3, 'S', 'U', 'B'};
    ASSERT_TRUE(sendAll(sub.get(), std::as_bytes(std::span(ready)), std::chrono::seconds(2)).ok());
    ASSERT_TRUE(runUntil(d, [&] { return iqOutRow(d, "Subscribers") == "1"; }, std::chrono::seconds(30)))
        << iqOutRow(d, "Subscribers");

    ASSERT_TRUE(clickRect(d, "button:RUNNING"));
    ASSERT_TRUE(runUntil(d, [&] { return hasRect(d, "button:STOPPED"); }));
    d.frames(2);
    EXPECT_FALSE(d.state().forwardEnabled.get());
    EXPECT_EQ(iqOutRow(d, "Subscribers"), "0") << "a count beside STOPPED";
    EXPECT_EQ(d.state().forwardZMQClients.get(), 0);
    keep(d.capture(), "iq_out_zmtp_stopped");
}

// A marker placed before any spectrum has come reads no level ("—"), in the MKR panel and in the
// readout over the spectrum, rather than the no-level value as a level; once spectra come it
// reads theirs.
TEST(FunctionPanelsE2E, AMarkerPlacedBeforeAnySpectrumShowsNoLevel) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    // A receiver not connected: the display is cleared and no spectrum comes.
    ASSERT_NE(bmtest::openSourcePanel(d), nullptr);
    ASSERT_TRUE(bmtest::clickSourceRow(d, "source:" + std::string(displayName(SourceType::tesmer))));
    d.frames(3);
    const auto& spectrum = d.app().engine()->spectrumBuffer;
    ASSERT_TRUE(std::all_of(spectrum.begin(), spectrum.end(), [](float v) { return v <= -190; }));

    d.key(SDLK_k);
    auto* panel = slidIn<MKRPanel>(d);
    ASSERT_NE(panel, nullptr) << "K shows no marker panel";
    ASSERT_TRUE(clickRect(d, "button:1"));
    d.frames(2);
    ASSERT_TRUE(d.state().markers.get()[0].enabled);
    EXPECT_TRUE(hasRect(d, "row:readout"));
    auto readout = panel->model().readout();
    ASSERT_EQ(readout.line1.size(), 3u);
    EXPECT_EQ(readout.line1[2].text, "\u2014");
    auto above = MarkerReadout::rows(d.state());
    ASSERT_EQ(above.size(), 1u);
    EXPECT_EQ(above[0].level.text, "\u2014");
    keep(d.capture(), "marker_no_level");

    // A delta marker over a reference with no level has no difference to show either.
    ASSERT_TRUE(clickRect(d, "button:DELTA"));
    d.frames(2);
    readout = panel->model().readout();
    ASSERT_EQ(readout.line1.size(), 3u);
    EXPECT_EQ(readout.line1[0].text, "\u0394MKR 2");
    EXPECT_EQ(readout.line1[2].text, "\u2014");
    above = MarkerReadout::rows(d.state());
    ASSERT_EQ(above.size(), 2u);
    EXPECT_EQ(above[1].level.text, "\u2014");

    // The test signal again: marker 1, out of delta mode, reads the spectrum's level.
    ASSERT_TRUE(clickRect(d, "button:NORMAL"));
    d.state().source = SourceType::testSignal;
    d.frames(2);
    const auto [runX, runY] = bmtest::frontPanelButton(d, 1, 0);
    d.click(runX, runY);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().markers.get()[0].dbValue > -190; }));
    d.frames(2);
    const std::string level = MarkerReadout::rows(d.state())[0].level.text;
    EXPECT_TRUE(level.ends_with(" dB")) << level;
}

// The level the MKR panel's readout shows for the active marker ("-3.0 dB").
double readoutDb(AppDriver& d) {
    auto* panel = dynamic_cast<MKRPanel*>(shown(d));
    if (!panel) return NAN;
    const auto ro = panel->model().readout();
    return ro.line1.size() == 3 ? std::stod(ro.line1[2].text) : NAN;
}

// The highest displayed level within two points of `hz`.
float displayedNear(AppDriver& d, double hz) {
    const auto& s = d.app().engine()->spectrumBuffer;
    const int w = d.app().engine()->spectrumWidth;
    const double left = d.state().centerFrequency.get() - d.state().span.get() / 2;
    const int at = static_cast<int>((hz - left) / d.state().span.get() * w);
    float best = -300;
    for (int i = std::max(at - 2, 0); i <= std::min(at + 2, w - 1); ++i) best = std::max(best, s[static_cast<std::size_t>(i)]);
    return best;
}

// The test signal holds a strong tone 100 kHz above the centre and one 23 dB weaker 200 kHz
// below it. PEAK must read the strong tone's level (not the noise beside it) and keep it frame
// after frame; NEXT PK, which searches below that level, must then go to the weak tone.
TEST(FunctionPanelsE2E, PeakAndNextPeakReadTheTestSignalsTones) {
    struct Case {
        const char* name;
        double rate;  // 0: as the program starts
        WindowType window;
    };
    const Case cases[] = {
        {"defaults", 0, WindowType::hann},
        {"1.024 MS/s, rectangular", 1.024e6, WindowType::rectangular},  // one FFT bin a tone
    };
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    ASSERT_EQ(d.state().source.get(), SourceType::testSignal);
    d.key(SDLK_k);
    ASSERT_NE(slidIn<MKRPanel>(d), nullptr) << "K shows no marker panel";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rate > 0) {
            d.state().sampleRate = c.rate;
            d.state().span = c.rate;
            d.state().fftSize = 4096;
        }
        d.state().windowType = c.window;
        d.frames(10);
        const double cf = d.state().centerFrequency.get();
        const double point = d.state().span.get() / d.app().engine()->spectrumWidth;

        ASSERT_TRUE(clickRect(d, "button:PEAK"));
        d.frames(3);
        const SpectrumMarker peak = d.state().markers.get()[0];
        EXPECT_NEAR(peak.frequency, cf + 100e3, 1.5 * point);
        const float strong = displayedNear(d, cf + 100e3);
        EXPECT_GT(strong, -15.0f) << "the strong tone is on the display";
        EXPECT_NEAR(readoutDb(d), strong, 0.15) << "MKR 1 reads the tone, not the point beside it";

        ASSERT_TRUE(clickRect(d, "button:NEXT PK"));
        d.frames(3);
        const SpectrumMarker next = d.state().markers.get()[0];
        EXPECT_NEAR(next.frequency, cf - 200e3, 1.5 * point) << "NEXT PK goes to the weaker tone";
        const float weak = displayedNear(d, cf - 200e3);
        EXPECT_LT(weak, strong - 15.0f);
        EXPECT_GT(weak, -50.0f);
        EXPECT_NEAR(readoutDb(d), weak, 0.15);
    }
    keep(d.capture(), "marker_next_peak");
}

}  // namespace
}  // namespace bm
