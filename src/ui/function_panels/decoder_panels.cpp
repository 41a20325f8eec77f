/*
 * Builds the rows of the ADS-B and AIS panels from the application state and turns clicks and
 * typed text into changed settings. Each rows() call reads the state afresh; the callbacks in the
 * rows store a setting through the model, and the next call shows the result. Nothing here starts
 * a decoder: the running_ and refusal_ callbacks only ask the engine how it stands, to choose the
 * text for an empty list. The callbacks hold a pointer to the model, so it must outlive the rows
 * it has handed out.
 */
#include "ui/function_panels/decoder_panels.h"
#include "platform/number_format.h"

#include "decoders/ais/ais_processor.h"
#include "engine/control/decoder_control.h"
#include "engine/display_engine.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"

#include <fmt/format.h>

#include <cmath>

namespace bm {

namespace {

FRow twoLines(std::string key, std::vector<TextItem> l1, std::vector<TextItem> l2, double s1, double s2) {
    FRow r;
    r.kind = FRowKind::twoLines;
    r.label = std::move(key);
    r.line1 = std::move(l1);
    r.line2 = std::move(l2);
    r.size1 = s1;
    r.size2 = s2;
    return r;
}

const char* modeLabel(ADSBDecoderMode m) {
    switch (m) {
        case ADSBDecoderMode::preamble: return "PRE";
        case ADSBDecoderMode::crc: return "CRC";
        case ADSBDecoderMode::both: return "BOTH";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new mode has no label.
    return "?";
}

// Why a switched-on decoder's start was refused, and that it is tried again.
void addRefusal(std::vector<FRow>& out, const std::string& why) {
    out.push_back(Rows::text(why, StandardColor::red, 11));
    out.push_back(Rows::text(kRefusedStartHint, withOpacity(AppTheme::labelMuted, 0.6), 11));
}

}  // namespace

// --- ADS-B -----------------------------------------------------------------------------------

void ADSBPanelModel::toggleDecoder() { a_.adsbActive = !a_.adsbActive.get(); }
void ADSBPanelModel::chooseMode(ADSBDecoderMode m) { a_.adsbDecoderMode = m; }
// Takes the wanted value instead of flipping the old one, so pressing the segment that is already
// chosen changes nothing.
void ADSBPanelModel::setFilter(bool on) { a_.adsbFilterEnabled = on; }
void ADSBPanelModel::toggleServer() { a_.adsbBeastEnabled = !a_.adsbBeastEnabled.get(); }
// The text is handed on as typed. What the state holds afterwards is what rows() shows, whatever
// was entered.
void ADSBPanelModel::commitPosition(const std::string& text) { a_.enterObserverPosition(text); }
void ADSBPanelModel::commitPort(const std::string& text) { a_.enterAdsbBeastPort(text); }

std::string ADSBPanelModel::crcBonus(std::int64_t preambleOnly, std::int64_t both, std::int64_t crcOnly) {
    // Everything preamble detection found, alone or together with the CRC scan. Converting before
    // adding keeps two large counts from overflowing.
    const double p = static_cast<double>(preambleOnly) + static_cast<double>(both);
    // With 60 preamble-only, 20 common and 10 CRC-only messages this is 10 / 80 * 100 = 12.5. With
    // no preamble message at all the bonus is 0 instead of a division by zero.
    const double bonus = p < 1 ? 0.0 : static_cast<double>(crcOnly) / p * 100;
    return fmt::format("+{}%", formatFixed(bonus, 1));
}

FRow ADSBPanelModel::aircraftRow(const ADSBAircraft& ac, std::chrono::system_clock::time_point now) {
    // An aircraft of exactly 30 seconds still counts as fresh. Beyond that each item falls back to
    // a faint grey, and the row stays in the list: this function dims but never drops.
    const bool stale = ac.ageSeconds(now) > 30;
    const ThemeColor muted = AppTheme::labelMuted;
    std::vector<TextItem> l1{{ac.displayName(), stale ? withOpacity(muted, 0.4) : StandardColor::white, true}};
    if (const auto d = ac.distanceNM())
        l1.push_back({fmt::format("{} nm", formatFixed(*d, 0)), stale ? withOpacity(muted, 0.3) : StandardColor::cyan});
    l1.push_back({"", muted, false, true});
    if (ac.altitude) l1.push_back({fmt::format("{} ft", *ac.altitude), stale ? withOpacity(muted, 0.4) : StandardColor::green});
    std::vector<TextItem> l2;
    // Shared by the plain items of the second line, so speed and heading fade together.
    const ThemeColor detail = stale ? withOpacity(muted, 0.3) : muted;
    if (ac.speed) l2.push_back({fmt::format("{} kt", *ac.speed), detail});
    if (ac.heading) l2.push_back({Format::truncatedInteger(*ac.heading) + "\u00B0", detail});
    // A missing rate and level flight both leave the item out. Otherwise the sign becomes the
    // arrow and colour and the number is printed without it: -640 gives a down arrow and 640.
    if (ac.verticalRate && *ac.verticalRate != 0) {
        const int v = *ac.verticalRate;
        const ThemeColor c = stale ? detail : v > 0 ? StandardColor::cyan : StandardColor::orange;
        // Widened before abs() because the smallest int has no positive counterpart in int.
        l2.push_back({fmt::format("{}{}", v > 0 ? "\u2191" : "\u2193", std::abs(static_cast<long long>(v))), c});
    }
    l2.push_back({"", muted, false, true});
    l2.push_back({ac.icaoHex(), withOpacity(muted, stale ? 0.2 : 0.4)});
    // The key is built from the ICAO address and not from the display name, so it stays the same
    // when a name arrives later.
    FRow r = twoLines("aircraft:" + ac.icaoHex(), std::move(l1), std::move(l2), 13, 11);
    r.background = withOpacity(StandardColor::white, stale ? 0.01 : 0.03);
    return r;
}

std::vector<FRow> ADSBPanelModel::rows() {
    std::vector<FRow> out;
    const bool active = a_.adsbActive.get();
    // Read once, so the lit segment and the counters further down belong to the same mode.
    const ADSBDecoderMode mode = a_.adsbDecoderMode.get();
    out.push_back(Rows::section("ADS-B DECODER"));
    out.push_back(Rows::switchRow("Decoder", {Rows::onOffSwitch(active, [this] { toggleDecoder(); })}));
    out.push_back(Rows::text("Tune to 1090 MHz \u2022 Sample rate \u2265 2 MS/s", StandardColor::orange));
    std::vector<FButton> modes;
    // Runs over the enum's cases, so a new mode gets its button here and needs only a label in
    // modeLabel(). The callback copies m, since the loop variable is gone by the time of a click.
    for (ADSBDecoderMode m : allCases<ADSBDecoderMode>())
        modes.push_back(Rows::segment(modeLabel(m), mode == m, [this, m] { chooseMode(m); }));
    out.push_back(Rows::switchRow("Mode", std::move(modes)));
    const bool filter = a_.adsbFilterEnabled.get();
    out.push_back(Rows::switchRow("IQ Filter", {Rows::segment("OFF", !filter, [this] { setFilter(false); }),
                                                Rows::segment("ON", filter, [this] { setFilter(true); })}));
    out.push_back(Rows::text("OFF = no filter, full bandwidth (recommended). ON = 1 MHz LP for weak-signal noise. >2 MS/s only.",
                             withOpacity(AppTheme::labelMuted, 0.7)));
    // The counters appear only while the decoder is switched on, and those of the detection
    // methods only in the mode they belong to. The preamble mode adds none of its own.
    if (active) {
        out.push_back(Rows::info("Status", fmt::format("{} aircraft \u2022 {} msg/s", a_.adsbAircraft.get().size(),
                                                       a_.adsbMessageRate.get())));
        out.push_back(Rows::info("Total", fmt::format("{} messages", a_.adsbMessageCount.get())));
        if (mode == ADSBDecoderMode::crc)
            out.push_back(Rows::info("CRC scan", fmt::format("{} raw matches", a_.adsbCrcScanMsgs.get())));
        if (mode == ADSBDecoderMode::both) {
            out.push_back(Rows::info("Preamble only", std::to_string(a_.adsbPreambleOnlyMsgs.get())));
            out.push_back(Rows::info("CRC only", std::to_string(a_.adsbCrcOnlyMsgs.get())));
            out.push_back(Rows::info("Both", std::to_string(a_.adsbBothMsgs.get())));
            out.push_back(Rows::info("CRC bonus", crcBonus(a_.adsbPreambleOnlyMsgs.get(), a_.adsbBothMsgs.get(),
                                                           a_.adsbCrcOnlyMsgs.get())));
        }
    }
    // Both numbers are joined into one editable text, so the new position also comes back as a
    // single string.
    out.push_back(Rows::editable("Position", fmt::format("{}, {}", formatFixed(a_.adsbObserverLat.get(), 4), formatFixed(a_.adsbObserverLon.get(), 4)),
                                 "", [this](const std::string& t) { commitPosition(t); }));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("BEAST FEED"));
    out.push_back(Rows::switchRow("Server", {Rows::onOffSwitch(a_.adsbBeastEnabled.get(), [this] { toggleServer(); })}));
    out.push_back(Rows::editable("Port", std::to_string(a_.adsbBeastPort.get()), "", [this](const std::string& t) { commitPort(t); }));
    // Needs the decoder and the server both switched on; the server switch alone shows no client
    // count.
    if (active && a_.adsbBeastEnabled.get())
        out.push_back(Rows::info("Clients", fmt::format("{} connected", a_.adsbBeastClients.get())));
    out.push_back(Rows::divider());
    if (active) {
        const auto& list = a_.adsbAircraft.get();
        // The first case that holds decides what is shown: aircraft, then a refused start, then a
        // missing source, then listening. The refusal comes before the source check so that its
        // real reason isn't hidden behind the text about a missing IQ source.
        if (!list.empty()) {
            out.push_back(Rows::section("AIRCRAFT"));
            // Taken once, so the age of each row is measured against the same moment.
            const auto now = std::chrono::system_clock::now();
            for (const auto& ac : list) out.push_back(aircraftRow(ac, now));
        } else if (const std::string why = refusal_ ? refusal_() : std::string(); !why.empty()) {
            addRefusal(out, why);
        } else if (running_ && !running_()) {
            out.push_back(Rows::text(kNoIQSourceText, StandardColor::orange, 11));
            out.push_back(Rows::text(kNoIQSourceHint, withOpacity(AppTheme::labelMuted, 0.6), 11));
        } else {
            out.push_back(Rows::text("Listening...", AppTheme::labelMuted, 13));
            out.push_back(Rows::text("Tune to 1090 MHz", withOpacity(AppTheme::labelMuted, 0.6), 11));
            out.push_back(Rows::text("Sample rate \u2265 2 MS/s", withOpacity(AppTheme::labelMuted, 0.6), 11));
        }
    }
    return out;
}

// --- AIS -------------------------------------------------------------------------------------

void AISPanelModel::toggleDecoder() { a_.aisActive = !a_.aisActive.get(); }
void AISPanelModel::toggleServer() { a_.aisServerEnabled = !a_.aisServerEnabled.get(); }
void AISPanelModel::commitPort(const std::string& text) { a_.enterAisServerPort(text); }

std::string AISPanelModel::fmtRate(double rate) {
    // Keeps NaN and infinity out of the number formatting.
    if (!std::isfinite(rate)) return Format::kNoValue;
    // 2048000 gives "2.048 MS/s" and 96000 gives "96 kS/s".
    if (rate >= 1e6) return fmt::format("{} MS/s", formatFixed(rate / 1e6, 3));
    return fmt::format("{} kS/s", formatFixed(rate / 1000, 0));
}

std::optional<AISPanelModel::Advisory> AISPanelModel::advisory(double rate, double cf) {
    // The rate is judged first, since with too low a rate the right tuning doesn't help. NaN fails
    // this comparison and ends in the red advisory.
    if (rate >= AISProcessor::minimumSampleRate) {
        // The tolerance is just under 30 kHz either way: 162.025 MHz is 25 kHz off and accepted,
        // 162.030 MHz is not. An untuned receiver gets the orange hint, the sample rate being
        // fine.
        if (std::fabs(cf - 162e6) < 30000) return std::nullopt;
        return Advisory{"Tune to 162.000 MHz. The two AIS channels sit at \u00B125 kHz either side of it (161.975 / 162.025).",
                        StandardColor::orange};
    }
    const auto [have, need] = ratesApart(rate, AISProcessor::minimumSampleRate);
    return Advisory{"Sample rate " + have + " is too low \u2014 AIS needs \u2265 " + need + " to span both channels.",
                    StandardColor::red};
}

std::pair<std::string, std::string> AISPanelModel::ratesApart(double rate, double limit) {
    std::string have = fmtRate(rate), need = fmtRate(limit);
    // The usual case: 48000 against 96000 already reads differently. A rate that isn't finite
    // stops here too, as more decimals can't help it.
    if (have != need || !std::isfinite(rate)) return {have, need};
    // Rounded to whole kS/s a rate just short of the limit reads as the limit itself: both in
    // S/s then, the rate with as many decimals as it takes to differ.
    need = formatFixed(limit, 0);
    // For a limit of 96000, the rate 95999 differs at once with no decimals. 95999.96 rounds to
    // the limit with none and with one decimal and first differs with two, as "95999.96 S/s"; the
    // limit keeps its whole-number text.
    for (int decimals = 0; decimals <= 9; ++decimals) {
        have = formatFixed(rate, decimals);
        if (have != formatFixed(limit, decimals)) return {have + " S/s", need + " S/s"};
    }
    // For a rate that equals the limit or differs only beyond the ninth decimal.
    return {formatDescription(rate) + " S/s", need + " S/s"};
}

FRow AISPanelModel::vesselRow(const AISVessel& v, std::chrono::system_clock::time_point now) {
    std::vector<TextItem> l1{{v.displayName(), AppTheme::labelBright, true},
                             {"", AppTheme::labelMuted, false, true},
                             {std::string(1, v.lastChannel), v.lastChannel == 'A' ? StandardColor::cyan : StandardColor::orange, true}};
    std::vector<TextItem> l2{{std::to_string(v.mmsi), AppTheme::labelMuted}};
    // One coordinate without the other is no position, so both must be there.
    if (v.latitude && v.longitude) l2.push_back({fmt::format("{}, {}", formatFixed(*v.latitude, 4), formatFixed(*v.longitude, 4)), AppTheme::labelMedium});
    if (v.speedOverGround) l2.push_back({fmt::format("{} kn", formatFixed(*v.speedOverGround, 1)), AppTheme::labelMedium});
    if (v.courseOverGround) l2.push_back({fmt::format("{}\u00B0", formatFixed(*v.courseOverGround, 0)), AppTheme::labelMuted});
    FRow r = twoLines("vessel:" + std::to_string(v.mmsi), std::move(l1), std::move(l2), 11, 9);
    // Fades the row as a whole, where aircraftRow() fades each item's colour. The age is in
    // fractions of a second, so 60.5 seconds is already past the limit and exactly 60 is not.
    r.opacity = std::chrono::duration<double>(now - v.lastSeen).count() > 60 ? 0.45 : 1.0;
    return r;
}

std::vector<FRow> AISPanelModel::rows() {
    std::vector<FRow> out;
    const bool active = a_.aisActive.get();
    out.push_back(Rows::section("AIS DECODER"));
    out.push_back(Rows::toggle("AIS", active, StandardColor::green, [this] { toggleDecoder(); }));
    // Doesn't depend on the switch, so a wrong rate or frequency is pointed out before AIS is
    // turned on.
    if (auto adv = advisory(a_.sampleRate.get(), a_.centerFrequency.get())) out.push_back(Rows::text(adv->text, adv->color, 10));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("STATUS"));
    // Unlike the ADS-B counters, these stay visible while the decoder is off.
    out.push_back(Rows::info("Vessels", std::to_string(a_.aisVesselCount.get())));
    out.push_back(Rows::info("Messages", std::to_string(a_.aisMessageCount.get())));
    out.push_back(Rows::info("Ch A  161.975 MHz", std::to_string(a_.aisMessagesA.get())));
    out.push_back(Rows::info("Ch B  162.025 MHz", std::to_string(a_.aisMessagesB.get())));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("SHARE (AIVDM over TCP)"));
    out.push_back(Rows::toggle("SERVER", a_.aisServerEnabled.get(), StandardColor::green, [this] { toggleServer(); }));
    out.push_back(Rows::editable("Port", std::to_string(a_.aisServerPort.get()), "", [this](const std::string& t) { commitPort(t); }));
    out.push_back(Rows::info("Clients", std::to_string(a_.aisServerClients.get())));
    out.push_back(Rows::text("Point OpenCPN / MarineTraffic at this host on port " + std::to_string(a_.aisServerPort.get()) +
                                 ". Server changes take effect next time AIS is switched on.",
                             AppTheme::labelMuted));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("VESSELS"));
    const auto& vessels = a_.aisVessels.get();
    // Looks at the list before the switch: vessels still in it are shown even when AIS is off, and
    // "AIS is off" appears only with an empty list.
    if (vessels.empty()) {
        // The reason is asked for only while AIS is on, so an old refusal can't show under a
        // switched-off decoder.
        const std::string why = active && refusal_ ? refusal_() : std::string();
        if (!active) {
            out.push_back(Rows::text("AIS is off", AppTheme::labelMuted, 11));
        } else if (!why.empty()) {
            addRefusal(out, why);
        } else if (running_ && !running_()) {
            out.push_back(Rows::text(kNoIQSourceText, StandardColor::orange, 11));
        } else {
            out.push_back(Rows::text("Listening\u2026", AppTheme::labelMuted, 11));
        }
    } else {
        const auto now = std::chrono::system_clock::now();
        // Entries that hold nothing are skipped, as vesselRow() needs a real vessel.
        for (const auto& v : vessels)
            if (v) out.push_back(vesselRow(*v, now));
    }
    return out;
}

// --- panels ----------------------------------------------------------------------------------

ADSBPanel::ADSBPanel(AppState& a, DisplayEngine* engine)
    : FunctionPanelView([this] { return model_.rows(); }),
      model_(a, [engine] { return engine && engine->decoderControl().adsbProcessor() != nullptr; },
             [engine] { return engine ? engine->adsbStartRefusal() : std::string(); }) {}

// The base class is constructed before model_, so it gets a callback and not the rows themselves;
// the callback may run only once the constructor is through. "Running" means that the engine has a
// processor for this decoder. The engine may be null, which reads as not running and not refused,
// so a switched-on AIS then shows the text about the missing source. An engine that is given must
// outlive the panel.
AISPanel::AISPanel(AppState& a, DisplayEngine* engine)
    : FunctionPanelView([this] { return model_.rows(); }),
      model_(a, [engine] { return engine && engine->decoderControl().aisProcessor() != nullptr; },
             [engine] { return engine ? engine->aisStartRefusal() : std::string(); }) {}

}  // namespace bm
