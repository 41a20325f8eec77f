// The device sub-panels in the whole program, headless, worked with SDL events as a person does:
// the remote receiver with an address and a password typed into its rows, connected to the
// server stand-in on loopback and heard through the disk audio driver; and the PlutoSDR against
// its IIOD stand-in, whose sample pattern must show its line where the pattern puts it.
#include "app/application.h"
#include "engine/display_engine.h"
#include "fake_iiod/fake_iiod.h"
#include "hollowquest_server_sim.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/source/source_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;
using bmtest::AppDriver;
using bmtest::clickSourceRow;
using bmtest::openSourcePanel;
using bmtest::typeIntoSourceRow;
using bmtest::runUntil;
using Kind = TesmerConnectionState::Kind;

std::vector<float> readFloats(const std::string& path, std::size_t fromSample) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t n = bytes.size() / sizeof(float);
    if (n <= fromSample) return {};
    std::vector<float> out(n - fromSample);
    std::memcpy(out.data(), bytes.data() + fromSample * sizeof(float), out.size() * sizeof(float));
    return out;
}

std::uintmax_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

TEST(DeviceSubPanelsE2E, RemoteReceiverWithTypedAddressAndPasswordPlaysTheServersTone) {
    HollowquestServerSim::Options o;
    o.password = "quiet-owl-17";
    o.toneHz = 1000;
    HollowquestServerSim sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(0, error)) << error;

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.state().demodMode = DemodMode::am;
    d.frames(5);

    ASSERT_NE(openSourcePanel(d), nullptr) << "SRC shows no source panel";
    ASSERT_TRUE(clickSourceRow(d, "source:Hollowquest"));
    ASSERT_EQ(d.state().source.get(), SourceType::hollowquest);

    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(sim.port())));
    EXPECT_EQ(d.state().hollowquestIP.get(), "127.0.0.1");
    ASSERT_EQ(d.state().hollowquestPort.get(), sim.port());

    // The password field opens empty; Return on it keeps what is stored.
    ASSERT_TRUE(clickSourceRow(d, "row:Password"));
    d.frames(2);
    d.text("quiet-owl-17");
    d.key(SDLK_RETURN);
    ASSERT_EQ(d.state().hollowquestPassword.get(), "quiet-owl-17");
    ASSERT_TRUE(clickSourceRow(d, "row:Password"));
    d.frames(2);
    d.key(SDLK_RETURN);
    ASSERT_EQ(d.state().hollowquestPassword.get(), "quiet-owl-17");

    const std::string played = d.home() + "/sdlaudio.raw";
    ASSERT_TRUE(clickSourceRow(d, "button:connect")) << "the panel offers no CONNECT for the remote receiver";
    ASSERT_TRUE(runUntil(d, [&] { return d.state().hollowquestConnectionState.get().kind() != Kind::connecting &&
                                         d.state().hollowquestConnectionState.get().kind() != Kind::disconnected; }))
        << d.state().hollowquestConnectionState.get().description();
    ASSERT_EQ(d.state().hollowquestConnectionState.get().kind(), Kind::streaming)
        << "the server took the typed password: " << d.state().hollowquestConnectionState.get().description();
    EXPECT_EQ(d.state().hollowquestDeviceName.get(), "SimReceiver");

    // What the disk driver plays from now on carries the server's 1 kHz tone.
    ASSERT_TRUE(runUntil(d, [&] { return sim.audioSamplesSent() > 8000; }));
    const std::size_t from = fileSize(played) / sizeof(float);
    ASSERT_TRUE(runUntil(d, [&] { return fileSize(played) / sizeof(float) >= from + 48000; }, 20s))
        << "the audio output stopped growing";
    const auto pcm = readFloats(played, from);
    ASSERT_GE(pcm.size(), 48000u);
    const std::vector<float> last(pcm.end() - 24000, pcm.end());  // the last 0.5 s at 48 kS/s
    double energy = 0;
    int crossings = 0;
    for (std::size_t i = 0; i < last.size(); ++i) {
        energy += static_cast<double>(last[i]) * last[i];
        if (i > 0 && (last[i - 1] < 0) != (last[i] < 0)) ++crossings;
    }
    const double rms = std::sqrt(energy / static_cast<double>(last.size()));
    EXPECT_GT(rms, 0.01) << "silence instead of the tone";
    // A 1 kHz tone crosses zero 2000 times a second: about 1000 times in 0.5 s.
    EXPECT_NEAR(crossings, 1000, 150);

    // The panel while streaming: the server's counters and no password text anywhere.
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().hollowquestAudioPackets.get() > 0; }));
    d.frames(3);
    bmtest::keep(d.capture(), "remote_receiver_subpanel_streaming");
    const auto rows = bmtest::sourcePanel(d)->model().rows();
    for (const auto& r : rows) EXPECT_EQ(r.value.find("quiet-owl"), std::string::npos) << r.label;
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    d.frames(3);
    EXPECT_EQ(d.state().hollowquestConnectionState.get().kind(), Kind::disconnected);
}

