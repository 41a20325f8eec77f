// The ADS-B and AIS decoders through the engine's calls, with a playing file as the source:
// recordings of synthetic frames and bursts fill the tables AppState shows and the Beast and
// AIVDM feeds (the AIVDM lines read back by gpsdecode); the decoders keep decoding across a
// display pause, a playback restart and a ring reset; the feeds listen on loopback unless the
// services are open to the network; a refused AIS start leaves no port listening.
#include "adsb_gen/adsb_synth.h"
#include "ais_scenario.h"
#include "ais_signal.h"
#include "decoders/ais/ais_net_util.h"
#include "dsp/iq_ring_buffer.h"
#include "engine/control/decoder_control.h"
#include "engine/display_engine.h"
#include "files/file_fixtures.h"
#include "files/wav_file_player.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "state/app_state.h"
#include "support/adsb_traffic.h"
#include "support/frame_loop.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

using namespace bm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Plane = bmtest::AdsbPlane;

// Near the default observer (33.86, -84.34): listed in the order expected on screen.
const std::vector<Plane> planes = {
    {0xA1B2C3, "NEAR1", std::pair{33.90, -84.30}},
    {0xA1B2C4, "MID2", std::pair{34.20, -84.30}},
    {0xA1B2C5, "FAR3", std::pair{34.90, -84.30}},
    {0xA1B2C6, "NOPOS4", std::nullopt},
    {0xA1B2C7, "NOPOS5", std::nullopt},
};

std::vector<int16_t> adsbRecording() { return bmtest::adsbRecording(planes); }

