#pragma once
// The SRC settings panel: draws SourcePanelModel's rows with the panel kit and its own row
// painters (source rows, connection and FIND buttons, discovery rows, counters, the position
// bar) and, below OPEN FILE, the file browser. It keeps the rectangles it drew last frame by
// name so tests can click where a person would.

#include "ui/panels/panel_container.h"
#include "ui/source/file_browser.h"
#include "ui/source/source_panel_model.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace bm {

class SourcePanel : public PanelView {
public:
    // `engine` may be null (no engine calls are then available).
    SourcePanel(AppState& appState, DisplayEngine* engine);
    // For tests: any engine and discovery.
    SourcePanel(AppState& appState, std::unique_ptr<SourceEngine> engine, std::unique_ptr<SourceDiscovery> discovery);
    ~SourcePanel() override;

    void draw(PanelRows& rows) override;

    SourcePanelModel& model() { return *model_; }
    FileBrowserModel* browser() { return browser_.get(); }
    // Last frame's rectangles (points): "source:<name>", "button:<word>", "find", "row:<label>",
    // "device:<n>", "browser:<entry name>", "browser:..", "browser:path", "browser:folder",
    // "browser:empty", "clear:Password", "sq", "slider:squelch", and the error line as "error" and "error:<text>"
    // (scrolled into view with the button above it whenever it appears, by the panel's host).
    const std::map<std::string, UIRect>& hitRects() const override { return rects_; }
    const std::map<std::string, RevealRole>& revealRoles() const override { return roles_; }

private:
    void drawBrowser(PanelRows& rows, double width);
    // The masked password row: a field that opens empty and never shows the stored text.
    void drawPassword(const SrcRow& r, double width, std::function<void()>& pending);
    // The squelch switch, and its slider and level while it is on.
    void drawSquelch(const SrcRow& r, double width, std::function<void()>& pending);
    void remember(const std::string& key, RevealRole role = RevealRole::opener);

    AppState& appState_;
    std::unique_ptr<SourceEngine> engine_;
    std::unique_ptr<SourceDiscovery> discovery_;
    std::unique_ptr<SourcePanelModel> model_;
    std::unique_ptr<FileBrowserModel> browser_;
    std::map<std::string, UIRect> rects_;
    std::map<std::string, RevealRole> roles_;
    double width_ = 0;
    // The password field's text while it is open (cleared when it closes).
    struct PasswordEdit {
        bool open = false, focusPending = false;
        SecretBuffer text;
    } passwordEdit_;
};

}  // namespace bm
