#pragma once
// The front panel strip under the tab bar: display settings (left), tuned frequency, span and
// transport (centre), demodulation and S-meter (right). Its state is only what a person is doing
// with it right now: scroll sums of the digits and an open typed-frequency entry.

#include "state/processing_enums.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/imgui/typed_entry.h"
#include "ui/window/slot_views.h"

#include <functional>
#include <map>
#include <string>

struct ImDrawList;

namespace bm {

class FrontPanel : public SlotView {
public:
    FrontPanel(AppState& appState, DisplayEngine* engine) : a_(appState), engine_(engine) {}
    void draw(const UIRect& rect, double dt) override;
    // The refusal of the last IQout press as shown; empty when none is.
    const std::string& iqoutRefusal() const { return iqoutRefusal_; }
    // The same for the last RECORD press that recorded nothing.
    const std::string& recordRefusal() const { return recordRefusal_; }
    // Why the demodulator that is on stays silent (this source, or its start refused), as shown;
    // empty when none is.
    const std::string& demodRefusal() const { return demodRefusal_; }
    // Why the last run asked for (RUN, the space bar) left the source stopped; empty when none is.
    const std::string& runRefusal() const { return runRefusal_; }
    // A run asked for here or by the space bar: its reason replaces any other under the buttons
    // once the source's start ends without samples.
    void runAsked() override;
    // Why the last typed frequency or span was refused, shown under the readout it was typed
    // on; empty when none is.
    const std::string& entryError() const { return entryError_; }

    // Which readout a typed entry edits.
    enum class Readout { tuned, span };

private:
    void leftZone(ImDrawList* list, const UIRect& r);
    void centreZone(ImDrawList* list, const UIRect& r);
    void rightZone(ImDrawList* list, const UIRect& r);
    double readout(ImDrawList* list, Readout which, double x, double y, double fontSize, const ThemeColor& color);
    void filterStepper(ImDrawList* list, const char* id, const UIRect& r, double& value, double step, double lo,
                       double hi, const ThemeColor& color);
    bool cycleButton(ImDrawList* list, const char* id, const UIRect& r, const std::string& label, const ThemeColor& c);
    void traceToggle(ImDrawList* list, const UIRect& r, const char* label, bool on, const ThemeColor& c,
                     const std::function<void(bool)>& set);
    void compactStepper(ImDrawList* list, const char* id, const UIRect& r, const std::string& label,
                        const std::string& value, const ThemeColor& c, const std::function<void()>& down,
                        const std::function<void()>& up);
    void transport(FrontPanelModel::TransportCall call, SourceType kind);
    // Once per frame, before the presses: a run asked for that ended without samples gets its
    // reason; a reason that no longer holds (another source, a start under way or done) goes.
    void followRun();

    AppState& a_;
    DisplayEngine* engine_;
    std::map<std::string, FrontPanelModel::ScrollAccumulator> scroll_;
    struct Entry {
        Readout target;
        TypedEntry field;
    };
    std::optional<Entry> entry_;
    std::string entryError_;
    Readout entryErrorTarget_ = Readout::tuned;
    // Why the last IQout or RECORD press started nothing, shown under the buttons until the
    // next press, another source, a start from elsewhere or, when it was stopped, a run.
    std::string iqoutRefusal_;
    std::string recordRefusal_;
    // Why the demodulator is silent, for the source, mode and refused start it was worked out
    // for: it holds while they stay.
    std::string demodRefusal_;
    SourceType demodRefusalSource_ = SourceType::testSignal;
    DemodMode demodRefusalMode_ = DemodMode::off;
    std::string demodRefusalStart_;
    // Why the last run asked for did not start the source; `runPending_` while that start is
    // still under way (a connect ends later, on the main queue).
    std::string runRefusal_;
    bool runPending_ = false;
    SourceType refusalSource_ = SourceType::testSignal;
    bool refusedWhileStopped_ = false;
};

}  // namespace bm
