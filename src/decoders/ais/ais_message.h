#pragma once
// One decoded AIS message (ITU-R M.1371 field names and units). Header-only: AppState's vessel
// rows build on it without linking the decoder.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace bm {

struct AISMessage {
    char channel = 'A';          // "A" or "B"
    int messageType = 0;         // payload bits 0-5, 1..27
    int repeatIndicator = 0;     // bits 6-7
    uint32_t mmsi = 0;           // bits 8-37
    int payloadBits = 0;         // (frame bytes - 2) * 8
    std::string aivdm;           // the frame as one AIVDM sentence, no line end
    std::chrono::system_clock::time_point timestamp{};  // time of decoding

    std::optional<double> latitude;          // degrees, north positive
    std::optional<double> longitude;         // degrees, east positive
    std::optional<double> speedOverGround;   // knots
    std::optional<double> courseOverGround;  // degrees
    std::optional<int> trueHeading;          // degrees 0..359
    std::optional<int> navStatus;            // 0..15, class A only
    std::optional<double> rateOfTurn;        // degrees per minute, signed, class A only
    std::optional<std::string> shipName;
    std::optional<std::string> callSign;
    std::optional<int> shipType;             // ship and cargo type code
    std::optional<std::string> destination;  // type 5 only
};

}  // namespace bm
