#pragma once
// The floating button panels of the 3-D and spherical pages as models: the nudge clusters in the
// bottom-right corner (orbit pad, ZOOM, HEIGHT or RELIEF and POLE) and the preset bars in the
// top-right corner (presets, RESET, light and orbit cycles, display toggles). Rectangles in
// points of the window; a click runs the button's action on AppState (main thread).

#include "engine/theme.h"
#include "ui/panels/ui_types.h"

#include <functional>
#include <string>
#include <vector>

namespace bm {

class AppState;

struct CameraButton {
    enum class Look { nudge, preset, on, off };
    std::string text;
    std::string help;  // the hover tooltip
    UIRect rect;
    Look look = Look::nudge;
    ThemeColor textColor;
    bool outlined = true;  // nudge faces: outlined on the 3-D page only
    std::function<void(AppState&)> action;
};

struct CameraCaption {
    std::string text;
    UIRect rect;  // the text is centred in it
};

struct CameraPanel {
    UIRect panel;  // the nudge panel's background (empty for the preset bars)
    std::vector<CameraButton> buttons;
    std::vector<CameraCaption> captions;
    std::vector<UIRect> dividers;
};

// Width in points of a text in the monospaced system font of the given size.
using TextWidth = std::function<double(const std::string& text, double size)>;

namespace Waterfall3DNudgeCluster {
inline constexpr float azimuthStep = 0.17453292f;    // 10°
inline constexpr float elevationStep = 0.08726646f;  // 5°
inline constexpr float zoomFactor = 1.1f;
inline constexpr float heightFactor = 1.1f;
CameraPanel layout(const UIRect& page, const TextWidth& width);
}  // namespace Waterfall3DNudgeCluster

namespace SphericalWFNudgeCluster {
inline constexpr float azimuthStep = 0.17453292f;
inline constexpr float elevationStep = 0.08726646f;
inline constexpr float zoomFactor = 1.1f;
inline constexpr float heightStep = 0.02f;
inline constexpr float poleStep = 2.0f;
CameraPanel layout(const UIRect& page, const TextWidth& width);
}  // namespace SphericalWFNudgeCluster

namespace Waterfall3DResetOverlay {
CameraPanel layout(const AppState& a, const UIRect& page, const TextWidth& width);
}

namespace SphericalWFPresetOverlay {
CameraPanel layout(const AppState& a, const UIRect& page, const TextWidth& width);
}

}  // namespace bm
