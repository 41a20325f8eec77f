#pragma once
// One decoded Mode S extended squitter (DF 17/18) as the decoder hands it to the aircraft table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bm {

struct ADSBMessage {
    std::vector<uint8_t> bytes;          // 14 frame bytes, first transmitted bit = MSB of byte 0
    int df = 0;                          // downlink format
    uint32_t icao = 0;                   // 24-bit address (AA field)
    int msgBits = 112;
    int meType = 0;                      // ME type code
    int meSubtype = 0;
    std::optional<std::string> callsign; // trimmed; may be empty
    std::optional<int> altitude;         // feet
    std::optional<double> latitude;      // never set by the decoder
    std::optional<double> longitude;     // never set by the decoder
    std::optional<int> speed;            // knots over ground
    std::optional<double> heading;       // degrees, 0 <= heading < 360
    std::optional<int> verticalRate;     // feet per minute, positive up
    int cprLat = 0;                      // raw 17-bit CPR fields, 0 when absent
    int cprLon = 0;
    bool cprOddFlag = false;             // CPR format bit F: true = odd
    std::optional<int> squawk;           // never set by the decoder
    uint8_t signalLevel = 0;             // sqrt of mean pulse magnitude, 0..255
};

}  // namespace bm
