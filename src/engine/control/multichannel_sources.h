#pragma once
// Control of the multi-channel and compact network receivers: the 4-channel coherent mode (four
// VITA-49 streams on four consecutive ports, warm-up cycle and alignment check), the 4-channel
// interleaved mode (one stream split into four rings), the 2-channel mode of the single-channel
// model, and the compact receivers (both models on one set of fields). Connect sequences run on
// a serial work queue per family with main-queue completions; frequency pollers, gain, antenna,
// the channel rings, disconnect and shutdown run on the main thread.

#include "engine/control/source_control_frame.h"
#include "engine/control/stream_watchdog.h"
#include "engine/display_engine.h"
#include "sources/network/control_channel.h"
#include "state/settings_enums.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AppState;
class IQRingBuffer;

class MultiChannelSourceControl {
public:
    enum class Phase { idle, connecting, streaming, failed, lost };

    // Settle waits of the 4-channel connects, in milliseconds (the device's FPGA needs them).
    struct SettleWaits {
        int beforeReceivers = 200;
        int warmupRun = 200;
        int warmupStop = 150;
        int afterStart = 200;
        int afterFlush = 100;
    };

    MultiChannelSourceControl(DisplayEngine& engine, ControlFrame& frame, std::int64_t ringCapacityOverride = 0);
    ~MultiChannelSourceControl();
    MultiChannelSourceControl(const MultiChannelSourceControl&) = delete;
    MultiChannelSourceControl& operator=(const MultiChannelSourceControl&) = delete;

    static bool handles(SourceType s) {
        return s == SourceType::tesmer4CH || s == SourceType::tesmer4CHInterleaved || s == SourceType::pavlix2CH ||
               s == SourceType::wenhart || s == SourceType::trummock;
    }

    void connect(SourceType source, AppState& appState);
    void disconnect(SourceType source, AppState& appState);
    // The selected source's frequency poller (statistics go through the frame's poller).
    void tick(AppState& appState);
    // Every frame, also while paused: a streaming receiver whose control connection closed or
    // failed, or one of whose UDP streams stopped for `stallTimeout`, is lost.
    void watchdog(AppState& appState);
    void updateGain(SourceType source, AppState& appState);
    void updateAntenna(AppState& appState);
    // Stops every family without writing AppState, waiting for sequences still running. Once
    // done it does nothing (and logs nothing) until the next connect.
    void shutdown();

    // The channel rings while the receivers exist and one of them runs (the display path, the
    // direction finder); the 2-channel and compact rings while their receive thread runs.
    std::optional<DisplayEngine::ChannelRings> coherentRings() const;
    std::optional<DisplayEngine::ChannelRings> interleavedRings() const;
    IQRingBuffer* twoChannelRing() const;
    IQRingBuffer* compactRing() const;

    Phase phase(SourceType source) const;
    const RetuneTracker& retune(SourceType source) const;

    ControlTimeouts timeouts;
    SettleWaits settle;
    std::chrono::milliseconds stallTimeout = kSourceStallTimeout;

private:
    struct Family;
    struct FourChannel;
    struct TwoChannel;
    struct Compact;
    Family& family(SourceType source);
    const Family& family(SourceType source) const;
    void stopFamily(SourceType source);
    void lose(SourceType source, AppState& appState, const StreamWatchdog::Loss& loss);
    void pollFrequency(SourceType source, AppState& appState);
    void makeReceivers(FourChannel& fam, std::int64_t capacity);
    void runFourChannel(FourChannel& fam, AppState& appState);
    void runTwoChannel(AppState& appState);
    void runCompact(SourceType source, AppState& appState);

    DisplayEngine& engine_;
    ControlFrame& frame_;
    std::int64_t ringCapacityOverride_;
    std::unique_ptr<FourChannel> coherent_;
    std::unique_ptr<FourChannel> interleaved_;
    std::unique_ptr<TwoChannel> twoChannel_;
    std::unique_ptr<Compact> compact_;
    bool shutDown_ = false;
};

}  // namespace bm
