/*
 * Draws four signal pages with Dear ImGui and turns clicks, wheel and typed text into state
 * changes. A page's draw clears its rectangle, gets scenes from the model functions in local
 * coordinates, and paints them at their place on the screen inside a clip rectangle. The page
 * objects hold what must last between frames, such as bitmaps, textures, helper threads, the
 * vernier and half-typed text. The audio bitmap grows through a state subscription, while the
 * pages that use the engine advance their views once per draw. The factory functions at the end
 * return the pages as SlotView.
 */
#include "ui/signal_pages/pages.h"

#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "engine/work_helpers.h"
#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/imgui/plot_layer.h"
#include "ui/panels/formatters.h"
#include "ui/signal_pages/audio_model.h"
#include "ui/signal_pages/iq_model.h"
#include "ui/signal_pages/rgba_texture.h"
#include "ui/signal_pages/scene_painter.h"
#include "ui/signal_pages/two_channel_model.h"
#include "ui/signal_pages/waterfall_bitmap.h"
#include "ui/signal_pages/xcorr_model.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <thread>

namespace bm::signal_pages {

namespace {

ImVec2 origin(const UIRect& r) { return {f(r.x), f(r.y)}; }
void fill(ImDrawList* list, const UIRect& r, ThemeColor c) {
    // Opaque ones as a clear: no texture read or blend a pixel (see plot_layer.h).
    ImGuiDraw::addFill(list, origin(r), {f(r.right()), f(r.bottom())}, Fonts::color(c));
}
// Moves a rectangle from pane coordinates to the screen; by gives its position alone, and its size
// is ignored.
UIRect offset(const UIRect& r, const UIRect& by) { return {r.x + by.x, r.y + by.y, r.w, r.h}; }
// Threads besides the main one that compose a page's large pictures (see composeScene): half
// the cores, at most four in all.
int pictureHelpers() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4) - 1; }

// --- AUDIO -------------------------------------------------------------------------------------

class AudioPage final : public SlotView {
public:
    explicit AudioPage(AppState& a) : a_(a) {
        // One row per publication of the spectrum, changed or not.
        watch_ = a_.auxAudioSpectrum.subscribe([this](const std::vector<float>& s) {
            // An empty publication adds no row. Rows are added by the publication and not by draw,
            // with the colormap that is chosen at that moment.
            if (!s.empty()) bitmap_.addRow(s, *colormapColors(a_.colormap.get()), kAudioDbMin, kAudioDbMax);
        });
    }

    void draw(const UIRect& rect, double) override {
        ImDrawList* list = ImGui::GetWindowDrawList();
        fill(list, rect, StandardColor::black);
        list->PushClipRect(origin(rect), {f(rect.right()), f(rect.bottom())}, true);
        const AudioLayout l = audioLayout(rect);
        const ThemeColor trace = analysisTraceColor(a_.colormap.get());
        paintScene(list, audioScope(a_.auxAudioScopeBuffer.get(), l.scope.w, l.scope.h, trace), origin(l.scope));
        fill(list, l.divider1, withOpacity(StandardColor::white, 0.08));
        paintScene(list,
                   audioSpectrum(a_.auxAudioSpectrum.get(), a_.auxAudioMaxFreq.get(), l.spectrum.w, l.spectrum.h,
                                 kAudioDbMin, kAudioDbMax, trace),
                   origin(l.spectrum));
        fill(list, l.divider2, withOpacity(StandardColor::white, 0.08));
        texture_.sync(bitmap_);
        // The blank picture exists from the start; it is a picture only once a row came in.
        const bool hasRows = bitmap_.version() > 0 && texture_.valid();
        const AudioWaterfallScene wf = audioWaterfall(hasRows, a_.auxAudioMaxFreq.get(), l.waterfall.w, l.waterfall.h);
        // Kept and scrolled by a copy: at large sizes the picture drawn whole with each row was
        // most of the frame. Black under it, as the page's.
        const UIRect img = offset(wf.image, l.waterfall);
        if (img.w > 0 && img.h > 0) texture_.drawKept(list, f(img.x), f(img.y), f(img.right()), f(img.bottom()), IM_COL32_BLACK);
        paintScene(list, wf.scene, origin(l.waterfall));
        list->PopClipRect();
    }

private:
    AppState& a_;
    WaterfallBitmap bitmap_{kAudioWaterfallWidth, kAudioWaterfallHeight};
    WaterfallTexture texture_{kAudioWaterfallWidth, kAudioWaterfallHeight};
    // The last member is destroyed first, so bitmap_, which the callback writes, still exists when
    // the subscription goes.
    Subscription watch_;
};