// Longest run of quiet samples in what was played after the first sound.
std::size_t longestQuietRun(const std::vector<float>& pcm, float threshold) {
    const auto first = std::find_if(pcm.begin(), pcm.end(), [&](float x) { return std::fabs(x) >= threshold; });
    std::size_t best = 0, run = 0;
    for (auto it = first; it != pcm.end(); ++it) {
        run = std::fabs(*it) < threshold ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

struct SilenceCase {
    const char* name;
    int packetSamples;  // 8 kS/s per audio message
    bool replacesPacket;
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class RemoteSilenceE2E : public ::testing::TestWithParam<SilenceCase> {};

// A 40 ms silence message (count 320 at 8 kS/s) in a steady tone is heard as 40 ms of quiet,
// whether it comes between two audio messages or in place of one, once the output has run for
// a few seconds on an output that plays slower than the server sends.
TEST_P(RemoteSilenceE2E, AFortyMillisecondSilenceMessagePlaysFortyMillisecondsOfQuiet) {
    const SilenceCase c = GetParam();
    HollowquestServerSim::Options o;
    o.toneHz = 1000;
    o.audioPacketSamples = c.packetSamples;
    o.silenceAfterPackets = 8 * 8000 / c.packetSamples;  // after 8 s of tone
    o.silenceSamples = 320;
    o.silenceReplacesPacket = c.replacesPacket;
    HollowquestServerSim sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(0, error)) << error;

    // The disk driver takes each 43 ms (2048 samples) of audio every 64 ms: an output slower
    // than the server.
    setenv("SDL_DISKAUDIODELAY", "64", 1);
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    ASSERT_NE(openSourcePanel(d), nullptr) << "SRC shows no source panel";
    ASSERT_TRUE(clickSourceRow(d, "source:Hollowquest"));
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(sim.port())));
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    ASSERT_TRUE(runUntil(d, [&] { return d.state().hollowquestConnectionState.get().kind() == Kind::streaming; }))
        << d.state().hollowquestConnectionState.get().description();

    const std::string played = d.home() + "/sdlaudio.raw";
    ASSERT_TRUE(runUntil(d, [&] { return sim.silenceSent(); }, 30s));
    // Everything the ring held then, and the silence, has been played by then.
    const std::size_t after = fileSize(played) / sizeof(float) + 24000 + 9600;
    ASSERT_TRUE(runUntil(d, [&] { return fileSize(played) / sizeof(float) >= after; }, 20s))
        << "the audio output stopped growing";
    const auto pcm = readFloats(played, 0);
    const std::size_t quiet = longestQuietRun(pcm, 0.01f);
    // 1920 samples at 48 kHz, less the few the interpolator's tails take at either edge.
    EXPECT_GE(quiet, 1920u - 96u) << "quiet run of " << quiet / 48.0 << " ms";
    EXPECT_LE(quiet, 1920u + 48u) << "quiet run of " << quiet / 48.0 << " ms";
}

