#pragma once
// The opening every connect of the wide-band receiver's control protocol makes, in every channel
// mode: the host look-up, the TCP link, the device's name and serial, the refusal of another of
// the maker's models on the address, and the check that the link survived all that.

#include "engine/control/connect_sequence.h"
#include "state/settings_enums.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bm {

class AppState;
class TesmerConnection;

// How one channel mode names itself in the opening's log lines and state.
struct TesmerLinkNames {
    SourceType kind;
    const char* prefix;  // before "TCP connected ✓" and "Device=…": "" or "Tesmer 4CH "
    const char* model;   // who met another model: "Tesmer source", "Tesmer 4CH"
    const char* lostLine;
    Published<std::string> AppState::*deviceName;
    bool failedLineHasState;  // the failed-connect line ends with the link's state
    bool reportsTuning;       // the frequency and rate the radio reports are logged
};

// What a connect of any mode reads on the main thread before its hand-off.
struct TesmerSettings {
    std::string ip;
    std::uint16_t port;
    std::size_t rateIndex;  // limited to the mode's table
    double center;
    double span;
    std::int64_t gainIndex;
};

// The centre a connect tunes to: at least half the span (the rate when no span is set), the
// clamp logged under `label`.
double centreAtLeastHalfSpan(double centre, double span, std::uint32_t rate, const char* label);

// The device's dotted address once the link is open, identified and still up; nullopt when the
// connect failed (reported through `ctx`) or was cancelled (the link closed again). Work thread.
std::optional<std::string> openTesmerLink(TesmerConnection& conn, const SequenceContext& ctx, const TesmerLinkNames& names,
                                          AppState* state, const std::string& host, std::uint16_t port);

}  // namespace bm
