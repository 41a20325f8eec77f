#pragma once
// The ADS-B and AIS decoders on the ring of the current source: the per-frame update that follows
// their switches and the active ring, the live settings of a running ADS-B decoder, and the
// once-a-second snapshots of aircraft, vessels and counters that reach AppState.
//
// Main thread only; the decoders' own threads are started and joined by their start and stop.

#include "decoders/adsb/adsb_processor.h"
#include "decoders/ais/ais_run.h"

#include <memory>

namespace bm {

class AppState;
class DisplayEngine;
class IQRingBuffer;
class MainQueue;

class DecoderControl {
public:
    static constexpr int snapshotInterval = 60;  // updates between two snapshots

    DecoderControl(DisplayEngine& engine, MainQueue& queue) : engine_(engine), queue_(queue) {}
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

private:
    IQRingBuffer* activeRing(const AppState& appState);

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
    int adsbUpdateCounter_ = 0;
    int aisUpdateCounter_ = 0;
};

}  // namespace bm