// --- IQ ----------------------------------------------------------------------------------------

class IQPage final : public SlotView {
public:
    explicit IQPage(AppState& a)
        : a_(a),
          helpers_(pictureHelpers()),
          waveform_(&helpers_),
          phase_(&helpers_) {}

    void draw(const UIRect& rect, double) override {
        ImDrawList* list = ImGui::GetWindowDrawList();
        fill(list, rect, StandardColor::black);
        const IQLayout l = iqLayout(rect);
        // Taken once per draw, so the three plots show the same samples with the same smoothing.
        const IQData d = iqPlotData(a_);
        list->PushClipRect(origin(rect), {f(rect.right()), f(rect.bottom())}, true);
        // The traces swing over the panes' heights: composed on the CPU, see PicturePane.
        waveform_.paint(list, iqWaveform(d, l.waveform.w, l.waveform.h), origin(l.waveform), l.waveform.w, l.waveform.h);
        fill(list, l.hDivider, withOpacity(StandardColor::white, 0.15));
        paintScene(list, iqConstellation(d, l.constellation.w, l.constellation.h, *colormapColors(a_.colormap.get())),
                   origin(l.constellation));
        fill(list, l.vDivider, withOpacity(StandardColor::white, 0.15));
        phase_.paint(list, iqPhase(d, l.phase.w, l.phase.h), origin(l.phase), l.phase.w, l.phase.h);
        fill(list, l.bar, ThemeColor{0.08, 0.08, 0.08});
        // The same items serve the painting and the input below, so the areas that take clicks
        // match what was drawn.
        const auto items = iqBarItems(a_, l.bar, vernier_, measureBaked);
        paintBarItems(list, items);
        list->PopClipRect();
        // Runs after the painting, so a click shows at the next draw, while the value's text field
        // draws itself here, over the row's fill.
        input(items);
    }

private:
    void input(const std::vector<BarItem>& items) {
        bool sawValue = false, sawDown = false, sawUp = false;
        for (const BarItem& b : items) {
            if (b.id.empty()) continue;
            if (b.id == "value") {
                sawValue = true;
                valueField(b);
                continue;
            }
            ImGui::SetCursorScreenPos(origin(b.rect));
            // The buttons share the label "##item", so the item's id is pushed to give each its
            // own ImGui identity.
            ImGui::PushID(b.id.c_str());
            const bool clicked = ImGui::InvisibleButton("##item", {f(b.rect.w), f(b.rect.h)});
            ImGui::PopID();
            if (b.id == "down" || b.id == "up") {
                (b.id == "down" ? sawDown : sawUp) = true;
                RepeatClock& clock = b.id == "down" ? vernier_.downClock : vernier_.upClock;
                // The arrows act through the clock and not through clicked, which ImGui reports at
                // the release. One frame can owe several steps: n = 3 with a step of 0.1 moves the
                // offset by 0.3 in all.
                for (int n = clock.updateItem(); n > 0; --n) vernier_.stepOnce(a_, b.id == "down" ? -1 : 1);
                continue;
            }
            if (!clicked) continue;
            if (b.id == "nco")
                NCOVernier::tapSwitch(a_);
            else if (b.id == "step")
                vernier_.tapStep();
            else if (b.id == "zero")
                NCOVernier::tapZero(a_);
            else
                iqBarTap(a_, b.id);
        }
        // Arrows no longer drawn (switch off, source changed) stop repeating.
        if (!sawDown) vernier_.downClock.release();
        if (!sawUp) vernier_.upClock.release();
        // Without the field there is no edit to protect, so the text is taken from the state when
        // it reappears.
        if (!sawValue) editing_ = false;
    }

