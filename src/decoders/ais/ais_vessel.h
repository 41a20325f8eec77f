#pragma once
// One row of the AIS vessel table, one per MMSI. Header-only and including nothing above
// platform/, so AppState can list vessels without linking the decoder.

#include "decoders/ais/ais_message.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace bm {

struct AISVessel {
    uint32_t mmsi = 0;
    std::optional<std::string> name;
    std::optional<std::string> callSign;
    std::optional<int> shipType;
    std::optional<std::string> destination;
    std::optional<double> latitude, longitude;  // degrees
    std::optional<double> speedOverGround;      // knots
    std::optional<double> courseOverGround;     // degrees
    std::optional<int> trueHeading;             // degrees
    std::optional<int> navStatus;
    std::chrono::system_clock::time_point lastSeen{};  // time of the last message
    int messageCount = 0;
    char lastChannel = 'A';

    AISVessel() = default;
    AISVessel(uint32_t mmsi, std::chrono::system_clock::time_point created) : mmsi(mmsi), lastSeen(created) {}

    // The name when known and not empty, else the MMSI in decimal.
    std::string displayName() const { return name && !name->empty() ? *name : std::to_string(mmsi); }

    // Fields the message carries replace the vessel's; absent ones leave it unchanged, so a
    // vessel keeps its name and destination while it sends only position reports.
    void apply(const AISMessage& m) {
        if (m.latitude) latitude = m.latitude;
        if (m.longitude) longitude = m.longitude;
        if (m.speedOverGround) speedOverGround = m.speedOverGround;
        if (m.courseOverGround) courseOverGround = m.courseOverGround;
        if (m.trueHeading) trueHeading = m.trueHeading;
        if (m.navStatus) navStatus = m.navStatus;
        if (m.callSign) callSign = m.callSign;
        if (m.shipType) shipType = m.shipType;
        if (m.destination) destination = m.destination;
        if (m.shipName) name = m.shipName;
        lastChannel = m.channel;
        lastSeen = m.timestamp;
        messageCount += 1;
    }
};

}  // namespace bm
