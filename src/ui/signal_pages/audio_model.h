#pragma once
// The AUDIO page: the demodulated audio as a scope, a spectrum and a scrolling waterfall of that
// spectrum. Pure functions of the AppState taps and the view's size; the page draws the scenes.

#include "state/settings_enums.h"
#include "ui/panels/ui_types.h"
#include "ui/signal_pages/scene.h"

#include <string>
#include <vector>

namespace bm::signal_pages {

// Entry 216 of the colormap's table at opacity 1: the colour of a trace without its own.
ThemeColor analysisTraceColor(ColormapType colormap);

// "%.0f" below 1000 Hz, else "%.1fk" of kHz.
std::string audioFreqLabel(double hz);

struct AudioLayout {
    UIRect scope, divider1, spectrum, divider2, waterfall;
};
// The page's rows for a page rectangle (they add up to H + 2; the last 2 pt reach below).
AudioLayout audioLayout(const UIRect& page);

inline constexpr float kAudioDbMin = -80, kAudioDbMax = -10;
inline constexpr int kAudioWaterfallWidth = 512, kAudioWaterfallHeight = 400;

Scene audioScope(const std::vector<float>& samples, double w, double h, ThemeColor trace);
Scene audioSpectrum(const std::vector<float>& spectrum, double maxFreq, double w, double h, float dbMin, float dbMax,
                    ThemeColor trace);
// The waterfall's texts and, when there is a picture, where it goes (`image`).
struct AudioWaterfallScene {
    Scene scene;
    UIRect image;  // empty without a picture
};
AudioWaterfallScene audioWaterfall(bool hasImage, double maxFreq, double w, double h);

}  // namespace bm::signal_pages