    void valueField(const BarItem& b) {
        // The text is refreshed from the state except during an edit. Otherwise typing "1." would
        // be replaced by "+1.000" at the next frame. The copy is bounded by the size of text_.
        if (!editing_) std::snprintf(text_.data(), text_.size(), "%s", NCOVernier::valueText(a_.ncoVernierHz.get()).c_str());
        ImGui::SetCursorScreenPos({f(b.textX), f(b.textY)});
        ImGui::PushFont(Fonts::get(b.font));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {0, 0});
        // The field has no frame of its own: the row draws its faint fill.
        ImGui::PushStyleColor(ImGuiCol_FrameBg, 0u);
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, 0u);
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, 0u);
        ImGui::PushStyleColor(ImGuiCol_Text, Fonts::color(b.textColor));
        ImGui::SetNextItemWidth(f(NCOVernier::valueFieldWidth));
        // InputText returns true whenever the text changes, so a number takes effect as it is
        // typed; a lone "-" does not parse and leaves the offset as it was.
        if (ImGui::InputText("##ncoValue", text_.data(), text_.size())) NCOVernier::typed(a_, text_.data());
        // IsItemActive refers to the last item submitted, so this must directly follow InputText.
        // The result is used at the next draw.
        editing_ = ImGui::IsItemActive();
        ImGui::PopStyleColor(4);
        ImGui::PopStyleVar();
        ImGui::PopFont();
    }

    AppState& a_;
    // Declared before the panes because they are given its address: members are built in this
    // order and destroyed in reverse, so the helpers exist for as long as the panes do.
    WorkHelpers helpers_;
    PicturePane waveform_, phase_;
    NCOVernier vernier_;
    std::array<char, 64> text_{};
    bool editing_ = false;
};

// --- XCORR -------------------------------------------------------------------------------------

class XCorrPage final : public SlotView {
public:
    XCorrPage(AppState& a, DisplayEngine* e) : a_(a), engine_(e) {}

    void draw(const UIRect& rect, double dt) override {
        ImDrawList* list = ImGui::GetWindowDrawList();
        fill(list, rect, StandardColor::black);
        // Without an engine the page stays black; no clip rectangle has been pushed yet, so none
        // is left over.
        if (!engine_) return;
        // The version rises when advance reports a change, and it goes to the sky picture together
        // with the bitmap.
        if (view_.advance(dt, *engine_, a_)) ++skyVersion_;
        const XCorrScene sc = xcorrScene(xcorrInputs(a_, *engine_), rect.w, rect.h, measureBaked);
        // Handed over before the click is handled below, so a click is tested against the buttons
        // of this frame.
        view_.setButtons(sc.buttons);
        list->PushClipRect(origin(rect), {f(rect.right()), f(rect.bottom())}, true);
        const UIRect sky = offset(sc.sky, rect);
        sky_.paint(list, view_.bitmap(), skyVersion_, origin(sky), {f(sky.right()), f(sky.bottom())});
        paintScene(list, sc.scene, origin(rect));
        list->PopClipRect();

        // Keeps clicks and wheel turns made over another window from acting on this page.
        if (!ImGui::IsWindowHovered()) return;
        const ImGuiIO& io = ImGui::GetIO();
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left))
            view_.click(io.MousePos.x - rect.x, io.MousePos.y - rect.y, engine_, a_);
        // The direction of the wheel counts and its amount does not: a turn of 3 in one frame
        // makes one call.
        if (io.MouseWheel != 0) xcorrScroll(a_, io.MouseWheel > 0, io.KeyCtrl, io.KeyAlt);
    }

private:
    AppState& a_;
    DisplayEngine* engine_;
    XCorrView view_;
    SkyPicture sky_;
    std::uint64_t skyVersion_ = 1;
};

// --- 2CH ---------------------------------------------------------------------------------------

class TwoChannelPage final : public SlotView {
public:
    TwoChannelPage(AppState& a, DisplayEngine* e)
        : a_(a),
          engine_(e),
          helpers_(pictureHelpers()),
          channels_{Channel(0, &helpers_), Channel(1, &helpers_)} {}

