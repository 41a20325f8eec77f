// The opening of the wide-band receiver's connect sequences (every channel mode).
#include "engine/control/tesmer_link.h"

#include "engine/control/network_control_util.h"
#include "platform/log.h"
#include "platform/number_format.h"
#include "sources/network/tesmer_connection.h"
#include "state/app_state.h"
#include "state/connection_texts.h"

namespace bm {

namespace {

// Another of the maker's models answering on the wide-band receiver's address.
bool otherModel(const std::string& name) {
    // The words below are lower case and find is case-sensitive, so the name is folded first.
    const std::string l = netcontrol::lower(name);
    // An empty name proves no other model: a device that gave only its serial goes on connecting.
    if (l.empty()) return false;
    for (const char* word : {"pavlix", "wenhart", "trummock", "zembra"})
        if (l.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

double centreAtLeastHalfSpan(double centre, double span, std::uint32_t rate, const char* label) {
    // With span 0 and a rate of 4,000,000, half is 2,000,000, so a centre of 1,000,000 comes back
    // as 2,000,000. This keeps the band's lower edge from falling below 0 Hz.
    const double half = 0.5 * (span > 0 ? span : static_cast<double>(rate));
    const double fc = centre > half ? centre : half;
    if (fc != centre)
        logf("DisplayEngine: {} clamped frequency {} → {} Hz (min = span/2)", label, formatDescription(centre),
             formatDescription(fc));
    return fc;
}

std::optional<std::string> openTesmerLink(TesmerConnection& conn, const SequenceContext& ctx, const TesmerLinkNames& names,
                                          AppState* state, const std::string& host, std::uint16_t port) {
    const SourceType kind = names.kind;
    auto linkLost = [&](TesmerConnectionState s) { ctx.fail([state, kind, s] { state->connectLinkLost(kind, s); }); };
    const auto ip = ctx.resolve(host, kind, state);
    // Nothing is open yet, so this exit has no link to close, unlike the ones after the connect.
    if (!ip || ctx.stale()) return std::nullopt;
    if (!conn.connect(*ip, port)) {
        // Read once, so that the log line and the reported failure show the same state.
        const TesmerConnectionState s = conn.state();
        if (names.failedLineHasState) logf("DisplayEngine: {}TCP connect FAILED — state={}", names.prefix, s.description());
        else logf("DisplayEngine: {}TCP connect FAILED", names.prefix);
        linkLost(s);
        return std::nullopt;
    }
    // Asked again after each round of queries: once the link is open, a cancelled connect has to
    // close it before it returns.
    auto cancelled = [&] {
        if (!ctx.stale()) return false;
        conn.disconnect();
        return true;
    };
    if (cancelled()) return std::nullopt;
    logf("DisplayEngine: {}TCP connected ✓", names.prefix);
    // Whatever is already waiting is cleared before the first query, so that it cannot be mistaken
    // for an answer.
    conn.flushReceiveBuffer();
    conn.drainUnsolicited();
    conn.queryDeviceInfo();
    const std::string name = conn.deviceName();
    logf("DisplayEngine: {}Device='{}' Serial='{}'", names.prefix, name, conn.serialNumber());
    if (cancelled()) return std::nullopt;
    // Neither its name nor its serial came back, nor anything else: a device that does not
    // answer. Said now, rather than after every later step has waited out its own time-out.
    if (name.empty() && conn.serialNumber().empty() && ctx.silent()) {
        logf("DisplayEngine: {} device at {} does not answer — disconnecting", ctx.label, ctx.address);
        ctx.noAnswer(kind, state, [&] { conn.disconnect(); });
        return std::nullopt;
    }
    // Posted ahead of the model check, so the name is published for a refused device too.
    ctx.post([state, name, field = names.deviceName] { (state->*field) = name; });
    if (otherModel(name)) {
        logf("DisplayEngine: {} connected to KOLVANE device: '{}' — disconnecting", names.model, name);
        conn.disconnect();
        ctx.fail([state, kind, name] { state->connectFailed(kind, connection_texts::wrongDevice(name)); });
        return std::nullopt;
    }
    // The two values are only logged; neither is handed to the caller.
    if (names.reportsTuning) {
        const std::uint64_t f0 = conn.queryFrequency();
        const std::uint32_t r0 = conn.querySampleRate();
        logf("DisplayEngine: Radio reports freq={} Hz, rate={} Hz", f0, r0);
        if (cancelled()) return std::nullopt;
    }
    // The queries above return plain values and their failure is not looked at, so a link that
    // dropped under them is noticed here.
    if (!conn.isConnected()) {
        logLine(names.lostLine);
        linkLost(conn.state());
        return std::nullopt;
    }
    return ip;
}

}  // namespace bm
