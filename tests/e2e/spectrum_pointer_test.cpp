// The pointer over the 2-D spectrum in the whole program, headless, on the test signal as a
// person sees it: hovering the column where the +100 kHz tone is drawn reads the tone's level,
// the columns beside it read what is drawn there, the read-out follows a centre or span that
// moves under the resting pointer, and Ctrl-click on the tone puts MKR 1 on it: the marker reads
// the tone and its triangle stands in the tone's column. A drag never takes the centre below
// what the source allows.
#include "app/application.h"
#include "state/app_state.h"
#include "support/app_driver.h"
#include "support/app_steps.h"
#include "ui/window/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::Image;

// The spectrum pane in window pixels.
struct PointerPane {
    int x = 0, y = 0, w = 0, h = 0;
};

const std::uint8_t* panePixel(const Image& img, int x, int y) {
    return &img.rgba[4 * (static_cast<size_t>(y) * static_cast<size_t>(img.width) + static_cast<size_t>(x))];
}

// The top of the gold trace in a column of the pane (rows from the pane's top), −1 where none.
int goldTraceTop(const Image& img, const PointerPane& p, int column) {
    for (int y = 1; y < p.h - 1; ++y) {
        const std::uint8_t* c = panePixel(img, p.x + column, p.y + y);
        if (c[0] > 200 && c[1] > 100 && c[1] < 200 && c[2] < 140) return y;
    }
    return -1;
}

// The column where the trace stands highest: the tone.
int highestTraceColumn(const Image& img, const PointerPane& p) {
    int best = -1, bestTop = p.h;
    for (int x = 2; x < p.w - 2; ++x) {
        const int top = goldTraceTop(img, p, x);
        if (top >= 0 && top < bestTop) bestTop = top, best = x;
    }
    return best;
}

