#pragma once
// The DOPPLER page: readout, source buttons, the FIXED / RAMP / RIGCTLD sections and the
// status strip, drawn from DopplerModel. Its arrows repeat only while held and drawn, so
// nothing repeats after the page is gone. Keeps last frame's rectangles by name for tests
// ("source:<RAW>", "fixed:down", "fixed:up", "fixed:step", "fixed:field", "fixed:zero",
// "ramp:down", "ramp:up", "ramp:step", "ramp:field", "ramp:startStop", "ramp:zero",
// "rigctld:chip", "rigctld:zero", "rigctld:reset", "strip"), and where each free text went.

#include "ui/doppler/doppler_model.h"
#include "ui/panels/repeat_button.h"
#include "ui/settings/panel_paint.h"
#include "ui/window/slot_views.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class DopplerPage : public SlotView {
public:
    // `engine` may be null (no phase reset or rigctld calls then).
    DopplerPage(AppState& appState, DisplayEngine* engine);
    // For tests: any engine calls and clock.
    DopplerPage(AppState& appState, DopplerEngineCalls calls, std::function<double()> now);

    void draw(const UIRect& rect, double dt) override;

    DopplerModel& model() { return model_; }
    const std::map<std::string, UIRect>& hitRects() const { return rects_.all(); }
    // Last frame's texts outside buttons, fields and the strip, each with its (clipped) rectangle.
    struct PlacedText {
        std::string text;
        UIRect rect;
    };
    const std::vector<PlacedText>& texts() const { return texts_; }

private:
    // One typed field: its text while editing, and a refusal to show.
    struct Field {
        std::array<char, 64> buf{};
        bool refused = false;
        bool active = false;  // being edited (last frame)
    };
    double readout(double x, double y, double w);
    double sourceSelector(double x, double y);
    double fixedControls(double x, double y, double w);
    double rampControls(double x, double y, double w);
    void rigctldBlock(DopplerBlock b, const UIRect& r);
    // A free text at (x, y), recorded (within the clip, when one is set); returns its width.
    double label(const ThemeFont& font, double x, double y, const ThemeColor& c, const std::string& t);
    void centred(const ThemeFont& font, double cx, double y, const ThemeColor& c, const std::string& t);
    void statusStrip(const UIRect& r);
    // ◀ / ▶ arrows: once at the press, then every 0.05 s while held.
    double arrow(const std::string& key, const char* glyph, double x, double cy, RepeatClock& clock,
                 const std::function<void()>& action);
    double field(const std::string& key, Field& f, const std::string& shown, double x, double cy, double w,
                 const ThemeColor& color, const std::function<bool(std::string_view)>& commit);

    AppState& a_;
    DopplerModel model_;
    HitRects rects_;
    std::vector<PlacedText> texts_;
    std::optional<UIRect> clip_;
    RepeatClock offsetDownClock_{0}, offsetUpClock_{0}, rateDownClock_{0}, rateUpClock_{0};
    Field offsetField_, rateField_;
};

}  // namespace bm
