/*
 * Turns the Doppler page's clicks and typed texts into writes on the shared AppState, and reads
 * that state back as the texts and colours to show. Texts are worked out at each call and not
 * cached, so a change made elsewhere appears the next time one is asked for. Engine actions run
 * through callbacks that may be empty; where an action here both writes state and resets the
 * phase, the reset comes last. The layout functions stand apart: they need only a page rectangle
 * and a source mode.
 */
#include "ui/doppler/doppler_model.h"

#include "platform/number_format.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"

#include <algorithm>
#include <cmath>

namespace bm {

namespace {
const ThemeColor kMuted = AppTheme::labelMuted;
}  // namespace

// ---- layout -----------------------------------------------------------------------------------

namespace DopplerGeometry {

// dopplerLayout puts blocks edge to edge, so the space between rows has to be part of these
// numbers.
double blockHeight(DopplerBlock b) {
    switch (b) {
        case DopplerBlock::sources: return 26 + 12;
        case DopplerBlock::note: return 20 + 13 + 4;
        case DopplerBlock::fixed: return 8 + 22 + 28 + 14;                // the refusal line kept room for
        case DopplerBlock::ramp: return 8 + 22 + 28 + 14 + 14 + 30;
        case DopplerBlock::rigBase: return 22 + 32;
        case DopplerBlock::rigChip: return 25 + 16;
        case DopplerBlock::rigButtons: return 29;
        // Covers the four plain RIGCTLD rows: offset, retune, server and mode.
        default: return 32;
    }
}

// Used for the column layout only; stacked blocks take the page's full width.
double blockWidth(DopplerBlock b) {
    switch (b) {
        case DopplerBlock::sources: return 370;
        case DopplerBlock::note: return 300;
        case DopplerBlock::fixed: return 430;
        case DopplerBlock::ramp: return 380;
        default: return 330;
    }
}

// The order of the list is the order on the page, from the top down.
std::vector<DopplerBlock> blocksFor(DopplerSource mode) {
    using B = DopplerBlock;
    switch (mode) {
        case DopplerSource::fixed: return {B::sources, B::fixed};
        case DopplerSource::ramp: return {B::sources, B::ramp};
        case DopplerSource::rigctld:
            return {B::sources, B::rigBase, B::rigOffset, B::rigRetune, B::rigServer, B::rigMode, B::rigChip, B::rigButtons};
        default: return {B::sources, B::note};
    }
}

}  // namespace DopplerGeometry

DopplerLayout dopplerLayout(const UIRect& page, DopplerSource mode) {
    namespace G = DopplerGeometry;
    DopplerLayout l;
    l.strip = {page.x + 16, page.bottom() - G::stripMargin - G::stripHeight, page.w - 32, G::stripHeight};
    const auto blocks = G::blocksFor(mode);
    double stacked = G::readoutHeight;
    for (DopplerBlock b : blocks) stacked += G::blockHeight(b);
    // Stacks as long as the last block ends at or above the strip. RIGCTLD needs 138 + 290 = 428
    // points plus 37 for the strip and its margin, so a page 465 high still stacks and a lower one
    // gets columns.
    l.columns = page.y + stacked > l.strip.y;
    if (!l.columns) {
        l.readout = {page.x, page.y, page.w, G::readoutHeight};
        double y = l.readout.bottom();
        for (DopplerBlock b : blocks) {
            l.blocks.push_back({b, {page.x, y, page.w, G::blockHeight(b)}});
            y += G::blockHeight(b);
        }
        return l;
    }
    // Columns: a row that would run past the strip starts the next column; a column is as wide
    // as its widest row.
    l.readout = {page.x, page.y, G::readoutColumnWidth, G::readoutHeight};
    const double top = page.y + G::columnTop;
    double x = l.readout.right(), y = top, colW = 0;
    std::size_t first = 0;
    // Blocks enter a column with width 0, since its widest row is known only at its end; this then
    // gives them all that width. first is the index of the open column's first block.
    const auto closeColumn = [&] {
        for (std::size_t i = first; i < l.blocks.size(); ++i) l.blocks[i].rect.w = colW;
    };
    for (DopplerBlock b : blocks) {
        const double h = G::blockHeight(b);
        // The test y > top keeps at least one block in each column, so one taller than the room
        // does not leave an empty column behind. Example: RIGCTLD on a page 300 high at y 0 has
        // its strip at 263; the mode row ends at 232, the chip would end at 273, so it opens a
        // second column at x + 340 + 370.
        if (y + h > l.strip.y && y > top) {
            closeColumn();
            x += colW;
            y = top;
            colW = 0;
            first = l.blocks.size();
        }
        l.blocks.push_back({b, {x, y, 0, h}});
        colW = std::max(colW, G::blockWidth(b));
        y += h;
    }
    // The last column never reaches the overflow branch; without this call its blocks would keep
    // width 0.
    closeColumn();
    return l;
}

// The state is held by reference and must outlive the model. The clock may be empty: the clock
// line then shows 0.000 and no elapsed time is given.
DopplerModel::DopplerModel(AppState& appState, DopplerEngineCalls engine, std::function<double()> now)
    : a_(appState), engine_(std::move(engine)), now_(std::move(now)) {}

void DopplerModel::resetPhase() const {
    // Calling an empty std::function throws, hence the test.
    if (engine_.resetPhase) engine_.resetPhase();
}

// ---- source buttons ---------------------------------------------------------------------------

void DopplerModel::chooseSource(DopplerSource s) {
    // Returns before anything is touched, so the current source and a running ramp carry on.
    if (s == DopplerSource::file) return;
    a_.chooseDopplerSource(s, engine_.resetPhase, engine_.startRigctld);
}

bool DopplerModel::sourceSelected(DopplerSource s) const { return a_.dopplerSource.get() == s; }

DopplerText DopplerModel::sourceButtonText(DopplerSource s) const {
    const std::string label(rawValue(s));
    if (s == DopplerSource::file) return {label, withOpacity(kMuted, 0.3)};
    return {label, sourceSelected(s) ? StandardColor::green : kMuted};
}

// ---- FIXED ------------------------------------------------------------------------------------

void DopplerModel::offsetDown() {
    // The index stays in range because nextOffsetStep wraps it; it starts at 2, a step of 10 Hz.
    // Stepping does not reset the phase, unlike zero().
    a_.dopplerOffsetHz = a_.dopplerOffsetHz.get() - offsetSteps[static_cast<std::size_t>(offsetStepIndex_)];
}

void DopplerModel::offsetUp() {
    a_.dopplerOffsetHz = a_.dopplerOffsetHz.get() + offsetSteps[static_cast<std::size_t>(offsetStepIndex_)];
}

std::string DopplerModel::offsetFieldText() const { return Format::signedFixed(a_.dopplerOffsetHz.get(), 1); }

// Stores the value as typed, while the field shows one decimal: 12.34 is kept whole and reads back
// as +12.3.
bool DopplerModel::commitOffset(std::string_view text) {
    const auto v = parseDouble(text);
    if (!v) return false;
    a_.dopplerOffsetHz = *v;
    return true;
}

// Leaves the rate and the ramping flag alone; rampZero() is the one that also ends a ramp.
void DopplerModel::zero() {
    a_.dopplerOffsetHz = 0.0;
    resetPhase();
}

// ---- RAMP -------------------------------------------------------------------------------------

void DopplerModel::rateDown() {
    // The index starts at 1, a step of 1 Hz/s, and wraps in nextRateStep.
    a_.dopplerRateHzPerSec = a_.dopplerRateHzPerSec.get() - rateSteps[static_cast<std::size_t>(rateStepIndex_)];
}

void DopplerModel::rateUp() {
    a_.dopplerRateHzPerSec = a_.dopplerRateHzPerSec.get() + rateSteps[static_cast<std::size_t>(rateStepIndex_)];
}

std::string DopplerModel::rateFieldText() const { return Format::signedFixed(a_.dopplerRateHzPerSec.get(), 2); }

bool DopplerModel::commitRate(std::string_view text) {
    const auto v = parseDouble(text);
    if (!v) return false;
    a_.dopplerRateHzPerSec = *v;
    return true;
}

bool DopplerModel::ramping() const { return a_.dopplerRamping.get(); }

// Also switches the correction on, but keeps the present offset and rate. The phase reset comes
// after the flags and the start time are set.
void DopplerModel::startRamp() {
    a_.dopplerRamping = true;
    a_.dopplerEnabled = true;
    rampStartTime_ = now_ ? now_() : 0.0;
    resetPhase();
}

void DopplerModel::startStop() {
    // Stopping clears the flag only: offset, rate and dopplerEnabled keep their values, and the
    // old start time stays but elapsedText() no longer shows it.
    if (ramping())
        a_.dopplerRamping = false;
    else
        startRamp();
}

void DopplerModel::rampZero() {
    a_.dopplerRamping = false;
    a_.dopplerOffsetHz = 0.0;
    resetPhase();
}

std::optional<std::string> DopplerModel::elapsedText() const {
    // A ramp can be running without a start time here, when this model did not start it, for
    // instance after the page was built anew.
    if (!ramping() || !rampStartTime_ || !now_) return std::nullopt;
    return Format::fixed(now_() - *rampStartTime_, 0) + "s";
}

// ---- RIGCTLD ----------------------------------------------------------------------------------

DopplerText DopplerModel::baseText() const {
    const double b = a_.dopplerBaseFrequency.get();
    // A base of 0 means none has been set; 145900000 reads "145.900 MHz".
    if (b > 0) return {Format::fixed(b / 1e6, 3) + " MHz", orange};
    return {"awaiting first command", withOpacity(kMuted, 0.5)};
}

DopplerText DopplerModel::rigOffsetText() const {
    const double o = a_.dopplerOffsetHz.get();
    // The colour goes by size, not sign: -0.5 is blue, while 0.1 or less either way stays muted.
    return {Format::signedFixed(o, 1) + " Hz", std::fabs(o) > 0.1 ? blue : kMuted};
}

std::string DopplerModel::retuneText() const {
    // Two fifths of the sample rate to each side: 2400000 gives 960000, shown as ±960 kHz. A rate
    // of 0 gives a dash.
    const double r = 0.4 * a_.sampleRate.get();
    if (r > 0) return "\u00B1" + Format::fixed(r / 1000, 0) + " kHz";
    return "\u2014";
}

DopplerText DopplerModel::serverText() const {
    const std::string port = std::to_string(a_.rigctldPort.get());
    // Tested before the client count, so a disabled server reads OFF whatever that count holds.
    if (!a_.rigctldEnabled.get()) return {"OFF", StandardColor::red};
    const auto clients = a_.rigctldClients.get();
    if (clients >= 1)
        return {std::to_string(clients) + " client" + (clients == 1 ? "" : "s") + " on :" + port, StandardColor::green};
    return {"listening on :" + port, StandardColor::yellow};
}

std::vector<DopplerText> DopplerModel::modeTexts() const {
    // Three separate texts because each has its own colour.
    if (a_.satProtoArmed.get())
        return {{"SAT_PROTO v1", StandardColor::green}, {"\u2022", kMuted}, {a_.satProtoBirdName.get(), orange}};
    return {{"Classic (legacy set_freq)", kMuted}};
}

bool DopplerModel::resetOnConnect() const { return a_.rigctldResetOnConnect.get(); }

void DopplerModel::toggleResetOnConnect() { a_.rigctldResetOnConnect = !a_.rigctldResetOnConnect.get(); }

void DopplerModel::reset() {
    // Writes no state itself, unlike zero(); all of the reset is left to the callback.
    if (engine_.resetForRigctld) engine_.resetForRigctld();
}

// ---- readout and status strip -------------------------------------------------------------------

bool DopplerModel::enabled() const { return a_.dopplerEnabled.get(); }

std::string DopplerModel::offsetReadout() const { return Format::signedFixed(a_.dopplerOffsetHz.get(), 3) + " Hz"; }

std::string DopplerModel::clockText() const { return "UTC " + formatFixed(now_ ? now_() : 0.0, 3); }

std::optional<std::string> DopplerModel::sourceNote() const {
    // Gives a text for just the two modes to which blocksFor assigns the note block.
    switch (a_.dopplerSource.get()) {
        case DopplerSource::off: return "Doppler correction disabled";
        case DopplerSource::file: return "Doppler file import \u2014 coming soon";
        default: return std::nullopt;
    }
}

std::vector<DopplerText> DopplerModel::statusTexts() const {
    std::vector<DopplerText> v;
    if (enabled()) {
        v.push_back({"ACTIVE", StandardColor::green});
        v.push_back({"Offset: " + Format::signedFixed(a_.dopplerOffsetHz.get(), 1) + " Hz", kMuted});
        // Needs both the RAMP source and a running ramp, so the strip holds two texts when off,
        // three when active and four while ramping.
        if (a_.dopplerSource.get() == DopplerSource::ramp && ramping())
            v.push_back({"Rate: " + Format::signedFixed(a_.dopplerRateHzPerSec.get(), 2) + " Hz/s", kMuted});
    } else {
        v.push_back({"OFF", kMuted});
    }
    v.push_back({"Source: " + std::string(rawValue(a_.dopplerSource.get())), withOpacity(kMuted, 0.6)});
    return v;
}

}  // namespace bm
