/*
 * Once per frame, poll picks the current source's provider, checks that its interval has passed,
 * reads one refresh and posts it to the main queue, where the closure stores it in AppState. The
 * publication times in lastPublished_ pace the sources separately, and setting or clearing a
 * provider erases its entry, so the next poll reads at once. The krelby path also keeps a byte
 * total between refreshes to measure a rate. The static functions turn ring counters into
 * snapshots.
 */
#include "engine/source_stats_poller.h"

#include "state/app_state.h"

#include <utility>

namespace bm {

SourceStatsPoller::SourceStatsPoller(const Clock& clock, MainQueue& queue) : clock_(clock), queue_(queue) {}

void SourceStatsPoller::setProvider(SourceType kind, Provider provider) {
    const SourceType k = key(kind);
    lastPublished_.erase(k);
    if (provider) providers_[k] = std::move(provider);
    else providers_.erase(k);
}

void SourceStatsPoller::setKrelbyProvider(KrelbyProvider provider) {
    lastPublished_.erase(SourceType::krelby);
    krelbyLastTotalBytes_ = 0;  // a new connection measures from its own first refresh
    krelbyProvider_ = std::move(provider);
}

void SourceStatsPoller::setFileProvider(FileProvider provider) {
    lastPublished_.erase(SourceType::wavFile);
    fileProvider_ = std::move(provider);
}

// A kind with no entry is due at once. Only a read that returned a value stamps the time, so an
// empty one is tried again on the next frame.
bool SourceStatsPoller::due(SourceType kind, Clock::Duration interval, Clock::TimePoint now) const {
    const auto it = lastPublished_.find(kind);
    return it == lastPublished_.end() || now - it->second >= interval;
}

void SourceStatsPoller::poll(AppState& appState) {
    if (!appState.isRunning.get() || appState.isPaused.get()) return;
    const SourceType kind = key(appState.source.get());
    const auto now = clock_.now();
    AppState* state = &appState;  // lives for the whole run

    if (kind == SourceType::wavFile) {
        if (!fileProvider_ || !due(kind, fileInterval, now)) return;
        const auto frame = fileProvider_();
        if (!frame) return;
        lastPublished_[kind] = now;
        queue_.post([state, f = *frame] { state->wavPositionUpdate(f); });
        return;
    }

    if (kind == SourceType::krelby) {
        if (!krelbyProvider_ || !due(kind, statsInterval, now)) return;
        const auto driver = krelbyProvider_();
        if (!driver) return;
        // Looked up before the stamp below overwrites it. On a first refresh elapsed is 0, which
        // makes krelbyInputRate fall back to the driver's figure.
        const auto previous = lastPublished_.find(kind);
        const double elapsed =
            previous == lastPublished_.end() ? 0.0 : std::chrono::duration<double>(now - previous->second).count();
        SourceStatsSnapshot s = driver->counters;
        s.inputRateMSps = krelbyInputRate(krelbyLastTotalBytes_, driver->totalInputBytes, elapsed, driver->inputRateMSps);
        krelbyLastTotalBytes_ = driver->totalInputBytes;
        lastPublished_[kind] = now;
        queue_.post([state, s] { state->publishSourceStats(SourceType::krelby, s); });
        return;
    }

    // The kind has already been through key(), so trummock is looked up, timed and published as
    // wenhart.
    const auto it = providers_.find(kind);
    if (it == providers_.end() || !due(kind, statsInterval, now)) return;
    const auto stats = it->second();
    if (!stats) return;
    lastPublished_[kind] = now;
    queue_.post([state, kind, s = *stats] { state->publishSourceStats(kind, s); });
}

SourceStatsSnapshot SourceStatsPoller::fromRing(IQRingBuffer& ring) {
    const TesmerStats t = ring.getStats();
    SourceStatsSnapshot s;
    s.packetsReceived = t.packetsReceived;
    s.packetsDropped = t.packetsDropped;
    s.samplesReceived = t.samplesReceived;
    s.overflowCount = t.overflowCount;
    s.gapsSkipped = t.gapsSkipped;
    s.adcPeakRaw = t.adcPeakRaw;
    return s;
}

SourceStatsSnapshot SourceStatsPoller::fromChannelRings(const std::vector<IQRingBuffer*>& rings) {
    SourceStatsSnapshot s;
    // Bounded by both the list and the snapshot's array; a null ring leaves its channel at 0
    // without shifting the others.
    for (std::size_t i = 0; i < rings.size() && i < s.channelPacketsReceived.size(); ++i) {
        if (!rings[i]) continue;
        // The counters alone: the ring's ADC peak belongs to whoever shows it.
        s.channelPacketsReceived[i] = rings[i]->packetsReceived();
        s.channelPacketsDropped[i] = rings[i]->packetsDropped();
    }
    return s;
}

double SourceStatsPoller::krelbyInputRate(std::int64_t previousTotalBytes, std::int64_t totalBytes,
                                          double elapsedSeconds, double driverRateMSps) {
    // 64,000,000 more bytes in 0.5 s are 32,000,000 samples, so 64 MS/s. A previous total of 0
    // means there is nothing to measure from yet.
    if (previousTotalBytes > 0 && totalBytes > previousTotalBytes && elapsedSeconds > 0)
        return (static_cast<double>(totalBytes - previousTotalBytes) / 2.0) / elapsedSeconds / 1e6;
    return driverRateMSps;
}

}  // namespace bm
