#pragma once
// The watchdog of a streaming network receiver, every kind: it is lost when its control link
// failed or the device closed it, when a receive thread ended, or when one of its UDP streams
// brought nothing for the stall time. Main thread, once per frame, also while paused.

#include "engine/control/source_control_frame.h"
#include "sources/network/tesmer_connection_state.h"
#include "state/connection_texts.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bm {

class StreamWatchdog {
public:
    struct Loss {
        std::string why;              // for the log line
        TesmerConnectionState state;  // what the source's connection state becomes
    };

    // A new stream: every count starts its watch at the next check.
    void reset() { streams_.clear(); }

    // `counts`: packets received so far on each UDP stream; `receiving`: every receive thread
    // still runs. Returns why the source is lost, or nothing while it is well.
    template <typename Connection>
    std::optional<Loss> check(const Connection& conn, std::span<const std::int64_t> counts, bool receiving,
                              Clock::TimePoint now, Clock::Duration timeout) {
        const TesmerConnectionState s = conn.state();
        if (s.isError()) return Loss{"control link failed: " + s.message(), s};
        if (conn.peerClosed())
            return Loss{"control connection closed by the device", TesmerConnectionState::error("Connection closed by device")};
        const auto lost = TesmerConnectionState::error(std::string(connection_texts::deviceLost));
        if (!receiving) return Loss{"receive thread ended", lost};
        streams_.resize(counts.size());
        for (std::size_t k = 0; k < counts.size(); ++k) {
            if (!streams_[k].stalled(counts[k], now, timeout)) continue;
            std::string why = fmt::format("no UDP data for {:g} s", std::chrono::duration<double>(timeout).count());
            if (counts.size() > 1) why += fmt::format(" on channel {}", k);
            return Loss{why, lost};
        }
        return std::nullopt;
    }

private:
    std::vector<StallWatch> streams_;
};

}  // namespace bm
