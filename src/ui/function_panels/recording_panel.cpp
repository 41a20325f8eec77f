/*
 * Turns the recording settings in AppState into a list of rows and turns the rows' callbacks back
 * into writes to AppState. rows() reads the current format and picks either the IQ rows or the
 * spectrogram rows, then adds the folder browser, BIQ, metadata and status blocks as the state
 * calls for them. Nothing is cached between calls: a callback changes AppState, and the change
 * shows when rows() runs again. The open folder browser is the one thing the model holds itself.
 * The callbacks capture the model by pointer, so the model has to outlive the rows it handed out.
 */
#include "ui/function_panels/recording_panel.h"

#include "platform/number_format.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace bm {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::int64_t, 9> kFFTSteps{256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};

// A count that fits a 64-bit integer, or none.
std::optional<std::int64_t> whole(double v) {
    // Casting a double outside the 64-bit range is undefined behaviour, so the test comes before
    // the cast. 9.0e18 sits a little below the largest 64-bit integer (about 9.22e18). NaN needs
    // the isfinite test, because a comparison with NaN is false and would let it through. The cast
    // itself drops the fraction.
    if (!std::isfinite(v) || std::fabs(v) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// Rounded half away from zero, as a whole number; none when it does not fit.
std::optional<std::int64_t> rounded(double v) { return whole(std::round(v)); }

// Builds one radio-button style row: a filled dot and gold text for the format in use, an empty
// dot and white text for the others. The caller decides what is selected and passes the callback,
// which is moved into the row.
FRow formatRow(RecordingFormat f, bool selected, std::function<void()> choose) {
    FRow r;
    r.kind = FRowKind::twoLines;
    r.label = std::string(rawValue(f));
    r.size1 = 11;
    r.line1 = {{selected ? "\u25CF" : "\u25CB", selected ? AppTheme::traceGold : withOpacity(StandardColor::gray, 0.5)},
               {std::string(rawValue(f)), selected ? AppTheme::traceGold : StandardColor::white, selected},
               {"", StandardColor::gray, false, true},
               {std::string(subtitle(f)), StandardColor::gray}};
    r.action = std::move(choose);
    r.reveal = RevealRole::choice;
    return r;
}

// Replaces a leading "~" with HOME, so "~/rec" with HOME set to "/home/u" becomes "/home/u/rec".
// With HOME unset or empty, or with no "~" in front, the text comes back as it was.
std::string expandHome(const std::string& dir) {
    const char* home = std::getenv("HOME");
    if (!dir.empty() && dir[0] == '~' && home && *home) return std::string(home) + dir.substr(1);
    return dir;
}

}  // namespace

std::string RECPanelModel::formatGB(double gb) {
    // Infinity and NaN must leave here, since the comparisons below would sort them into a unit
    // and print them as a number.
    if (!std::isfinite(gb)) return Format::kNoValue;
    // The whole-number test looks at the value before rounding: 2.0 gives "2 GB", while 2.04 is
    // not whole and gives "2.0 GB". Below 1 the value is multiplied by 1000, not 1024.
    if (gb >= 1) return gb == std::floor(gb) ? fmt::format("{} GB", formatFixed(gb, 0)) : fmt::format("{} GB", formatFixed(gb, 1));
    return fmt::format("{} MB", formatFixed(gb * 1000, 0));
}

std::string RECPanelModel::sizeText(std::int64_t bytes) {
    // Decimal megabytes, the same scale formatGB uses, so the "written / limit" pairs in the
    // status rows can be compared directly. For example 1,500,000,000 bytes are 1500 MB, which
    // passes the 1000 mark and prints as "1.50 GB".
    const double mb = static_cast<double>(bytes) / 1e6;
    if (mb < 1000) return fmt::format("{} MB", formatFixed(mb, 1));
    return fmt::format("{} GB", formatFixed(mb / 1000, 2));
}

std::string RECPanelModel::durationText(std::int64_t samples, double sampleRate) {
    // The rate is raised to at least 1 so the division below cannot be by zero. A rate that is NaN
    // or infinite is replaced by 1 before std::max could see it.
    const double rate = std::isfinite(sampleRate) ? std::max(sampleRate, 1.0) : 1.0;
    // whole() drops the fraction, so the clock shows completed seconds. 180,000,000 samples at
    // 48,000 per second are 3750 s: 3750 / 3600 = 1 hour, 150 / 60 = 2 minutes and 30 seconds
    // left, "1:02:30". A negative count or one too large gives the no-time text.
    const auto secs = whole(static_cast<double>(samples) / rate);
    if (!secs || *secs < 0) return Format::kNoTime;
    const std::int64_t s = *secs;
    if (s < 3600) return fmt::format("{}:{:02d}", s / 60, s % 60);
    return fmt::format("{}:{:02d}:{:02d}", s / 3600, (s % 3600) / 60, s % 60);
}

std::string RECPanelModel::formatExactTime(double s) {
    // NaN fails the comparisons that follow and would otherwise end up in the microsecond branch.
    if (!std::isfinite(s)) return Format::kNoValue;
    if (s >= 60) {
        const auto m = whole(std::floor(s) / 60);
        if (!m) return Format::kNoValue;
        const std::int64_t minutes = static_cast<std::int64_t>(std::floor(s)) / 60;
        const double rest = s - 60.0 * static_cast<double>(minutes);
        // A remainder of up to a millisecond is treated as rounding noise: 120.0005 s prints as "2
        // min", while 90 s leaves 30 and prints the seconds too.
        if (rest <= 0.001) return fmt::format("{} min", minutes);
        return fmt::format("{} min {} s", minutes, formatFixed(rest, 3));
    }
    // From here down the unit follows the size, so short integration times keep their digits: 0.25
    // s goes to the millisecond branch as "250.000 ms". Zero falls through to the last line and
    // prints in microseconds.
    if (s >= 1) return fmt::format("{} s", formatFixed(s, 6));
    if (s >= 0.001) return fmt::format("{} ms", formatFixed(s * 1000, 3));
    return fmt::format("{} \u00B5s", formatFixed(s * 1e6, 3));
}

std::string RECPanelModel::profileName(std::int64_t b) {
    if (b == 4) return "SURVEY (b=4)";
    if (b == 6) return "GENERAL (b=6)";
    if (b == 8) return "ARCHIVE (b=8)";
    return fmt::format("b={}", b);
}

// Works out what the settings really produce, not what was typed. With 4096 channels at 2,048,000
// samples/s one FFT lasts t = 0.002 s, and a requested 0.0031 s is 1.55 FFTs, rounded to N = 2, so
// the integration shown is T = 0.004 s. The later lines build on this T.
std::vector<std::string> RECPanelModel::spectrogramSummary() const {
    const RecordingFormat fmtKind = a_.recordingFormat.get();
    const double n = static_cast<double>(a_.spectrogramFFTSize.get()), r = a_.sampleRate.get();
    const bool strf = fmtKind == RecordingFormat::strf;
    // Rates or sizes of 0 or less give no meaningful summary.
    if (!(n > 0) || !(r > 0) || !std::isfinite(r)) return {"Summary needs a sample rate above 0"};
    const double t = n / r;
    // The STRF format is set by a time in seconds, which has to be converted to a number of FFTs;
    // the other branch stores that number directly. Both sides are made optionals so that the
    // conversion can report a value that does not fit.
    const auto nRaw = strf ? rounded(a_.strfIntTime.get() / t) : std::optional<std::int64_t>(a_.sigprocIntegrations.get());
    if (!nRaw) return {"Integration time out of range"};
    // At least one FFT goes into a spectrum. A requested time below half an FFT rounds to 0, and
    // without this floor T would be 0 and the 1 / T below would divide by zero.
    const std::int64_t N = std::max<std::int64_t>(*nRaw, 1);
    const double T = t * static_cast<double>(N);
    std::vector<std::string> out;
    out.push_back(fmt::format("{} channels @ {} Hz", a_.spectrogramFFTSize.get(), formatFixed(r / n, 6)));
    out.push_back(fmt::format("Integration: {} ({} FFTs)", formatExactTime(T), N));
    out.push_back(fmt::format("{} spectra/sec", formatFixed(1 / T, 3)));
    if (strf) {
        const auto sRaw = rounded(a_.spectrogramFileDuration.get() / T);
        // A file duration that gives too many spectra to count ends the summary early; the three
        // lines already made stay valid because they do not depend on it.
        if (!sRaw) return out;
        const std::int64_t S = std::max<std::int64_t>(*sRaw, 1);
        // Each spectrum counts 4 bytes per channel, and the file has a flat 256 bytes on top. With
        // 4096 channels and 60 spectra that is 983,040 + 256 = 983,296 bytes.
        const double B = static_cast<double>(S) * n * 4 + 256;
        out.push_back(fmt::format("{} spectra/file, {}/file", S, formatExactTime(T * static_cast<double>(S))));
        const double K = B / 1024;
        // File sizes here are in units of 1024, unlike the decimal units in sizeText and in the
        // data rate below. The 983,296 bytes above are 960.25 units and print as "~960 KB per
        // file".
        out.push_back(K >= 1024 ? fmt::format("~{} MB per file", formatFixed(K / 1024, 1)) : fmt::format("~{} KB per file", formatFixed(K, 0)));
    } else {
        // Bytes per second: spectra per second times channels times 4. With T = 0.02 s and 4096
        // channels this is 50 * 4096 * 4 = 819,200, shown as "~819 KB/s".
        const double D = (1 / T) * n * 4;
        out.push_back(D >= 1e6 ? fmt::format("~{} MB/s", formatFixed(D / 1e6, 1)) : fmt::format("~{} KB/s", formatFixed(D / 1000, 0)));
    }
    return out;
}

// --- actions ---------------------------------------------------------------------------------

void RECPanelModel::chooseFormat(RecordingFormat f) { a_.chooseRecordingFormat(f); }
void RECPanelModel::stepSegment(bool up) { a_.stepRecordingMaxGB(up); }
void RECPanelModel::commitSegment(const std::string& text) { a_.enterRecordingMaxGB(text); }
void RECPanelModel::toggleContinuous() {
    // The lock during a recording is tested here because the assignment is a plain write. The step
    // methods around it pass straight to AppState and test nothing themselves.
    if (!a_.isRecording.get()) a_.continuousRecording = !a_.continuousRecording.get();
}
void RECPanelModel::stepTotal(bool up) { a_.stepRecordingMaxTotalGB(up); }
void RECPanelModel::commitTotal(const std::string& text) { a_.enterRecordingMaxTotalGB(text); }
void RECPanelModel::toggleIQSource() {
    if (!a_.isRecording.get()) a_.recordDopplerCorrected = !a_.recordDopplerCorrected.get();
}
// Stored exactly as typed, with a leading "~" left in place; toggleBrowser expands it when it
// needs a real folder.
void RECPanelModel::commitDirectory(const std::string& text) { a_.recordingDirectory = text; }

void RECPanelModel::stepFFTSize(bool up) { a_.stepSpectrogramFFTSize(up); }
void RECPanelModel::commitIntTime(const std::string& text) {
    // Text that does not parse, or a value of 0 or less, leaves the setting alone, and the row
    // shows the old value again when it is rebuilt. The other typed number rows follow the same
    // pattern with their own lower bounds or ranges.
    if (auto v = parseDouble(text); v && *v > 0) a_.strfIntTime = *v;
}
void RECPanelModel::stepFileDuration(bool up) { a_.stepSpectrogramFileDuration(up); }
void RECPanelModel::commitIntegrations(const std::string& text) {
    if (auto v = parseInt(text); v && *v >= 1) a_.sigprocIntegrations = *v;
}
void RECPanelModel::commitTelescopeId(const std::string& text) {
    // The loader keeps only ids of 0 and more; a negative one would not survive a restart.
    if (auto v = parseInt(text); v && *v >= 0) a_.sigprocTelescopeId = *v;
}
void RECPanelModel::commitSourceName(const std::string& text) { a_.sigprocSourceName = text; }
void RECPanelModel::toggleIntSecond() {
    if (!a_.isRecording.get()) a_.spectrogramIntSecond = !a_.spectrogramIntSecond.get();
}
void RECPanelModel::cycleProfile() { a_.cycleBIQMantissaBits(); }
void RECPanelModel::commitAuthor(const std::string& text) { a_.sigmfAuthor = text; }
void RECPanelModel::commitLatitude(const std::string& text) {
    // The bounds of a latitude go to parseDouble along with the text, and longitude does the same
    // with its own. Altitude passes none, so a site below sea level can be entered.
    if (auto v = parseDouble(text, -90, 90)) a_.adsbObserverLat = *v;
}
void RECPanelModel::commitLongitude(const std::string& text) {
    if (auto v = parseDouble(text, -180, 180)) a_.adsbObserverLon = *v;
}
void RECPanelModel::commitAltitude(const std::string& text) {
    if (auto v = parseDouble(text)) a_.observerAltitude = *v;
}

// The same button opens and closes the browser. Opening starts from the stored directory, then
// falls back to HOME, and to "/" when HOME is unset or empty.
void RECPanelModel::toggleBrowser() {
    if (browser) {
        browser.reset();
        return;
    }
    fs::path start = expandHome(a_.recordingDirectory.get());
    std::error_code ec;
    // The error_code overload keeps a folder that cannot be examined from throwing; it counts as
    // not a directory and the fallback is taken.
    if (start.empty() || !fs::is_directory(start, ec)) {
        const char* home = std::getenv("HOME");
        start = home && *home ? fs::path(home) : fs::path("/");
    }
    browser = std::make_unique<FileBrowserModel>(start);
}

void RECPanelModel::useBrowsedFolder() {
    if (!browser) return;
    // The folder must be read before reset() destroys the browser that holds it.
    a_.recordingDirectory = browser->folder().string();
    browser.reset();
}

// --- rows ------------------------------------------------------------------------------------

void RECPanelModel::recordingRows(std::vector<FRow>& out) {
    out.push_back(Rows::stepper("Segment Size", formatGB(a_.recordingMaxGB.get()), [this] { stepSegment(false); },
                                [this] { stepSegment(true); }, [this](const std::string& t) { commitSegment(t); }));
    out.push_back(Rows::cycle("Continuous", a_.continuousRecording.get() ? "ON" : "OFF", [this] { toggleContinuous(); }));
    // The total limit matters to continuous recording alone, so the row is left out otherwise; the
    // stored limit is not changed by hiding it.
    if (a_.continuousRecording.get()) {
        const double total = a_.recordingMaxTotalGB.get();
        // A total of 0 or less stands for no limit and is caught before formatGB, which would
        // print it as "0 MB".
        out.push_back(Rows::stepper("Max Total", total <= 0 ? "NO LIMIT" : formatGB(total), [this] { stepTotal(false); },
                                    [this] { stepTotal(true); }, [this](const std::string& t) { commitTotal(t); }));
    }
    out.push_back(Rows::cycle("IQ Source", a_.recordDopplerCorrected.get() ? "Doppler Corrected" : "Raw",
                              [this] { toggleIQSource(); }));
}

void RECPanelModel::spectrogramRows(std::vector<FRow>& out) {
    const bool strf = a_.recordingFormat.get() == RecordingFormat::strf;
    // No text callback is passed, unlike for the segment size, so the FFT size can be changed by
    // steps but not typed.
    out.push_back(Rows::stepper("FFT Size", std::to_string(a_.spectrogramFFTSize.get()), [this] { stepFFTSize(false); },
                                [this] { stepFFTSize(true); }));
    if (strf) {
        // {:g} drops trailing zeros, so 1.0 reads "1" and 0.5 reads "0.5".
        out.push_back(Rows::editable("Int Time", fmt::format("{:g}", a_.strfIntTime.get()), "s",
                                     [this](const std::string& t) { commitIntTime(t); }));
        const double d = a_.spectrogramFileDuration.get();
        out.push_back(Rows::stepper("File Duration", d >= 60 ? fmt::format("{} min", formatFixed(d / 60, 0)) : fmt::format("{} s", formatFixed(d, 0)),
                                    [this] { stepFileDuration(false); }, [this] { stepFileDuration(true); }));
    } else {
        out.push_back(Rows::editable("Integrations", std::to_string(a_.sigprocIntegrations.get()), "",
                                     [this](const std::string& t) { commitIntegrations(t); }));
        out.push_back(Rows::editable("Telescope ID", std::to_string(a_.sigprocTelescopeId.get()), "",
                                     [this](const std::string& t) { commitTelescopeId(t); }));
        out.push_back(Rows::editable("Source Name", a_.sigprocSourceName.get(), "",
                                     [this](const std::string& t) { commitSourceName(t); }));
    }
    out.push_back(Rows::cycle("Int-Second", a_.spectrogramIntSecond.get() ? "ON" : "OFF", [this] { toggleIntSecond(); }));
    // The summary is worked out from the same settings as the rows above it, so both agree within
    // one list.
    for (const auto& line : spectrogramSummary()) out.push_back(Rows::text(line, withOpacity(StandardColor::gray, 0.7)));
}

void RECPanelModel::statusRows(std::vector<FRow>& out) {
    const RecordingFormat f = a_.recordingFormat.get();
    const bool iq = isIQ(f);
    out.push_back(Rows::divider());
    out.push_back(Rows::section("RECORDING STATUS"));
    out.push_back(Rows::info("File", a_.recordingFilePath.get()));
    // Segment numbers are shown from 1 up; a 0 hides the row.
    if (a_.recordingSegmentNumber.get() >= 1)
        out.push_back(Rows::info(iq ? "Segment" : "File #", std::to_string(a_.recordingSegmentNumber.get())));
    // For spectrogram formats the samples counter is shown as a count of spectra. That is why the
    // duration, which divides the counter by the sample rate, is shown for IQ formats alone.
    if (!iq) out.push_back(Rows::info("Spectra", std::to_string(a_.recordingSamplesWritten.get())));
    std::string size = sizeText(a_.recordingBytesWritten.get());
    // The limit shown is the smaller of the user's setting and the format's own maximum. With a
    // setting of 10 and a format maximum of 4 the row would end in "/ 4 GB".
    if (iq) size += " / " + formatGB(std::min(a_.recordingMaxGB.get(), hardMaxGB(f)));
    out.push_back(Rows::info("Size", size));
    if (iq) {
        if (a_.continuousRecording.get()) {
            const double total = a_.recordingMaxTotalGB.get();
            out.push_back(Rows::info("Total", sizeText(a_.recordingTotalBytes.get()) + " / " +
                                                  (total <= 0 ? std::string("NO LIMIT") : formatGB(total))));
        }
        out.push_back(Rows::info("Duration", durationText(a_.recordingSamplesWritten.get(), a_.sampleRate.get())));
    }
}

std::vector<FRow> RECPanelModel::rows() {
    std::vector<FRow> out;
    // Read once, so the selected dot and the blocks further down refer to the same format
    // throughout one list.
    const RecordingFormat current = a_.recordingFormat.get();
    out.push_back(Rows::section("IQ RECORDING"));
    for (RecordingFormat f : allCases<RecordingFormat>())
        if (isIQ(f)) out.push_back(formatRow(f, f == current, [this, f] { chooseFormat(f); }));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("SPECTROGRAM"));
    for (RecordingFormat f : allCases<RecordingFormat>())
        if (isSpectrogram(f)) out.push_back(formatRow(f, f == current, [this, f] { chooseFormat(f); }));
    out.push_back(Rows::divider());
    out.push_back(Rows::section("RECORDING"));
    if (isIQ(current))
        recordingRows(out);
    else
        spectrogramRows(out);
    out.push_back(Rows::editable("Save To", a_.recordingDirectory.get(), "", [this](const std::string& t) { commitDirectory(t); }));
    {
        FRow b;
        b.kind = FRowKind::bigButton;
        FButton browse;
        browse.label = "BROWSE";
        browse.color = AppTheme::traceGold;
        browse.outline = withOpacity(AppTheme::traceGold, 0.3);
        browse.width = 90;
        browse.height = 21;
        browse.fontSize = 11;
        browse.action = [this] { toggleBrowser(); };
        b.buttons = {browse};
        out.push_back(std::move(b));
    }
    // The callbacks in this block use browser without testing it. They are valid while it is open,
    // so rows built before it was closed must not be used afterwards.
    if (browser) {
        out.push_back(Rows::text(browser->folder().string(), AppTheme::labelMedium));
        if (!browser->error().empty()) out.push_back(Rows::text(browser->error(), StandardColor::red, 10));
        FRow actions;
        actions.kind = FRowKind::buttons;
        FButton up;
        up.label = "UP";
        up.color = AppTheme::labelBright;
        up.action = [this] { browser->up(); };
        FButton use;
        use.label = "USE FOLDER";
        use.color = AppTheme::traceGold;
        use.outline = withOpacity(AppTheme::traceGold, 0.3);
        use.action = [this] { useBrowsedFolder(); };
        actions.buttons = {up, use};
        out.push_back(std::move(actions));
        for (const auto& e : browser->entries())
            if (e.isFolder) {
                // The path is built now and captured by value, because e is scoped to the loop and
                // the callback runs after it. Files are skipped, as a folder is being chosen.
                const fs::path target = browser->folder() / e.name;
                out.push_back(Rows::cycle(e.name + "/", "", [this, target] { browser->enter(target); }));
            }
    }
    if (current == RecordingFormat::biq) {
        const std::int64_t b = a_.biqMantissaBits.get();
        const double p = bytesPerSample(RecordingFormat::biq, b);
        out.push_back(Rows::divider());
        out.push_back(Rows::section("BIQ PROFILE"));
        out.push_back(Rows::cycle("Profile", profileName(b), [this] { cycleProfile(); }));
        out.push_back(Rows::info("Mantissa", fmt::format("{} bits, N=256", b)));
        // The usual estimate for an ideal quantizer, about 6 dB per bit: 4 bits give 25.84, shown
        // as 25.8 dB, and 8 bits give 49.9 dB.
        out.push_back(Rows::info("SQNR", fmt::format("{} dB", formatFixed(6.02 * static_cast<double>(b) + 1.76, 1))));
        // The ratio is against 4 bytes per sample. If a BIQ sample took 1.25 bytes, the row would
        // read 3.2 times smaller.
        out.push_back(Rows::info("Size", fmt::format("{}\u00D7 smaller", formatFixed(4 / p, 1))));
        out.push_back(Rows::info("Rate", fmt::format("{} MB/s", formatFixed(p * a_.sampleRate.get() / 1e6, 1))));
    }
    // Both formats edit the same AppState fields, so an author or position entered under one
    // appears under the other.
    if (current == RecordingFormat::sigmf || current == RecordingFormat::biq) {
        out.push_back(Rows::divider());
        out.push_back(Rows::section(current == RecordingFormat::biq ? "BIQ METADATA" : "SIGMF METADATA"));
        const std::string author = a_.sigmfAuthor.get();
        out.push_back(Rows::editable("Author", author.empty() ? "(none)" : author, "", [this](const std::string& t) { commitAuthor(t); }));
        out.push_back(Rows::editable("Latitude", formatFixed(a_.adsbObserverLat.get(), 6), "\u00B0",
                                     [this](const std::string& t) { commitLatitude(t); }));
        out.push_back(Rows::editable("Longitude", formatFixed(a_.adsbObserverLon.get(), 6), "\u00B0",
                                     [this](const std::string& t) { commitLongitude(t); }));
        out.push_back(Rows::editable("Altitude", formatFixed(a_.observerAltitude.get(), 1), "m",
                                     [this](const std::string& t) { commitAltitude(t); }));
    }
    if (a_.isRecording.get()) statusRows(out);
    if (a_.recordingLimitReached.get()) out.push_back(Rows::text("Recording limit reached", StandardColor::orange, 10));
    // The stop reason stays hidden while a recording runs, so a reason left from an earlier one
    // does not sit beside live progress.
    if (const std::string reason = a_.recordingStopReason.get(); !reason.empty() && !a_.isRecording.get())
        out.push_back(Rows::text(reason, StandardColor::red, 10));
    return out;
}

// The base class is constructed before model_, so the lambda captures this while model_ does not
// exist yet. That works as long as the base keeps the function and does not call it during
// construction.
RECPanel::RECPanel(AppState& a) : FunctionPanelView([this] { return model_.rows(); }), model_(a) {}

}  // namespace bm
