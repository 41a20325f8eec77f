#pragma once
// The MKR panel: which of the four markers is active, absolute or delta readout, moving the
// active marker point by point (held arrows repeat), peak and minimum searches, MKR→CF,
// MKR→RL, switching markers off and the peak excursion the searches require. It keeps no
// marker data: the markers live in AppState and the searches are the engine's.

#include "ui/function_panels/function_rows.h"

#include <optional>
#include <utility>

namespace bm {

class AppState;
class DisplayEngine;

// The engine's marker calls (tests count and script them).
class MarkerEngine {
public:
    using Hit = std::optional<std::pair<double, float>>;
    virtual ~MarkerEngine() = default;
    virtual float dbAt(double frequency, const AppState& a) const = 0;
    virtual Hit nudge(const AppState& a, int direction) const = 0;
    virtual Hit peak(const AppState& a) const = 0;
    virtual Hit nextPeak(const AppState& a) const = 0;
    virtual Hit nextPeakLeft(const AppState& a) const = 0;
    virtual Hit nextPeakRight(const AppState& a) const = 0;
    virtual Hit min(const AppState& a) const = 0;
};

// The real engine; null gives the levels and searches of an engine not set up (-200 dB, none).
std::unique_ptr<MarkerEngine> markerEngineFor(DisplayEngine* engine);

class MKRPanelModel {
public:
    MKRPanelModel(AppState& a, const MarkerEngine& engine) : a_(a), e_(engine) {}

    std::vector<FRow> rows();

    // --- actions -------------------------------------------------------------------------------
    void nudge(int direction);
    void normal();
    void delta();
    void select(int index);
    enum class Search { peak, nextPeak, peakLeft, peakRight, min };
    void search(Search which);
    void markerToCenter();
    void markerToRefLevel();
    void markerOff();
    void allOff();
    void stepExcursion(int direction);

    // The readout's two lines (empty while the active marker is off).
    struct Readout {
        std::vector<TextItem> line1, line2;
    };
    Readout readout() const;
    static ThemeColor markerColor(int index);

private:
    void placeAtCenter(int index);
    void ensureActiveMarker();
    AppState& a_;
    const MarkerEngine& e_;
};

class MKRPanel : public FunctionPanelView {
public:
    MKRPanel(AppState& a, DisplayEngine* engine);
    MKRPanelModel& model() { return model_; }

private:
    std::unique_ptr<MarkerEngine> engine_;
    MKRPanelModel model_;
};

}  // namespace bm
