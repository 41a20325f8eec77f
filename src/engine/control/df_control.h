#pragma once
// Direction finding on the four coherent channels of the 4-channel receiver modes: at most one
// DOAProcessor, started on the channel rings of the selected source, driven by the DF page and
// the frame tick (array settings in, signal count and peak text out). A start refused for want
// of a thread or memory is answered as every reader's is (reader_start.h): the reason is kept
// for the DF page and the start is tried again at most once a second, never every frame.
//
// Main thread only; the processor's thread is started and joined by its start and stop.

#include "decoders/doa/doa_processor.h"
#include "engine/control/reader_start.h"
#include "state/settings_enums.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AppState;
class DisplayEngine;
class IQRingBuffer;
class MainQueue;

class DFControl {
public:
    // `now`: seconds on a monotonic clock for the tries of a refused start (empty: the steady clock).
    DFControl(DisplayEngine& engine, MainQueue& queue, ReaderStart::Seconds now = {})
        : engine_(engine), queue_(queue), start_("Direction finding", now) {}
    ~DFControl() { stopDOA(); }
    DFControl(const DFControl&) = delete;
    DFControl& operator=(const DFControl&) = delete;

    // Stops a previous processor, then starts one when the selected source is a 4-channel mode
    // whose four channel rings exist; otherwise nothing. Only a running processor is kept.
    void startDOA(AppState& appState);
    // Stops the processor and ends the tries of a refused start.
    void stopDOA();
    DOAProcessor* processor() const { return processor_.get(); }
    // Why the finder could not start (no thread, no memory); "" while it runs, once stopped or
    // its source left, and for a start that was not refused.
    const std::string& startRefusal() const { return start_.reason(); }

    // The compute pass: in the DF display mode with a 4-channel source, starts once (unless the
    // DF page already did) and pushes every tick; in any other mode or with another source,
    // stops what it started.
    void update(AppState& appState);
    // The DF page's tick: (re)starts the processor when it is missing or on the rings of another
    // source while a 4-channel source is selected (a refused start once it is due, one its
    // settings refused once they changed), stops it for any other source, then pushes.
    void pageTick(AppState& appState);
    // The array settings, offset and centre frequency to the processor; the latest result's
    // signal count and peak text to AppState through the main queue (once there is one).
    void push(AppState& appState);

private:
    // A processor runs on the rings of `source`.
    bool runsFor(SourceType source) const;
    // The four channel rings of the selected source, or none.
    std::vector<std::shared_ptr<IQRingBuffer>> arrayRings(const AppState& appState) const;
    // A start may be tried now for the selected source (a refused one whose source stopped is
    // cleared here).
    bool mayStart(const AppState& appState);
    void endDOA();

    DisplayEngine& engine_;
    MainQueue& queue_;
    std::unique_ptr<DOAProcessor> processor_;
    int processorSource_ = -1;  // the source the processor was started for
    ReaderStart start_;
    // The source and rate of a start the processor refused for its settings (no rate yet): not
    // tried again until one of them changes.
    struct Tried {
        SourceType source;
        double rate;
        bool same(const Tried& o) const;
    };
    std::optional<Tried> settingsRefused_;
};

}  // namespace bm