TEST(SpectrumPointerE2E, HoverAndCtrlClickReadTheToneDrawnUnderThePointer) {
    AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    AppState& a = d.state();
    a.displayMode = DisplayMode::spectrum;
    a.windowType = WindowType::rectangular;
    a.fftSize = 4096;
    a.centerFrequency = 10e6;
    a.sampleRate = 1.024e6;
    a.span = 1.024e6;
    d.frames(5);
    const WindowLayout& l = d.layout();
    ASSERT_TRUE(l.spectrumPane);
    Image shot = d.capture();
    ASSERT_EQ(shot.pixelsPerPoint, 1.0);
    auto px = [](double points) { return static_cast<int>(std::lround(points)); };
    const PointerPane p{px(l.spectrumPane->x), px(l.spectrumPane->y), px(l.spectrumPane->w), px(l.spectrumPane->h)};
    const float dbMax = a.spectrumDbMax(), dbMin = a.spectrumDbMin();
    const double dbPerRow = (dbMax - dbMin) / p.h;
    auto drawnLevel = [&](int top) { return dbMax - (top + 0.5) * dbPerRow; };
    // The tone where it belongs (+100 kHz) and at its level, a few dB below 0.
    const double toneX = (100e3 + a.span.get() / 2) / a.span.get() * p.w;
    int tone = -1;
    const bool found = bmtest::runUntil(d, [&] {
        tone = highestTraceColumn(shot = d.capture(), p);
        return tone > 0 && std::abs(tone - toneX) < 2 && drawnLevel(goldTraceTop(shot, p, tone)) > -10;
    });
    bmtest::keep(shot, "spectrum_pointer_tone");
    ASSERT_TRUE(found) << "no tone at 10.1 MHz; highest column " << tone << " of " << p.w << " at "
                       << (tone >= 0 ? drawnLevel(goldTraceTop(shot, p, tone)) : -999) << " dB";
    const double toneLevel = drawnLevel(goldTraceTop(shot, p, tone));

    // Hover: the tone's column reads the tone; its neighbours, drawn far lower, read far less.
    const int y = p.y + p.h / 2;
    d.moveTo(p.x + tone, y);
    d.frames(2);
    ASSERT_TRUE(a.cursor.active.get());
    EXPECT_NEAR(a.cursor.db.get(), toneLevel, 1.5 * dbPerRow) << "hover on the tone's column " << tone;
    const double columnHz = a.span.get() / p.w;
    EXPECT_NEAR(a.cursor.frequency.get(), a.centerFrequency.get() - a.span.get() / 2 + (tone + 0.5) * columnHz,
                columnHz / 2);
    for (const int beside : {tone - 1, tone + 1}) {
        d.moveTo(p.x + beside, y);
        d.frames(2);
        EXPECT_LT(a.cursor.db.get(), toneLevel - 40) << "column " << beside << " reads the tone beside it";
    }

    // Ctrl-click on the tone: MKR 1 on the tone, reading its level, frame after frame.
    a.activeMarkerIndex = 0;
    SDL_SetModState(KMOD_LCTRL);
    d.click(p.x + tone, y);
    SDL_SetModState(KMOD_NONE);
    d.frames(3);
    const SpectrumMarker m = a.markers.get()[0];
    ASSERT_TRUE(m.enabled) << "Ctrl-click placed no marker";
    EXPECT_NEAR(m.dbValue, toneLevel, 1.5 * dbPerRow);
    EXPECT_NEAR(m.frequency, 10.1e6, columnHz);
    // Its triangle, red and pointing down at the tone from the 10 rows above it, stands
    // symmetric about the tone's column (the readout box's red label is farther off).
    shot = d.capture();
    bmtest::keep(shot, "spectrum_pointer_marker");
    const int top = goldTraceTop(shot, p, tone);
    int left = p.w, right = -1;
    for (int x = std::max(tone - 30, 0); x < std::min(tone + 30, p.w); ++x)
        for (int row = std::max(top - 12, 0); row <= top; ++row) {
            const std::uint8_t* c = panePixel(shot, p.x + x, p.y + row);
            if (c[0] > 200 && c[1] < 90 && c[2] < 90) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    ASSERT_GE(right, 0) << "no marker drawn";
    EXPECT_LT(right - left, 16) << "one triangle";
    EXPECT_EQ(left + right, 2 * tone) << "triangle over columns " << left << " … " << right << ", tone in " << tone;

    // The pointer rests while the centre moves (as rigctld or the web page moves it) and then the
    // span: the read-out names the frequency now under the pointer, without a move of it.
    d.moveTo(p.x + tone, y);
    d.frames(2);
    auto under = [&] {
        const double hz = a.span.get() / p.w;
        return a.centerFrequency.get() - a.span.get() / 2 + (tone + 0.5) * hz;
    };
    for (const auto& [centre, span] : {std::pair{10.2e6, 1.024e6}, std::pair{10.2e6, 0.512e6}, std::pair{10e6, 1.024e6}}) {
        SCOPED_TRACE(testing::Message() << centre << " Hz, span " << span);
        a.centerFrequency = centre;
        a.span = span;
        d.frames(3);
        ASSERT_TRUE(a.cursor.active.get());
        EXPECT_NEAR(a.cursor.frequency.get(), under(), a.span.get() / p.w / 2) << "the read-out kept an old frequency";
    }
}

// A drag on the spectrum of a 1-channel network receiver (2 MHz wide, so its centre may not go
// below 1 MHz) from a centre of 1.5 MHz, far enough to the right to lower it by 1.6 MHz: the
// centre stops at 1 MHz and the demodulator with it, and so the settings keep them.
TEST(SpectrumPointerE2E, ADragBelowTheBandEdgeKeepsTheCentreAllowed) {
    AppDriver d("offscreen", {{"settingsSaved", true},
                              {"source", "Tesmer"},
                              {"span", 2e6},
                              {"sampleRate", 2e6},
                              {"tuningMode", "center"},
                              {"centerFrequency", 1.5e6},
                              {"demodFrequency", 1.5e6}});
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    d.frames(5);
    AppState& a = d.state();
    ASSERT_EQ(a.centerFrequency.get(), 1.5e6);
    const WindowLayout l = d.layout();
    ASSERT_TRUE(l.spectrumPane);
    const UIRect& pane = *l.spectrumPane;
    const double y = pane.y + pane.h / 2;
    d.drag(pane.x + pane.w * 0.1, y, pane.x + pane.w * 0.9, y);
    d.frames(2);
    EXPECT_EQ(a.centerFrequency.get(), 1e6);
    EXPECT_EQ(a.demodFrequency.get(), 1e6);
    const auto saved = d.savedSettings();
    EXPECT_EQ(saved["centerFrequency"], 1e6);
    EXPECT_EQ(saved["demodFrequency"], 1e6);
}

}  // namespace
}  // namespace bm