const SilenceCase kSilenceCases[] = {
    {"BetweenAudioMessages", 160, false},
    {"InPlaceOfAnAudioMessage", 320, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, RemoteSilenceE2E, ::testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSubPanelsE2E, PlutoWithATypedAddressShowsThePatternsLineInTheSpectrum) {
    tools::FakeIIOD iiod;
    ASSERT_TRUE(iiod.start());

    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.state().centerFrequency = 100e6;
    d.frames(5);
    DisplayEngine& engine = *d.app().engine();

    ASSERT_NE(openSourcePanel(d), nullptr) << "SRC shows no source panel";
    ASSERT_TRUE(clickSourceRow(d, "source:PlutoSDR (CDC-NCM mode)"));
    ASSERT_TRUE(typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(iiod.port())));
    ASSERT_EQ(d.state().plutoIP.get(), "127.0.0.1");
    ASSERT_EQ(d.state().plutoPort.get(), iiod.port());
    // Rate from 2 MS/s to 3 MS/s: two taps.
    ASSERT_TRUE(clickSourceRow(d, "row:Rate"));
    ASSERT_TRUE(clickSourceRow(d, "row:Rate"));
    ASSERT_EQ(d.state().plutoSampleRateIndex.get(), 4);

    ASSERT_TRUE(clickSourceRow(d, "button:connect")) << "the panel offers no CONNECT for the PlutoSDR";
    ASSERT_TRUE(runUntil(d, [&] { return d.state().plutoConnectionState.get() == TesmerConnectionState::streaming(); }))
        << d.state().plutoConnectionState.get().description();
    ASSERT_EQ(d.state().sampleRate.get(), 3e6);
    ASSERT_TRUE(runUntil(d, [&] { return d.state().plutoSamplesReceived.get() > 100000; }));

    // The stand-in streams I and Q as ramps that advance 2 × 7919 counts of 65536 per sample: a
    // line at ±0.2417 of the sample rate from the centre, far above the rest of the spectrum.
    // The displayed spectrum follows the samples over frames: wait until it shows the line.
    const double expected = 2.0 * 7919.0 / 65536.0 * d.state().sampleRate.get();
    const auto lineAt = [&](const std::vector<float>& spectrum) {
        const auto peak = std::max_element(spectrum.begin(), spectrum.end());
        const double n = static_cast<double>(spectrum.size()), span = d.state().span.get();
        return ((static_cast<double>(peak - spectrum.begin()) + 0.5) / n - 0.5) * span;
    };
    const auto lineShown = [&] {
        const std::vector<float>& spectrum = engine.spectrumBuffer;
        if (spectrum.empty()) return false;
        const double span = d.state().span.get(), n = static_cast<double>(spectrum.size());
        std::vector<float> sorted(spectrum);
        std::sort(sorted.begin(), sorted.end());
        return std::abs(std::abs(lineAt(spectrum)) - expected) <= span / n * 3 &&
               sorted.back() - sorted[sorted.size() / 2] > 20.f;
    };
    runUntil(d, lineShown, 30s);
    const std::vector<float> spectrum = engine.spectrumBuffer;
    ASSERT_FALSE(spectrum.empty());
    const auto peak = std::max_element(spectrum.begin(), spectrum.end());
    const double n = static_cast<double>(spectrum.size());
    const double span = d.state().span.get();
    const double offset = lineAt(spectrum);
    EXPECT_NEAR(std::abs(offset), expected, span / n * 3) << "line at " << offset << " Hz of " << span << " Hz";
    std::vector<float> sorted(spectrum);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GT(*peak - sorted[sorted.size() / 2], 20.f);
    bmtest::keep(d.capture(), "pluto_subpanel_streaming");

    // While streaming the AGC row reaches the radio at once.
    ASSERT_NE(openSourcePanel(d), nullptr);
    ASSERT_TRUE(clickSourceRow(d, "row:AGC"));
    EXPECT_EQ(d.state().plutoGainMode.get(), "fast_attack");
    ASSERT_TRUE(runUntil(d, [&] {
        const auto w = iiod.writes();
        return std::find(w.begin(), w.end(), "ad9361-phy/in/voltage0/gain_control_mode=fast_attack") != w.end();
    }));
    ASSERT_TRUE(clickSourceRow(d, "button:connect"));
    d.frames(3);
    EXPECT_EQ(d.state().plutoConnectionState.get().kind(), Kind::disconnected);
}

}  // namespace
}  // namespace bm
