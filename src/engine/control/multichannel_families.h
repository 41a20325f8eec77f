#pragma once
// What MultiChannelSourceControl keeps per family across connects, shared by its source files
// (the control, and the connect sequences), and the table of the 4-channel modes.

#include "engine/control/multichannel_sources.h"
#include "engine/control/tesmer_link.h"
#include "platform/socket.h"
#include "sources/network/ascp_protocol.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace bm {

class IQRingBuffer;
class PavlixConnection;
class TesmerConnection;
class TesmerInterleavedReceiver;
class TesmerReceiver;
class WenhartConnection;

// The channel field of the 2-channel mode's commands that addresses both channels.
inline constexpr std::uint8_t kBothChannels = 0xFF;

// The two 4-channel modes of the wide-band receiver: one connect sequence runs both from a row.
struct FourChannelMode {
    TesmerLinkNames link;
    const char* label;      // in log lines ("Tesmer 4CH")
    const char* title;      // in the connecting banner ("Tesmer 4CH Interleaved")
    const char* queueName;  // of the family's sequence thread
    Bytes setup;            // the raw channel set-up message
    const char* setupLine;
    std::span<const double> rates;
    const char* rateNote;  // after "setting sample rate to … Hz"
    Published<std::int64_t> AppState::*rateIndex;
    // Four streams on four consecutive ports, a warm-up pass and an alignment check; otherwise
    // one stream that carries the four channels interleaved.
    bool coherent;
    const char* receiverNoun;  // "receivers" or "receiver"
    const char* startedLine;
    const char* streamingLine;
};
const FourChannelMode& fourChannelMode(SourceType source);  // tesmer4CH or tesmer4CHInterleaved

// The UDP side of a 4-channel mode: four receivers, one a port (coherent), or one receiver that
// splits its stream into four rings (interleaved). Its objects live as long as the family.
struct ChannelReceivers {
    std::vector<std::shared_ptr<TesmerReceiver>> streams;
    std::shared_ptr<TesmerInterleavedReceiver> interleaved;
    // The interleaved counters at the connect's flush: statistics count from there (the receive
    // thread owns the counters, so they are never reset under it).
    std::shared_ptr<std::atomic<std::int64_t>> packetsBase = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> dropsBase = std::make_shared<std::atomic<std::int64_t>>(0);

    bool exists() const { return !streams.empty() || interleaved; }
    int streamCount() const;
    // Stream k listens on `port` for data from `device` only. Sequence thread (the objects it
    // changes are shared: copies of this hold the same receivers).
    bool start(int k, std::uint16_t port, std::optional<in_addr> device) const;
    // Stream k's last start failed for want of a thread.
    bool threadRefused(int k) const;
    void stop(int count) const;  // the first `count` streams
    void stopAll() const { stop(streamCount()); }
    // The rings skip what they hold; the interleaved counters count from now. Sequence thread.
    void flush() const;
    IQRingBuffer& channel(int c) const;
    // Main thread: the rings while a stream runs, the first stream running, and the watchdog's view.
    std::optional<DisplayEngine::ChannelRings> rings() const;
    bool firstRunning() const;
    std::vector<std::int64_t> packets() const;
    bool receiving() const;
};

// What every family has: its connect generation, where it stands, its retune bookkeeping and the
// serial queue its sequences run on (a cancelled one ends before the next begins).
struct MultiChannelSourceControl::Family {
    explicit Family(const char* queueName) : sequences(queueName) {}
    std::shared_ptr<SourceLifetime> lifetime = std::make_shared<SourceLifetime>();
    SourceLifetime::Ticket ticket = 0;
    Phase phase = Phase::idle;
    RetuneTracker retune;
    StreamWatchdog watch;
    SerialQueue sequences;
};

struct MultiChannelSourceControl::FourChannel : Family {
    explicit FourChannel(const FourChannelMode& m) : Family(m.queueName), mode(m) {}
    const FourChannelMode& mode;
    std::shared_ptr<TesmerConnection> conn;
    ChannelReceivers rx;
};

struct MultiChannelSourceControl::TwoChannel : Family {
    TwoChannel() : Family("bm-Pavlix2CH") {}
    std::shared_ptr<PavlixConnection> conn;
    std::shared_ptr<TesmerReceiver> receiver;
};

struct MultiChannelSourceControl::Compact : Family {
    Compact() : Family("bm-Wenhart") {}
    std::shared_ptr<WenhartConnection> conn;
    std::shared_ptr<TesmerReceiver> receiver;
};

}  // namespace bm
