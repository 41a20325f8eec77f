/*
 * Lays out the bandwidth rows and one step row per tuning group, with callbacks that hand each
 * change to the model. Each row's rectangle is recorded straight after the row, because the record
 * takes the last one drawn.
 */
#include "state/app_state.h"
#include "ui/panels/formatters.h"
#include "ui/settings/settings_panels.h"

namespace bm {

void BwPanel::draw(PanelRows& rows) {
    rects_.clear();
    rows.section("BANDWIDTH");
    if (model_.serverOwnsFFT()) {
        // These rows have no callback, so nothing here can change a server's FFT, but they keep
        // the same rectangle keys as the editable ones.
        for (const char* label : {"FFT Size", "Window", "RBW"}) {
            rows.info(label, "Server");
            rects_.rememberLast(std::string("row:") + label);
        }
    } else {
        rows.cycle("FFT Size", model_.fftSizeText(), [this] { model_.nextFFTSize(); });
        rects_.rememberLast("row:FFT Size");
        rows.cycle("Window", model_.windowText(), [this] { model_.nextWindow(); });
        rects_.rememberLast("row:Window");
        rows.info("RBW", model_.rbwText());
        rects_.rememberLast("row:RBW");
        rows.cycle("Overlap", model_.overlapText(), [this] { model_.nextOverlap(); });
        rects_.rememberLast("row:Overlap");
    }
    rows.section("TUNE STEP");
    for (TuneStepGroup g : allCases<TuneStepGroup>()) {
        const std::string name(rawValue(g));
        rows.stepper(
            model_.stepLabel(g), model_.stepText(g), [this, g] { model_.stepTune(g, -1); },
            [this, g] { model_.stepTune(g, +1); },
            [this, g, name](const std::string& typed) {
                // All groups share this one message, so it carries the group's name, and an
                // accepted step in any group clears it.
                refused_ = model_.commitStep(g, typed) ? "" : name + ": \u201C" + typed + "\u201D is no step above 0 Hz";
            });
        rects_.rememberLast("row:" + name);
    }
    if (!refused_.empty()) rows.note(refused_, StandardColor::orange);
}

}  // namespace bm
