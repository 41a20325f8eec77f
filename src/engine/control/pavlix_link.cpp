// The opening of the single-channel model's connect sequences (both channel modes).
#include "engine/control/pavlix_link.h"

#include "engine/control/network_control_util.h"
#include "platform/log.h"
#include "sources/network/pavlix_connection.h"
#include "state/app_state.h"
#include "state/connection_texts.h"

namespace bm {

// Every early return yields nullopt, and the link is closed first where this function closes it
// itself. Cancellation is tested after the slow steps, as a connect can go stale while one of them
// waits.
std::optional<std::string> openPavlixLink(PavlixConnection& conn, const SequenceContext& ctx, const PavlixLinkNames& names,
                                          AppState* state, const std::string& host, std::uint16_t port, int gainDb,
                                          std::int64_t gainIndex) {
    const SourceType kind = names.kind;
    // The connection's state is copied when the failure is noticed, so the closure carries a value
    // and never touches conn.
    auto linkLost = [&] { ctx.fail([state, kind, s = conn.state()] { state->connectLinkLost(kind, s); }); };
    auto cancelled = [&] {
        if (!ctx.stale()) return false;
        conn.disconnect();
        return true;
    };
    const auto ip = ctx.resolve(host, kind, state);
    // No link is open yet, so there is nothing to close here.
    if (!ip || ctx.stale()) return std::nullopt;
    if (!conn.connect(*ip, port)) {
        linkLost();
        return std::nullopt;
    }
    if (cancelled()) return std::nullopt;
    if (names.connectedLine) logLine(names.connectedLine);
    conn.flushReceiveBuffer();
    conn.drainUnsolicited();
    auto close = [&] { conn.disconnect(); };
    // A null setupLine skips the command as well as its log line; the mode then starts with the
    // gain.
    if (names.setupLine) {
        const bool modeTaken = conn.sendAndReceive(0x0019, Bytes{names.setupMode}, 0).has_value();
        logLine(names.setupLine);
        // On a refusal this function returns without disconnecting; closing is left to the
        // callback passed in.
        if (!ctx.accepted(modeTaken, "Channel setup", kind, state, close)) return std::nullopt;
    }
    const bool gainTaken = conn.setGain(gainDb, names.channel);
    if (names.logsSteps) logf("DisplayEngine: Pavlix gain → {} dB (index {})", gainDb, gainIndex);
    if (!ctx.accepted(gainTaken, "Gain", kind, state, close)) return std::nullopt;
    conn.queryDeviceInfo();
    const std::string name = conn.deviceName();
    if (names.logsSteps) logf("DisplayEngine: Pavlix Device='{}' Serial='{}'", name, conn.serialNumber());
    if (cancelled()) return std::nullopt;
    // Posted before the model check, so the name of a refused device reaches the state too.
    ctx.post([state, name, field = names.deviceName] { (state->*field) = name; });
    const std::string l = netcontrol::lower(name);
    // The match is a lower-case substring, so "PAVLIX-2" passes. A device that gave no name passes
    // as well; only a different name is refused.
    if (!l.empty() && l.find("pavlix") == std::string::npos) {
        logLine(fmt::format(fmt::runtime(names.wrongDeviceFormat), name));
        conn.disconnect();
        ctx.fail([state, kind, name] { state->connectFailed(kind, connection_texts::wrongDevice(name)); });
        return std::nullopt;
    }
    // Both values are only logged, so a mode without step logging skips the two queries.
    if (names.logsSteps) {
        const std::uint64_t f0 = conn.queryFrequency();
        const std::uint32_t r0 = conn.querySampleRate();
        logf("DisplayEngine: Pavlix reports freq={} Hz, rate={} Hz", f0, r0);
        if (cancelled()) return std::nullopt;
    }
    // The results of the queries above are not checked one by one, so a link that dropped during
    // them is caught here.
    if (!conn.isConnected()) {
        if (names.lostLine) logLine(names.lostLine);
        linkLost();
        return std::nullopt;
    }
    return ip;
}

}  // namespace bm
