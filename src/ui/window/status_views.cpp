/*
 * Builds and paints three text displays: the strip at the top of the window, the bar at the bottom
 * and the marker box over the spectrum. Each splits the work in two: one function reads AppState
 * into a list of coloured texts, and draw measures and paints that list. The strip and the bar
 * share drawLine, where a flexible item pushes the texts after it to the right edge. The marker
 * box takes its size from rowWidth and rowHeight, and its painting uses the same two so that text
 * and box agree.
 */
#include "ui/window/status_views.h"

#include "platform/text.h"
#include "state/app_state.h"
#include "ui/imgui/fonts.h"
#include "ui/panels/formatters.h"

#include <fmt/format.h>
#include <imgui.h>

#include <cmath>

namespace bm {
namespace {

constexpr ThemeColor kDemodBlue{0.27, 0.53, 1.0};
constexpr ThemeColor kBaseOrange{1.0, 0.6, 0.25};
constexpr ThemeColor kProgramGray{0.7, 0.7, 0.7};

ThemeColor toTheme(const std::array<float, 4>& c) { return {c[0], c[1], c[2], c[3]}; }

// Draws a line of items: fixed texts at their width with `spacing` between, the flexible item
// taking what is left; vertically centred in `rect`.
void drawLine(ImDrawList* list, const UIRect& rect, double padX, double spacing, const std::vector<TextItem>& items,
              const ThemeFont& font) {
    ImFont* regular = Fonts::get(font.size, font.weight, font.monospaced);
    ImFont* bold = Fonts::get(font.size, FontWeight::bold, font.monospaced);
    double fixedW = 0;
    int count = 0;
    for (const TextItem& it : items) {
        // Bold texts are measured with the bold font they are drawn in; a mismatch would shift the
        // items after the flexible one.
        if (!it.flexible) fixedW += Fonts::measure(it.bold ? bold : regular, it.text).x;
        ++count;
    }
    const double gaps = spacing * std::max(0, count - 1);
    // What remains for the flexible item: a width of 600 with padX 10, spacing 12, five items and
    // 400 of fixed text gives 600 - 20 - 400 - 48 = 132, and the last text ends padX short of the
    // right edge. When the texts need more than there is, this is 0 and they run on to the right
    // until the clip cuts them.
    const double flex = std::max(0.0, rect.w - 2 * padX - fixedW - gaps);
    double x = rect.x + padX;
    const float y = static_cast<float>(rect.y + (rect.h - font.size) / 2 - 1);
    list->PushClipRect(ImVec2(static_cast<float>(rect.x), static_cast<float>(rect.y)),
                       ImVec2(static_cast<float>(rect.right()), static_cast<float>(rect.bottom())), true);
    for (const TextItem& it : items) {
        // Each flexible item advances by the whole remainder, so a list should hold one at most.
        if (it.flexible)
            x += flex;
        else
            x += Fonts::draw(list, it.bold ? bold : regular, ImVec2(static_cast<float>(x), y), Fonts::color(it.color),
                             it.text);
        x += spacing;
    }
    list->PopClipRect();
}

void fill(ImDrawList* list, const UIRect& r, const ThemeColor& c) {
    list->AddRectFilled(ImVec2(static_cast<float>(r.x), static_cast<float>(r.y)),
                        ImVec2(static_cast<float>(r.right()), static_cast<float>(r.bottom())), Fonts::color(c));
}

}  // namespace

// --- status strip ------------------------------------------------------------------------------

std::vector<TextItem> StatusStrip::items(const AppState& a, const std::string& version) {
    const ThemeColor def = AppTheme::labelMedium;
    std::vector<TextItem> v;
    // Separators are placed before a group, not after it, so an optional group that is skipped
    // leaves no stray bar.
    auto sep = [&] { v.push_back({" | ", AppTheme::dividerColor}); };
    v.push_back({"KOLVANE Brindlemoor v" + version, AppTheme::traceGold, true});
    if (a.rigctldEnabled.get())
        v.push_back({"  RIG", a.rigctldClients.get() >= 1 ? StandardColor::green : StandardColor::gray});
    sep();
    v.push_back({Format::freq(a.centerFrequency.get()), AppTheme::traceGold});
    sep();
    v.push_back({"Span " + Format::freq(a.span.get()), def});
    sep();
    v.push_back({"RBW " + Format::rbw(a.rbw()), def});
    sep();
    v.push_back({std::string(rawValue(a.windowType.get())), def});
    sep();
    v.push_back({Format::fftSize(a.fftSize.get()), def});
    sep();
    v.push_back({Format::truncatedInteger(a.spectrumRefLevel.get()) + " dBFS", def});
    sep();
    // No decimals from 1 up, one decimal below: 10 gives "10 dB/div" and 0.5 gives "0.5 dB/div".
    const float scale = a.spectrumScalePerDiv.get();
    v.push_back({Format::fixed(scale, scale >= 1 ? 0 : 1) + " dB/div", def});

    if (a.demodMode.get() != DemodMode::off) {
        sep();
        v.push_back({std::string(displayName(a.demodMode.get())) + " " + Format::passband(a.demodLoCut.get()) + " / " +
                         Format::passband(a.demodHiCut.get()),
                     kDemodBlue});
    }
    if (a.dopplerEnabled.get()) {
        sep();
        const double rate = a.dopplerRateHzPerSec.get();
        // With rigctld as the source the group also shows the base frequency in MHz, so 145800000
        // gives "base 145.800"; a base of 0 is left out. In both branches a rate of exactly 0 is
        // left out, while the offset is shown even when it is 0.
        if (a.dopplerSource.get() == DopplerSource::rigctld) {
            v.push_back({"IQ TUNE", kDemodBlue, true});
            if (a.dopplerBaseFrequency.get() > 0)
                v.push_back({"  base " + Format::fixed(a.dopplerBaseFrequency.get() / 1e6, 3), kBaseOrange});
            v.push_back({"  " + Format::signedFixed(a.dopplerOffsetHz.get(), 1) + " Hz", StandardColor::green});
            if (rate != 0)
                v.push_back({"  " + Format::signedFixed(rate, 1) + " Hz/s", withOpacity(StandardColor::green, 0.7)});
        } else {
            v.push_back({"DOP", StandardColor::green, true});
            v.push_back({" " + Format::signedFixed(a.dopplerOffsetHz.get(), 1) + " Hz", StandardColor::green});
            if (rate != 0)
                v.push_back(
                    {"  \u0394DOP " + Format::signedFixed(rate, 2) + " Hz/s", withOpacity(StandardColor::green, 0.6)});
        }
    }
    // Blanks and tabs at either end; line breaks stay.
    const std::string station(trim(a.rdsStationName.get(), " \t"));
    // Needs both WFM and a station name that is not blank, so RDS text still held in another
    // demodulator mode is not shown. Call sign and programme type appear only together with the
    // station name.
    if (a.demodMode.get() == DemodMode::wfm && !station.empty()) {
        sep();
        // The strip draws its items edge to edge: each text after the first carries its own
        // two blanks, as the Doppler group's do, so the four read apart.
        v.push_back({"RDS", StandardColor::green, true});
        if (!a.rdsCallSign.get().empty()) v.push_back({"  " + a.rdsCallSign.get(), StandardColor::red, true});
        v.push_back({"  " + station, StandardColor::white, true});
        const std::string pty(trim(a.rdsProgramType.get(), " \t"));
        if (!pty.empty()) v.push_back({"  " + pty, kProgramGray});
    }
    // Empty and flexible: it takes the free width, so the source label ends up at the right edge.
    v.push_back({"", def, false, true});
    v.push_back({stripSourceLabel(a), sourceColor(a), true});
    return v;
}

void StatusStrip::draw(ImDrawList* list, const UIRect& rect, const AppState& a, const std::string& version) {
    fill(list, rect, AppTheme::panelBg);
    drawLine(list, rect, padX, 0, items(a, version), ThemeFont{10, FontWeight::medium, true});
}

// --- status bar --------------------------------------------------------------------------------

std::string StatusBar::recordingProgressText(const AppState& a) {
    const RecordingFormat format = a.recordingFormat.get();
    const bool spectrogram = isSpectrogram(format);
    double bytes = static_cast<double>(a.recordingBytesWritten.get());
    std::optional<double> limit;
    if (a.continuousRecording.get()) {
        if (!spectrogram) {
            bytes = static_cast<double>(a.recordingTotalBytes.get());
            if (a.recordingMaxTotalGB.get() > 0) limit = a.recordingMaxTotalGB.get();
        }
    } else if (!spectrogram) {
        limit = std::min(hardMaxGB(format), a.recordingMaxGB.get());
    }
    if (!limit) {
        // Decimal units: 250000000 bytes give "250.0 MB" and 1500000000 give "1.50 GB".
        const double m = bytes / 1e6;
        return m >= 1000 ? Format::fixed(m / 1000, 2) + " GB" : Format::fixed(m, 1) + " MB";
    }
    // The limit sets the unit for both numbers: 120000000 bytes against 0.5 read "120 / 500 MB",
    // and 1250000000 against 4 read "1.25 / 4 GB". A limit of 2.5 keeps its decimal.
    if (*limit < 1.0) return Format::fixed(bytes / 1e6, 0) + " / " + Format::fixed(*limit * 1000, 0) + " MB";
    const std::string l = Format::fixed(*limit, *limit == std::trunc(*limit) ? 0 : 1);
    return Format::fixed(bytes / 1e9, 2) + " / " + l + " GB";
}

std::vector<TextItem> StatusBar::items(const AppState& a) {
    const ThemeColor def = AppTheme::statusText;
    std::vector<TextItem> v;
    v.push_back({fmt::format("FFT {}", a.fftSize.get()), def});
    v.push_back({"RBW " + Format::barRBW(a.rbw()), def});
    v.push_back({"Window " + std::string(rawValue(a.windowType.get())), def});

    const SourceType s = a.source.get();
    // Shared by the network sources below. Counters at 0 are left out, so the red "ovfl" text
    // appears with the first overflow.
    auto network = [&](int64_t packets, int64_t overflows) {
        v.push_back({ASCPProtocol::formatSampleRate(a.sampleRate.get()), def});
        if (packets > 0) v.push_back({fmt::format("{} pkts", packets), def});
        if (overflows > 0) v.push_back({fmt::format("{} ovfl", overflows), StandardColor::red});
    };
    auto streaming = [](const TesmerConnectionState& st) { return st.kind() == TesmerConnectionState::Kind::streaming; };
    if (s == SourceType::tesmer && streaming(a.tesmerConnectionState.get()))
        network(a.tesmerPacketsReceived.get(), a.tesmerOverflows.get());
    if (s == SourceType::pavlix && streaming(a.pavlixConnectionState.get()))
        network(a.pavlixPacketsReceived.get(), a.pavlixOverflows.get());
    if ((s == SourceType::wenhart || s == SourceType::trummock) && streaming(a.wenhartConnectionState.get()))
        network(a.wenhartPacketsReceived.get(), a.wenhartOverflows.get());
    if (s == SourceType::vrtReceiver && streaming(a.vrtConnectionState.get()))
        network(a.vrtPacketsReceived.get(), a.vrtOverflows.get());
    // This source counts spectrum and audio packets apart and adds no sample rate or overflow
    // count.
    if (s == SourceType::hollowquest && streaming(a.hollowquestConnectionState.get())) {
        if (a.hollowquestSpectrumPackets.get() > 0)
            v.push_back({fmt::format("{} spect", a.hollowquestSpectrumPackets.get()), def});
        if (a.hollowquestAudioPackets.get() > 0)
            v.push_back({fmt::format("{} audio", a.hollowquestAudioPackets.get()), def});
    }
    // Needs the playing state; in other states no rate or position is added.
    if (s == SourceType::wavFile && a.wavPlaybackState.get().kind() == WAVPlaybackState::Kind::playing) {
        const double rate = a.wavSampleRate.get();
        v.push_back({Format::wavSampleRate(rate), def});
        // A rate of 0 has no position: the time formatter shows "--:--" for the quotient.
        const double position = static_cast<double>(a.wavCurrentFrame.get()) / rate;
        v.push_back({Format::wavTime(position) + " / " + Format::wavTime(a.wavDuration.get()), def});
        if (a.wavIsLooping.get()) v.push_back({"LOOP", StandardColor::cyan});
    }
    const std::string radioText(trim(a.rdsRadioText.get(), " \t"));
    if (a.demodMode.get() == DemodMode::wfm && !radioText.empty()) {
        // One line only.
        v.push_back({radioText.substr(0, radioText.find_first_of("\r\n")), StandardColor::green});
    }
    if (a.isRecording.get()) {
        v.push_back({"\u23FA REC", StandardColor::red, true});
        v.push_back({recordingProgressText(a), StandardColor::red});
    }
    v.push_back({"", def, false, true});
    v.push_back({Format::fixed(a.fftRate.get(), 0) + " FFT/s", def});
    v.push_back({Format::fixed(a.fps.get(), 1) + " FPS", def});
    v.push_back({barSourceLabel(a), sourceColor(a), true});
    return v;
}

void StatusBar::draw(ImDrawList* list, const UIRect& rect, const AppState& a) {
    fill(list, rect, AppTheme::statusBg);
    drawLine(list, rect, padX, spacing, items(a), AppTheme::statusFont);
}

// --- marker readout ----------------------------------------------------------------------------

std::vector<MarkerReadoutRow> MarkerReadout::rows(const AppState& a) {
    std::vector<MarkerReadoutRow> out;
    const auto& markers = a.markers.get();
    // The first marker is the reference for delta mode, so the container must not be empty. It may
    // be disabled, which isDelta checks below.
    const SpectrumMarker& ref = markers[0];
    for (const SpectrumMarker& m : markers) {
        if (!m.enabled) continue;
        MarkerReadoutRow r;
        r.index = m.index;
        r.isActive = m.index == a.activeMarkerIndex.get();
        // With the reference off, every marker falls back to absolute values; marker 0 itself is
        // absolute in either case.
        r.isDelta = a.markerDeltaMode.get() && m.index != 0 && ref.enabled;
        const ThemeColor c = toTheme(m.displayColor());
        if (r.isDelta) {
            // Marker minus reference: 100.2 MHz against 100.0 MHz is +200 kHz, and a level of -50
            // against -60 is +10, shown in green. The colour is white when either marker has no
            // level, since the difference then means nothing.
            const double df = m.frequency - ref.frequency;
            const float dl = m.dbValue - ref.dbValue;
            r.label = {"\u0394" + m.label(), c};
            r.frequency = {Format::markerDeltaFreq(df), withOpacity(c, 0.8)};
            const bool both = m.hasLevel() && ref.hasLevel();
            r.level = {Format::markerDeltaLevel(m, ref),
                       !both ? StandardColor::white : dl >= 0 ? StandardColor::green : StandardColor::red};
        } else {
            r.label = {m.label(), c};
            r.frequency = {Format::markerFreq(m.frequency), withOpacity(c, 0.8)};
            r.level = {Format::markerLevel(m), StandardColor::white};
        }
        r.label.bold = r.frequency.bold = r.level.bold = r.isActive;
        out.push_back(std::move(r));
    }
    return out;
}

namespace {
ImFont* rowFont(bool active) { return Fonts::get(active ? 11.0f : 10.0f, active ? FontWeight::bold : FontWeight::medium, true); }
double rowWidth(const MarkerReadoutRow& r) {
    ImFont* f = rowFont(r.isActive);
    // The 12 are the two 6-point gaps between the three texts, the same step that draw adds after
    // a text.
    return Fonts::measure(f, r.label.text).x + Fonts::measure(f, r.frequency.text).x +
           Fonts::measure(f, r.level.text).x + 12;
}
double rowHeight(const MarkerReadoutRow& r) { return r.isActive ? 13 : 12; }
}  // namespace

UIRect MarkerReadout::boxRect(const std::vector<MarkerReadoutRow>& rows, const UIRect& pane) {
    if (rows.empty()) return {};
    double w = 0, h = 0;
    for (const auto& r : rows) {
        w = std::max(w, rowWidth(r));
        h += rowHeight(r);
    }
    // One active and two other rows give 13 + 12 + 12 = 37; two gaps of 2 and a padding of 4 above
    // and below make 49. The test for no rows must stay ahead of this, as size() - 1 would wrap
    // round on an empty list.
    h += 2.0 * static_cast<double>(rows.size() - 1);
    w += 16;
    h += 8;
    return {pane.right() - 6 - w, pane.y + 6, w, h};
}

void MarkerReadout::draw(ImDrawList* list, const UIRect& pane, const AppState& a) {
    const auto rs = rows(a);
    if (rs.empty()) return;
    const UIRect box = boxRect(rs, pane);
    const ImVec2 p0(static_cast<float>(box.x), static_cast<float>(box.y));
    const ImVec2 p1(static_cast<float>(box.right()), static_cast<float>(box.bottom()));
    list->AddRectFilled(p0, p1, Fonts::color(withOpacity(StandardColor::black, 0.75)), 4);
    list->AddRect(p0, p1, Fonts::color(withOpacity(StandardColor::yellow, 0.3)), 4, 0, 1);
    // Starts inside the 4-point padding and advances by the same heights and 2-point gaps as
    // boxRect, so the last row ends 4 points above the bottom edge.
    double y = box.y + 4;
    for (const auto& r : rs) {
        ImFont* f = rowFont(r.isActive);
        // Rows are aligned to their right edges.
        double x = box.right() - 8 - rowWidth(r);
        for (const TextItem* t : {&r.label, &r.frequency, &r.level}) {
            x += Fonts::draw(list, f, ImVec2(static_cast<float>(x), static_cast<float>(y)), Fonts::color(t->color), t->text);
            x += 6;
        }
        y += rowHeight(r) + 2;
    }
}

}  // namespace bm
