#pragma once
// The REC panel: the recording format, per-file and total limits, continuous recording, the IQ
// source, the spectrogram parameters with what they give, the BIQ profile, the SigMF/BIQ
// metadata and the directory; while a recording runs its progress, after one stopped at its
// limit a warning. It only writes settings (the front panel's RECORD starts and stops); the
// steps and cycles are ignored while recording, the typed texts and the directory are not.

#include "state/processing_enums.h"
#include "ui/function_panels/function_rows.h"
#include "ui/source/file_browser.h"

#include <memory>
#include <string>
#include <vector>

namespace bm {

class AppState;

class RECPanelModel {
public:
    explicit RECPanelModel(AppState& a) : a_(a) {}

    std::vector<FRow> rows();

    // --- actions (each writes AppState; ignored while recording unless said) ------------------
    void chooseFormat(RecordingFormat f);
    void stepSegment(bool up);
    void commitSegment(const std::string& text);
    void toggleContinuous();
    void stepTotal(bool up);
    void commitTotal(const std::string& text);
    void toggleIQSource();
    void commitDirectory(const std::string& text);  // also while recording
    // Spectrogram, BIQ and metadata rows (typed ones also while recording).
    void stepFFTSize(bool up);
    void commitIntTime(const std::string& text);
    void stepFileDuration(bool up);
    void commitIntegrations(const std::string& text);
    void commitTelescopeId(const std::string& text);
    void commitSourceName(const std::string& text);
    void toggleIntSecond();
    void cycleProfile();
    void commitAuthor(const std::string& text);
    void commitLatitude(const std::string& text);
    void commitLongitude(const std::string& text);
    void commitAltitude(const std::string& text);

    // --- texts -----------------------------------------------------------------------------------
    // "2 GB", "2.5 GB", "500 MB".
    static std::string formatGB(double gb);
    // "999.0 MB", "1.50 GB".
    static std::string sizeText(std::int64_t bytes);
    // "1:15", "1:02:05" from samples over max(rate, 1).
    static std::string durationText(std::int64_t samples, double sampleRate);
    // "999.424 ms", "59.965440 s", "1 min 30.000 s", "2 min", "500.000 µs".
    static std::string formatExactTime(double seconds);
    // The spectrogram summary lines for the current settings ("--" lines when a value makes no sense).
    std::vector<std::string> spectrogramSummary() const;
    // "SURVEY (b=4)", "GENERAL (b=6)", "ARCHIVE (b=8)", "b=5".
    static std::string profileName(std::int64_t bits);

    // BROWSE: a folder browser under the button (open while not null); a folder row enters it,
    // "USE FOLDER" stores it as the directory and closes the browser.
    std::unique_ptr<FileBrowserModel> browser;
    void toggleBrowser();
    void useBrowsedFolder();

private:
    void recordingRows(std::vector<FRow>& out);
    void spectrogramRows(std::vector<FRow>& out);
    void statusRows(std::vector<FRow>& out);
    AppState& a_;
};

class RECPanel : public FunctionPanelView {
public:
    explicit RECPanel(AppState& a);
    RECPanelModel& model() { return model_; }

private:
    RECPanelModel model_;
};

}  // namespace bm
