// AppState members of the decoders, the Doppler controls and the network services.

#include "platform/log.h"
#include "platform/socket.h"
#include "state/app_state.h"
#include "state/doppler_ramp.h"

#include <algorithm>
#include <cmath>

namespace bm {

// Sorts its own copy before cutting it, so the 30 nearest remain. Aircraft without a distance rank
// as 99999 and drop out first; the stable sort keeps equal ones in their incoming order, so rows
// do not swap needlessly.
AppState::ADSBAircraftList AppState::adsbDisplayList(ADSBAircraftList aircraft) {
    constexpr double kUnknownDistanceNM = 99999;
    std::stable_sort(aircraft.begin(), aircraft.end(), [&](const ADSBAircraft& a, const ADSBAircraft& b) {
        return a.distanceNM().value_or(kUnknownDistanceNM) < b.distanceNM().value_or(kUnknownDistanceNM);
    });
    if (aircraft.size() > 30) aircraft.resize(30);
    return aircraft;
}

AppState::AISVesselList AppState::aisDisplayList(const AISVesselList& vessels) {
    // Takes the first 60 in the order given; the minimum keeps the end iterator inside a shorter
    // list.
    return AISVesselList(vessels.begin(), vessels.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(60, vessels.size())));
}

void AppState::publishAISRefresh(const AISRefresh& r) {
    aisVessels = aisDisplayList(r.vessels);
    // The reported count is published, not the length of the shortened list, so it can exceed the
    // rows shown.
    aisVesselCount = r.vesselCount;
    aisMessageCount = r.messageCount;
    aisMessagesA = r.messagesA;
    aisMessagesB = r.messagesB;
    aisServerClients = r.serverClients;
}

void AppState::publishADSBRefresh(ADSBRefresh r) {
    // Only the aircraft list is moved out of r, so the counters read below are still intact.
    adsbAircraft = adsbDisplayList(std::move(r.aircraft));
    adsbMessageRate = r.messageRate;
    adsbMessageCount = r.messageCount;
    adsbBeastClients = r.beastClients;
    adsbPreambleOnlyMsgs = r.preambleOnlyMsgs;
    adsbCrcOnlyMsgs = r.crcOnlyMsgs;
    adsbBothMsgs = r.bothMsgs;
    adsbCrcScanMsgs = r.crcScanMsgs;
}

void AppState::adsbStopped() {
    adsbAircraft = ADSBAircraftList{};
    adsbMessageRate = 0;
    adsbMessageCount = 0;
    adsbPreambleOnlyMsgs = 0;
    adsbCrcOnlyMsgs = 0;
    adsbBothMsgs = 0;
    adsbCrcScanMsgs = 0;
}

void AppState::aisStopped() {
    aisVessels = AISVesselList{};
    aisVesselCount = 0;
    aisMessageCount = 0;
    aisMessagesA = 0;
    aisMessagesB = 0;
    aisServerClients = 0;
}

void AppState::chooseDopplerSource(DopplerSource source, const std::function<void()>& resetOscillatorPhase,
                                   const std::function<void()>& startRigctld) {
    // The ramp stops before the offset is zeroed; otherwise the next DopplerRamp::step would start
    // adding to it again.
    if (dopplerRamping.get()) dopplerRamping = false;
    dopplerOffsetHz = 0.0;
    dopplerRateHzPerSec = 0.0;
    if (resetOscillatorPhase) resetOscillatorPhase();
    if (source == DopplerSource::rigctld) {
        // Nearest kilohertz, halves away from zero.
        dopplerBaseFrequency = std::round(centerFrequency.get() / 1000) * 1000;
        rigctldIQTune = true;
        // Choosing this source again while the server is enabled does not start it a second time.
        if (!rigctldEnabled.get()) {
            rigctldEnabled = true;
            if (startRigctld) startRigctld();
        }
    } else if (dopplerSource.get() == DopplerSource::rigctld) {
        // dopplerSource still holds the previous choice here, so it must be assigned only after
        // this test. The base frequency is cleared only on leaving rigctld.
        dopplerBaseFrequency = 0.0;
    }
    dopplerSource = source;
    dopplerEnabled = source != DopplerSource::off;
}

bool AppState::udpForwardDestinationValid() const {
    if (!isValidIPv4(forwardIP.get())) {
        logf("DisplayEngine: ⚠️ IQ forwarding not started: \"{}\" is not an IPv4 address", forwardIP.get());
        return false;
    }
    if (forwardPort.get() < 1 || forwardPort.get() > 65535) {
        logf("DisplayEngine: ⚠️ IQ forwarding not started: port {} is not 1 … 65535", forwardPort.get());
        return false;
    }
    return true;
}

// Adds rate times elapsed time to the offset: -50 Hz/s over 0.1 s moves it by -5 Hz. The first
// call of a ramp only records the time, and a stopped ramp forgets it, so a pause is never
// counted.
void DopplerRamp::step(AppState& state, double nowSeconds) {
    if (!state.dopplerRamping.get()) {
        last_.reset();
        return;
    }
    if (last_) {
        const double dt = nowSeconds - *last_;
        // A clock that went back or a gap of a second or more adds nothing, which prevents a jump
        // after a stall; the time is still taken as the new start.
        if (dt > 0 && dt < 1.0) state.dopplerOffsetHz = state.dopplerOffsetHz.get() + state.dopplerRateHzPerSec.get() * dt;
    }
    last_ = nowSeconds;
}

}  // namespace bm
