#pragma once
// Direction finding on the four coherent channels of the 4-channel receiver modes: at most one
// DOAProcessor, started on the channel rings of the selected source, driven by the DF page and
// the frame tick (array settings in, signal count and peak text out).
//
// Main thread only; the processor's thread is started and joined by its start and stop.

#include "decoders/doa/doa_processor.h"
#include "state/settings_enums.h"

#include <memory>

namespace bm {

class AppState;
class DisplayEngine;
class MainQueue;

class DFControl {
public:
    DFControl(DisplayEngine& engine, MainQueue& queue) : engine_(engine), queue_(queue) {}
    ~DFControl() { stopDOA(); }
    DFControl(const DFControl&) = delete;
    DFControl& operator=(const DFControl&) = delete;

    // Stops a previous processor, then starts one when the selected source is a 4-channel mode
    // whose four channel rings exist; otherwise nothing.
    void startDOA(AppState& appState);
    void stopDOA();
    DOAProcessor* processor() const { return processor_.get(); }

    // The compute pass: in the DF display mode with a 4-channel source, starts once (unless the
    // DF page already did) and pushes every tick; in any other mode or with another source,
    // stops what it started.
    void update(AppState& appState);
    // The DF page's tick: (re)starts the processor when it is missing, not running or on the
    // rings of another source while a 4-channel source is selected, stops it for any other
    // source, then pushes.
    void pageTick(AppState& appState);
    // The array settings, offset and centre frequency to the processor; the latest result's
    // signal count and peak text to AppState through the main queue (once there is one).
    void push(AppState& appState);
    // A source change: the processor stops and the compute pass starts again on its next tick.
    void sourceChanged();

private:
    // A processor runs on the rings of `source`.
    bool runsFor(SourceType source) const;

    DisplayEngine& engine_;
    MainQueue& queue_;
    std::unique_ptr<DOAProcessor> processor_;
    int processorSource_ = -1;  // the source the processor was started for
};

}  // namespace bm
