#pragma once
// The opening every connect of the single-channel model makes, in both its channel modes: the
// host look-up, the TCP link, the mode's channel set-up and starting gain, the device's name,
// the refusal of any other model, and the check that the link survived all that.

#include "engine/control/connect_sequence.h"
#include "state/settings_enums.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bm {

class AppState;
class PavlixConnection;

// How one channel mode opens the link and names itself in its log lines and state. A null line
// is not logged.
struct PavlixLinkNames {
    SourceType kind;
    std::uint8_t channel;  // the gain's channel field: 0, or both channels
    const char* connectedLine;
    const char* setupLine;  // with the channel set-up (control item 0x0019) sent before the gain
    std::uint8_t setupMode;
    bool logsSteps;  // the gain, the name and serial, and the frequency and rate the device reports
    const char* wrongDeviceFormat;  // "{}" is the name the device gave
    const char* lostLine;
    Published<std::string> AppState::*deviceName;
};

// What a connect of either mode reads on the main thread before its hand-off.
struct PavlixSettings {
    std::string ip;
    std::uint16_t port;
    std::size_t rateIndex;  // limited to the mode's table
    double center;
    std::int64_t gainIndex;
};

// The device's dotted address once the link is open, set up, identified and still up; nullopt
// when the connect failed (reported through `ctx`) or was cancelled (the link closed again).
// Work thread.
std::optional<std::string> openPavlixLink(PavlixConnection& conn, const SequenceContext& ctx, const PavlixLinkNames& names,
                                          AppState* state, const std::string& host, std::uint16_t port, int gainDb,
                                          std::int64_t gainIndex);

}  // namespace bm
