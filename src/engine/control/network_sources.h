#pragma once
// Control of the single-channel network receivers (the 1-channel wide-band receiver and the
// single-channel model): connect on a work sequence with main-queue completions, frequency and
// statistics pollers, gain, the running ring, disconnect and shutdown. The engine owns one and
// calls it through its facade. Main thread except where a comment says otherwise.

#include "engine/control/source_control_frame.h"
#include "engine/control/stream_watchdog.h"
#include "sources/network/control_channel.h"
#include "state/settings_enums.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace bm {

class AppState;
class DisplayEngine;
class IQRingBuffer;
class PavlixConnection;
class TesmerConnection;
class TesmerReceiver;

class NetworkSourceControl {
public:
    // What differs between the families, as data.
    struct Kind {
        SourceType source;
        const char* name;            // in log lines and texts
        std::int64_t ringCapacity;   // complex samples
        std::span<const int> gainSteps;
    };
    static const Kind& kindOf(SourceType source);  // tesmer or pavlix

    // Where the engine's state of a connect stands (main thread).
    enum class Phase { idle, connecting, streaming, failed, lost };

    NetworkSourceControl(DisplayEngine& engine, ControlFrame& frame, std::int64_t ringCapacityOverride = 0);
    ~NetworkSourceControl();
    NetworkSourceControl(const NetworkSourceControl&) = delete;
    NetworkSourceControl& operator=(const NetworkSourceControl&) = delete;

    void connect(SourceType source, AppState& appState);
    void disconnect(SourceType source, AppState& appState);
    // The frequency poller of the selected source (stats are the frame's shared poller).
    void tick(AppState& appState);
    // Every frame, also while paused: a streaming receiver whose control connection closed or
    // failed, or whose UDP data stopped for `stallTimeout`, is lost (error state, run flag off,
    // its readers and its receiver stopped).
    void watchdog(AppState& appState);
    void updateGain(SourceType source, AppState& appState);
    // The source's ring while its receive thread runs; null otherwise.
    IQRingBuffer* runningRing(SourceType source) const;
    // Stops every family without writing AppState, waiting for sequences still running. Once
    // done it does nothing (and logs nothing) until the next connect.
    void shutdown();

    Phase phase(SourceType source) const;
    const RetuneTracker& retune(SourceType source) const;
    bool handles(SourceType source) const { return source == SourceType::tesmer || source == SourceType::pavlix; }

    // Time limits of the control connections made from now on (tests shorten them).
    ControlTimeouts timeouts;
    std::chrono::milliseconds stallTimeout = kSourceStallTimeout;

private:
    struct Family;
    Family& family(SourceType source);
    const Family& family(SourceType source) const;
    void stopFamily(Family& f, bool fromShutdown);
    void lose(Family& f, AppState& appState, const StreamWatchdog::Loss& loss);
    void pollFrequency(Family& f, AppState& appState);
    void runTesmerSequence(Family& f, AppState& appState);
    void runPavlixSequence(Family& f, AppState& appState);

    DisplayEngine& engine_;
    ControlFrame& frame_;
    std::int64_t ringCapacityOverride_;
    std::unique_ptr<Family> tesmer_, pavlix_;
    bool shutDown_ = false;
};

}  // namespace bm
