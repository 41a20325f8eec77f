#pragma once
// The ADS-B and AIS decoders on the ring of the current source: the per-frame update that follows
// their switches and the active ring, the live settings of a running ADS-B decoder, and the
// once-a-second snapshots of aircraft, vessels and counters that reach AppState. A start refused
// for want of a thread or memory is answered as every reader's is (reader_start.h): the switch
// stays on, the reason is kept for the decoder's panel and the start is tried again.
//
// Main thread only; the decoders' own threads are started and joined by their start and stop.

#include "decoders/adsb/adsb_processor.h"
#include "decoders/ais/ais_run.h"
#include "engine/control/reader_start.h"

#include <memory>

namespace bm {

class AppState;
class DisplayEngine;
class IQRingBuffer;
class MainQueue;

class DecoderControl {
public:
    static constexpr int snapshotInterval = 60;  // updates between two snapshots

    // `now`: seconds on a monotonic clock for the tries of a refused start (empty: the steady clock).
    DecoderControl(DisplayEngine& engine, MainQueue& queue, ReaderStart::Seconds now = {})
        : engine_(engine), queue_(queue), adsbStart_("ADS-B decoding", now), aisStart_("AIS decoding", now) {}
    ~DecoderControl();
    DecoderControl(const DecoderControl&) = delete;
    DecoderControl& operator=(const DecoderControl&) = delete;

    void startADSB(IQRingBuffer& ring, AppState& appState);
    void stopADSB(AppState& appState);
    void updateADSBState(AppState& appState);
    void startAIS(IQRingBuffer& ring, AppState& appState);
    void stopAIS(AppState& appState);
    void updateAISState(AppState& appState);
    // Engine shutdown: both decoders stopped, AppState left alone.
    void shutdown();

    ADSBProcessor* adsbProcessor() const { return adsb_.get(); }
    AISProcessor* aisProcessor() const { return ais_ ? &ais_->processor() : nullptr; }
    AISServer* aisServer() const { return ais_ ? ais_->server() : nullptr; }
    // Why the decoder that is switched on could not start (no thread, no memory); "" else.
    const std::string& adsbStartRefusal() const { return adsbStart_.reason(); }
    const std::string& aisStartRefusal() const { return aisStart_.reason(); }

private:
    IQRingBuffer* activeRing(const AppState& appState);
    // The decoder stopped and dropped, a kept refusal left as it is (a start follows).
    void endADSB(AppState& appState);
    void endAIS(AppState& appState);

    DisplayEngine& engine_;
    MainQueue& queue_;
    // A ring as last seen: held weakly, so a new ring at a freed one's address is a new ring.
    struct RingRef {
        IQRingBuffer* raw = nullptr;
        std::weak_ptr<IQRingBuffer> weak;
        bool owned = false;
        bool is(const IQRingBuffer* ring) const { return ring && raw == ring && (!owned || !weak.expired()); }
    };
    static RingRef refTo(IQRingBuffer& ring);

    std::unique_ptr<ADSBProcessor> adsb_;
    RingRef adsbRing_;  // the ring ADS-B was last started on
    std::unique_ptr<AISRun> ais_;
    RingRef lastAisAttemptedRB_;
    ReaderStart adsbStart_, aisStart_;
    int adsbUpdateCounter_ = 0;
    int aisUpdateCounter_ = 0;
};

}  // namespace bm
