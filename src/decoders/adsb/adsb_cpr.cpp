// Global CPR position decoding from one even and one odd airborne position frame
// (DO-260A Annex A, A.1.7.7: 17-bit encoding, NZ = 15).
#include "decoders/adsb/adsb_decoder.h"

#include <chrono>
#include <cmath>

namespace bm {

namespace {

constexpr double kCprScale = 131072.0;  // 2^17

// Modulo with a result from 0 to n - 1 for negative arguments too.
int positiveMod(int a, int n) {
    const int m = a % n;
    return m < 0 ? m + n : m;
}

}  // namespace

int ADSBDecoder::cprNL(double lat) const {
    const double a = std::fabs(lat);
    for (const auto& [threshold, nl] : nlThresholds) {
        if (threshold > a) return nl;
    }
    return 1;
}

bool ADSBDecoder::decodeCPR(ADSBAircraft& aircraft) const {
    const auto never = ADSBAircraft::distantPast();
    if (aircraft.evenCPRTime == never || aircraft.oddCPRTime == never) return false;
    const auto apart = aircraft.evenCPRTime > aircraft.oddCPRTime
                           ? aircraft.evenCPRTime - aircraft.oddCPRTime
                           : aircraft.oddCPRTime - aircraft.evenCPRTime;
    if (apart >= std::chrono::seconds(10)) return false;  // too far apart to be one zone

    const double latE = aircraft.evenCPRLat, lonE = aircraft.evenCPRLon;
    const double latO = aircraft.oddCPRLat, lonO = aircraft.oddCPRLon;

    // Latitude index and the latitude each frame gives.
    const int j = static_cast<int>(std::floor((59.0 * latE - 60.0 * latO) / kCprScale + 0.5));
    double rlatE = 6.0 * (positiveMod(j, 60) + latE / kCprScale);
    double rlatO = (360.0 / 59.0) * (positiveMod(j, 59) + latO / kCprScale);
    if (rlatE >= 270.0) rlatE -= 360.0;
    if (rlatO >= 270.0) rlatO -= 360.0;

    // Both frames must lie in the same longitude-zone band.
    if (cprNL(rlatE) != cprNL(rlatO)) return false;

    double lat = 0.0, lon = 0.0;
    if (aircraft.evenCPRTime > aircraft.oddCPRTime) {
        const int nl = cprNL(rlatE);
        const int ni = std::max(nl, 1);
        const int m = static_cast<int>(std::floor((lonE * (nl - 1) - lonO * nl) / kCprScale + 0.5));
        lon = (360.0 / ni) * (positiveMod(m, ni) + lonE / kCprScale);
        lat = rlatE;
    } else {
        const int nl = cprNL(rlatO);
        const int ni = std::max(nl - 1, 1);
        const int m = static_cast<int>(std::floor((lonE * (nl - 1) - lonO * nl) / kCprScale + 0.5));
        lon = (360.0 / ni) * (positiveMod(m, ni) + lonO / kCprScale);
        lat = rlatO;
    }
    if (lon > 180.0) lon -= 360.0;
    aircraft.latitude = lat;
    aircraft.longitude = lon;
    return true;
}

}  // namespace bm