    void draw(const UIRect& rect, double dt) override {
        ImDrawList* list = ImGui::GetWindowDrawList();
        fill(list, rect, ThemeColor{0.06, 0.06, 0.06});
        // A line of size 11 text, 13.2 high, plus 12 of padding: 25.2 in all.
        const double stripH = 11 * 1.2 + 12;
        const TwoChannelLayout l = twoChannelLayout(rect, stripH);
        const LevelScale scale = twoChannelScale(a_.spectrumRefLevel.get(), a_.spectrumScalePerDiv.get());
        const ThemeColor trace = analysisTraceColor(a_.colormap.get());
        list->PushClipRect(origin(rect), {f(rect.right()), f(rect.bottom())}, true);
        for (int c = 0; c < 2; ++c) {
            Channel& ch = channels_[static_cast<std::size_t>(c)];
            const UIRect r = c == 0 ? l.channel0 : l.channel1;
            if (engine_) ch.view.advance(dt, *engine_, a_);
            ch.texture.sync(ch.view.bitmap());
            // Gives the reference below something lasting to bind to when there is no engine; the
            // channel is then drawn from an empty spectrum.
            static const std::vector<float> none;
            const std::vector<float>& s = engine_ ? engine_->pavlix2CHDisplaySpectra[static_cast<std::size_t>(c)] : none;
            const ChannelScene sc = channelScene(s, c == 0 ? "CH0" : "CH1", scale, r.w, r.h, trace);
            fill(list, r, StandardColor::black);
            // Kept and moved by a copy as rows come in (black under it, as the channel's).
            const UIRect wf = offset(sc.waterfall, r);
            if (wf.w > 0 && wf.h > 0) ch.texture.drawKept(list, f(wf.x), f(wf.y), f(wf.right()), f(wf.bottom()), IM_COL32_BLACK);
            // The grid, the fill and the trace over the spectrum's part: composed on the CPU.
            ch.spectrum.paint(list, sc.scene, origin(r), r.w, sc.waterfall.y);
        }
        fill(list, l.strip, ThemeColor{0.08, 0.08, 0.08});
        const BaselineStrip strip = baselineStrip(a_.pavlix2CHBaselineMag.get(), a_.pavlix2CHBaselinePhase.get(),
                                                  a_.centerFrequency.get(), a_.pavlix2CHSampleRateIndex.get());
        const double yc = l.strip.y + l.strip.h / 2;
        double x = l.strip.x + 12;
        // Texts run from the left with gaps of 16. The first is smaller than the rest, so each is
        // centred on yc by its own measured height.
        for (std::size_t k = 0; k < strip.left.size(); ++k) {
            ImFont* font = Fonts::get(k == 0 ? 10.0f : 11.0f, FontWeight::bold, true);
            const ImVec2 size = Fonts::measure(font, strip.left[k].text);
            Fonts::draw(list, font, {f(x), f(yc - size.y / 2)}, Fonts::color(strip.left[k].color), strip.left[k].text);
            x += size.x + 16;
        }
        ImFont* small = Fonts::get(9, FontWeight::regular, true);
        const ImVec2 rs = Fonts::measure(small, strip.right.text);
        Fonts::draw(list, small, {f(l.strip.right() - 12 - rs.x), f(yc - rs.y / 2)}, Fonts::color(strip.right.color),
                    strip.right.text);
        list->PopClipRect();
    }

private:
    struct Channel {
        Channel(int c, WorkHelpers* helpers) : view(c), spectrum(helpers) {}
        ChannelView view;
        WaterfallTexture texture{256, 200};
        PicturePane spectrum;
    };
    AppState& a_;
    DisplayEngine* engine_;
    WorkHelpers helpers_;
    std::array<Channel, 2> channels_;
};

}  // namespace

// The audio and IQ pages ignore the engine but take it so that the four factories share one
// signature. The pages keep a reference to the state, which must outlive them.
std::unique_ptr<SlotView> makeAudioPage(AppState& a, DisplayEngine*) { return std::make_unique<AudioPage>(a); }
std::unique_ptr<SlotView> makeIQPage(AppState& a, DisplayEngine*) { return std::make_unique<IQPage>(a); }
std::unique_ptr<SlotView> makeXCorrPage(AppState& a, DisplayEngine* e) { return std::make_unique<XCorrPage>(a, e); }
std::unique_ptr<SlotView> makeTwoChannelPage(AppState& a, DisplayEngine* e) {
    return std::make_unique<TwoChannelPage>(a, e);
}

}  // namespace bm::signal_pages
