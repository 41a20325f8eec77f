#pragma once
// The per-frame statistics polls of the receiver sources: each source publishes its counters and
// ADC peak at most every 0.5 s (the IQ file its position every 0.25 s), and only while it is the
// current source, the run flag is on, the display is not paused and its client exists. The
// values are read on the main thread and handed to the main queue, which stores them, so one
// refresh lands in one step.

#include "dsp/iq_ring_buffer.h"
#include "platform/dispatch.h"
#include "state/settings_enums.h"
#include "state/source_stats.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace bm {

class AppState;

class SourceStatsPoller {
public:
    // Reads one refresh from the source's client; none while the client does not exist.
    using Provider = std::function<std::optional<SourceStatsSnapshot>()>;
    // The HF receiver's driver figures that the input rate is measured from.
    struct KrelbyDriverStats {
        SourceStatsSnapshot counters;  // samples, overflows, USB errors, backlog
        std::int64_t totalInputBytes = 0;
        double inputRateMSps = 0;  // the driver's own figure
    };
    using KrelbyProvider = std::function<std::optional<KrelbyDriverStats>()>;
    // The file player's position in frames. Its end is the file control's to act on, not a
    // statistic.
    using FileProvider = std::function<std::optional<std::int64_t>()>;

    static constexpr std::chrono::milliseconds statsInterval{500};
    static constexpr std::chrono::milliseconds fileInterval{250};

    explicit SourceStatsPoller(const Clock& clock = Clock::real(), MainQueue& queue = MainQueue::shared());

    // The source control sets a provider when it creates a source's client and clears it (an
    // empty function) when it releases the client. The compact receiver and the other network
    // model share one. A new provider starts a fresh interval.
    void setProvider(SourceType kind, Provider provider);
    void setKrelbyProvider(KrelbyProvider provider);
    void setFileProvider(FileProvider provider);

    // Called once per displayed frame by the display pass, after the samples.
    void poll(AppState& appState);

    // ---- Readers of the real clients ----------------------------------------------------------
    // A ring's statistics (taking the snapshot clears the ring's peak).
    static SourceStatsSnapshot fromRing(IQRingBuffer& ring);
    // The 4-channel coherent mode: one ring per channel (missing channels count 0).
    static SourceStatsSnapshot fromChannelRings(const std::vector<IQRingBuffer*>& rings);
    // A device connection's own sample, overflow (RTL-SDR: short-read) counters and peak.
    template <class Connection>
    static SourceStatsSnapshot fromDeviceCounters(const Connection& c) {
        SourceStatsSnapshot s;
        s.samplesReceived = c.samplesReceived();
        s.overflowCount = c.overflowCount();
        s.adcPeakRaw = c.adcPeakRaw();
        return s;
    }
    // The input rate in MS/s from the byte totals (two bytes per ADC sample) over `elapsed`
    // seconds; the driver's own figure on the first refresh or when the total did not grow.
    static double krelbyInputRate(std::int64_t previousTotalBytes, std::int64_t totalBytes, double elapsedSeconds,
                                  double driverRateMSps);

private:
    static SourceType key(SourceType kind) { return kind == SourceType::trummock ? SourceType::wenhart : kind; }
    bool due(SourceType kind, Clock::Duration interval, Clock::TimePoint now) const;

    const Clock& clock_;
    MainQueue& queue_;
    std::map<SourceType, Provider> providers_;
    KrelbyProvider krelbyProvider_;
    FileProvider fileProvider_;
    std::map<SourceType, Clock::TimePoint> lastPublished_;
    std::int64_t krelbyLastTotalBytes_ = 0;
};

}  // namespace bm