// Runs gpsdecode with `input` on stdin; its standard output.
std::string gpsdecode(const std::string& inputPath) {
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char path[] = "/usr/bin/gpsdecode";
    char* args[] = {path, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

// The local address (hex, as /proc/net/tcp shows it) of the listening socket on `port`.
std::string listeningAddress(uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    char want[8];
    std::snprintf(want, sizeof want, "%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, st;
        in >> slot >> local >> remote >> st;
        if (st == "0A" && local.size() == 13 && local.substr(9) == want) return local.substr(0, 8);
    }
    return {};
}

// A raw TCP client on 127.0.0.1.
struct ByteClient {
    int fd = -1;
    explicit ByteClient(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::close(fd), fd = -1;
        else ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~ByteClient() {
        if (fd >= 0) ::close(fd);
    }
    void read(std::vector<uint8_t>& into) {
        uint8_t buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) into.insert(into.end(), buf, buf + n);
    }
};

class DecoderControlTest : public ::testing::Test {
protected:
    DecoderControlTest() : store_(dir_.path() + "/settings.json"), s(store_) {
        engine = std::make_unique<DisplayEngine>(nullptr);
        engine->installControlHooks();
        s.source = SourceType::wavFile;
        s.isPaused = false;
        s.demodMode = DemodMode::off;
        s.wavIsLooping = true;
        s.adsbBeastPort = 0;  // the kernel picks
        s.aisServerPort = 0;
        fs::create_directories(in());
    }
    ~DecoderControlTest() override {
        engine->shutdown(s);
        engine.reset();
        MainQueue::shared().clear();
    }
    fs::path in() const { return fs::path(dir_.path()) / "in"; }
    void drain() { MainQueue::shared().drain(); }
    // Display frames (the engine's per-frame calls) until `done` or the time-out.
    bool frames(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        const auto frame = [this] {
            drain();
            engine->decodersTick(s);
            engine->filesTick(s);
            engine->sourceWatchdog(s);
            drain();
        };
        return bmtest::runFrames(frame, done, timeout);
    }
    void play(const std::string& name, uint32_t rate, const std::vector<int16_t>& samples) {
        bmtest::writeBytes(in() / name, bmtest::plainWav(rate, samples));
        ASSERT_TRUE(engine->openWAVFile((in() / name).string(), s));
        drain();
        engine->startWAVPlayback(s);
        drain();
        ASSERT_EQ(s.wavPlaybackState.get(), WAVPlaybackState::playing());
    }
    ADSBProcessor* adsb() { return engine->decoderControl().adsbProcessor(); }
    AISServer* aisServer() { return engine->decoderControl().aisServer(); }
    bool aircraftShown() { return s.adsbAircraft.get().size() == planes.size(); }
    // The identification frames come first in the recording, so a table can be published
    // before the positions are decoded.
    bool positionsShown() {
        const auto shown = s.adsbAircraft.get();
        return std::ranges::count_if(shown, [](const auto& a) { return a.latitude.has_value(); }) ==
               std::ranges::count_if(planes, [](const Plane& p) { return p.position.has_value(); });
    }

    bmtest::TempDir dir_;
    DefaultsStore store_;
    AppState s;
    std::unique_ptr<DisplayEngine> engine;
};

TEST_F(DecoderControlTest, AdsbOnARecordingFillsTheAircraftTableNearestFirstAndTheBeastFeed) {
    s.adsbActive = true;
    play("adsb.wav", 2'000'000, adsbRecording());
    ASSERT_TRUE(frames([&] { return adsb() && adsb()->beastServer.running(); }));
    const uint16_t port = adsb()->beastServer.port();
    EXPECT_EQ(listeningAddress(port), "0100007F") << "the Beast feed listens on loopback only";
    ByteClient client(port);
    ASSERT_GE(client.fd, 0);

    std::vector<uint8_t> beast;
    ASSERT_TRUE(frames([&] {
        client.read(beast);
        return aircraftShown() && positionsShown() && s.adsbBeastClients.get() == 1 && beast.size() > 100;
    })) << s.adsbAircraft.get().size() << " aircraft, " << beast.size() << " Beast bytes";
    EXPECT_EQ(beast[0], 0x1A);
    EXPECT_EQ(beast[1], '3') << "a long (112-bit) frame";
    EXPECT_GT(s.adsbMessageCount.get(), 0);

    // Positioned aircraft by distance, then those without a position in the decoder's order.
    const auto shown = s.adsbAircraft.get();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(shown[i].icao, planes[i].icao) << i;
        EXPECT_TRUE(shown[i].latitude.has_value()) << i;
    }
    std::set<uint32_t> tail{shown[3].icao, shown[4].icao};
    EXPECT_EQ(tail, (std::set<uint32_t>{planes[3].icao, planes[4].icao}));

    // A live mode change reaches the running decoder without a restart or an empty table.
    ADSBProcessor* running = adsb();
    s.adsbDecoderMode = ADSBDecoderMode::both;
    s.adsbFilterEnabled = true;
    engine->decodersTick(s);
    EXPECT_EQ(adsb(), running);
    EXPECT_EQ(running->decoderMode.load(), ADSBDecoderMode::both);
    EXPECT_TRUE(running->filterEnabled.load());
    EXPECT_EQ(running->getAircraft().size(), planes.size());

    // Off: tables and counters cleared, the Beast client count kept.
    s.adsbActive = false;
    engine->decodersTick(s);
    drain();
    EXPECT_EQ(adsb(), nullptr);
    EXPECT_TRUE(s.adsbAircraft.get().empty());
    EXPECT_EQ(s.adsbMessageCount.get(), 0);
    EXPECT_EQ(s.adsbBeastClients.get(), 1);
}

TEST_F(DecoderControlTest, AisOnARecordingFillsTheVesselTableAndSendsAivdmThatGpsdecodeReads) {
    aisgen::ScenarioConfig cfg{.sampleRate = 96000, .snrDb = 25, .packets = 9, .seed = 5, .maxGapS = 0.08,
                               .leadNoiseS = 0.1};
    const auto sc = aisgen::makeScenario(cfg);
    s.aisActive = true;
    s.aisServerPort = -1;  // clamped to 0: the kernel picks
    play("ais.wav", 96000, aisgen::toInt16(sc.iq));
    ASSERT_TRUE(frames([&] { return aisServer() != nullptr; }));
    EXPECT_EQ(listeningAddress(aisServer()->port()), "0100007F") << "the AIVDM feed listens on loopback only";
    bmtest::LineClient client(aisServer()->port());
    ASSERT_TRUE(client.connected());

    // Every sentence of the recording arrives (the file loops; repeats within 2 s are dropped).
    std::set<std::string> lines;
    std::vector<std::string> arrived;  // in order: the parts of a sentence stay together
    const std::set<std::string> sent(sc.sentences.begin(), sc.sentences.end());
    ASSERT_TRUE(frames([&] {
        while (true) {
            const std::string l = client.readLine(5ms);
            if (l.empty()) break;
            lines.insert(l);
            arrived.push_back(l);
        }
        return lines.size() >= sent.size() && s.aisServerClients.get() == 1 && !s.aisVessels.get().empty();
    })) << lines.size() << " of " << sent.size() << " sentences";
    for (const auto& l : lines) EXPECT_TRUE(sent.count(l)) << l;
    // The table as of the next snapshot holds every vessel heard.
    AISProcessor* processor = engine->decoderControl().aisProcessor();
    ASSERT_TRUE(frames([&] { return s.aisVessels.get().size() == processor->snapshot().vessels.size(); }));
    EXPECT_GT(s.aisMessageCount.get(), 0);
    EXPECT_EQ(s.aisMessagesA.get() + s.aisMessagesB.get(), s.aisMessageCount.get());
    EXPECT_EQ(static_cast<size_t>(s.aisVesselCount.get()), s.aisVessels.get().size());

    if (::access("/usr/bin/gpsdecode", X_OK) != 0) GTEST_SKIP() << "gpsdecode (gpsd-clients) not installed";
    const std::string input = dir_.path() + "/feed.nmea";
    {
        std::ofstream f(input);
        for (const auto& l : arrived) f << l << "\r\n";
    }
    std::set<uint32_t> peerMmsi;
    std::istringstream out(gpsdecode(input));
    for (std::string l; std::getline(out, l);) {
        if (l.empty()) continue;
        const auto j = nlohmann::json::parse(l);
        EXPECT_EQ(j.at("class"), "AIS");
        peerMmsi.insert(j.at("mmsi").get<uint32_t>());
    }
    std::set<uint32_t> ours;
    for (const auto& v : s.aisVessels.get()) ours.insert(v->mmsi);
    EXPECT_EQ(peerMmsi, ours);

    // Off: vessels, counters and the client count cleared; the feed closed.
    s.aisActive = false;
    engine->decodersTick(s);
    drain();
    EXPECT_EQ(aisServer(), nullptr);
    EXPECT_TRUE(s.aisVessels.get().empty());
    EXPECT_EQ(s.aisServerClients.get(), 0);
    EXPECT_TRUE(client.closedByPeer());
}

// Both decoders on one file: AIS bursts on their channels at 2 MS/s with the ADS-B frames
// of adsbRecording() added on top.
std::vector<int16_t> bothRecording() {
    aisgen::ScenarioConfig cfg{.sampleRate = 2'000'000, .snrDb = 30, .packets = 4, .seed = 3, .maxGapS = 0.05,
                               .leadNoiseS = 0.05};
    adsbsynth::Baseband bb;
    bb.sampleRate = 2'000'000;
    bb.iq = aisgen::makeScenario(cfg).iq;
    double at = 1000;
    for (const Plane& p : planes) {
        bb.addFrame(adsbsynth::identification(p.icao, p.callsign), at, 0.5, 0.3);
        at += 40'000;
    }
    return adsbsynth::toCS16(bb.iq);
}

TEST_F(DecoderControlTest, PausingRestartingAndResettingTheRingKeepBothDecoding) {
    s.adsbActive = true;
    s.aisActive = true;
    s.aisServerEnabled = false;
    play("both.wav", 2'000'000, bothRecording());
    ASSERT_TRUE(frames([&] { return aircraftShown() && s.aisMessageCount.get() > 0; }));

    // Repeats of a sentence within 2 s are dropped, so AIS counts again after that.
    const auto decodesMore = [&](const char* step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(frames([&] { return adsb() != nullptr && engine->decoderControl().aisProcessor(); }));
        const int adsbBefore = adsb()->messageCount();
        const int aisBefore = engine->decoderControl().aisProcessor()->snapshot().stats.messageCount;
        EXPECT_TRUE(frames([&] { return adsb() && adsb()->messageCount() > adsbBefore + 5; }));
        EXPECT_TRUE(adsb()->running());
        EXPECT_TRUE(frames([&] {
            AISProcessor* ais = engine->decoderControl().aisProcessor();
            return ais && ais->snapshot().stats.messageCount > aisBefore;
        }));
    };

    // The display pause stops the spectrum, not the decoders.
    s.isPaused = true;
    decodesMore("paused");
    s.isPaused = false;

    // Playback stopped and started again: the ring is emptied and the decoders carry on.
    engine->stopWAVPlayback(s);
    drain();
    frames([&] { return false; }, 100ms);
    engine->startWAVPlayback(s);
    drain();
    decodesMore("restarted");
    EXPECT_TRUE(frames([&] { return aircraftShown(); }));

    // A reset of the ring that nobody announced (the player restarted underneath).
    engine->wavFilePlayer()->stop();
    engine->wavFilePlayer()->start();
    ASSERT_FALSE(engine->filePlayerRing()->adsbReaderEnabled());
    engine->decodersTick(s);
    EXPECT_TRUE(engine->filePlayerRing()->adsbReaderEnabled());
    decodesMore("ring reset");

    // A switch to another source stops both and clears both flags.
    s.selectSource(SourceType::testSignal, [&](SourceType old) { engine->leaveSource(old, s); });
    EXPECT_EQ(adsb(), nullptr);
    EXPECT_EQ(engine->decoderControl().aisProcessor(), nullptr);
    EXPECT_FALSE(engine->lastAdsbActive);
    EXPECT_FALSE(engine->lastAisActive);
    engine->decodersTick(s);  // the test signal has no ring: nothing starts
    EXPECT_EQ(adsb(), nullptr);
}

TEST_F(DecoderControlTest, FeedsOpenToTheNetworkSayItAndARefusedAisStartLeavesNoFeed) {
    bmtest::LogCapture log;
    s.servicesOpenToNetwork = true;
    s.adsbActive = true;
    s.aisActive = true;
    play("open.wav", 2'000'000, adsbRecording());
    ASSERT_TRUE(frames([&] { return adsb() && adsb()->beastServer.running() && aisServer(); }));
    EXPECT_EQ(listeningAddress(adsb()->beastServer.port()), "00000000");
    EXPECT_EQ(listeningAddress(aisServer()->port()), "00000000");
    EXPECT_TRUE(log.has("DisplayEngine: Beast feed open to the network on port " +
                        std::to_string(adsb()->beastServer.port())));
    EXPECT_TRUE(log.has("DisplayEngine: AIVDM feed open to the network on port " + std::to_string(aisServer()->port())));

    // Below the AIS minimum rate: the switch turns itself off and no feed is left listening.
    const auto listening = [&] {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("AISServer: listening", 0) == 0; });
    };
    const auto listenedBefore = listening();
    s.adsbActive = false;
    engine->decodersTick(s);
    play("slow.wav", 48000, bmtest::iqPattern(48000));
    engine->decodersTick(s);
    EXPECT_EQ(aisServer(), nullptr);
    EXPECT_EQ(engine->decoderControl().aisProcessor(), nullptr);
    drain();
    EXPECT_FALSE(s.aisActive.get());
    EXPECT_TRUE(log.hasPrefix("AISProcessor: sample rate 48000 Hz too low"));
    EXPECT_EQ(listening(), listenedBefore);
}

}  // namespace
