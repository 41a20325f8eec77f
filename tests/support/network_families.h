#pragma once
// The network receivers' families as the source panel offers them, the simulator model that serves
// each, and the steps that point the running program at one: pick the source, type the address.

#include "receiver_sim/receiver_sim.h"
#include "state/settings_enums.h"
#include "support/app_driver.h"
#include "support/app_steps.h"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace bmtest {

struct NetworkFamily {
    const char* name;  // for test and benchmark names
    bm::SourceType source;
    bm::sim::SimModel model;
};

inline void PrintTo(const NetworkFamily& f, std::ostream* os) { *os << f.name; }

inline constexpr std::array<NetworkFamily, 7> kNetworkFamilies{{
    {"Tesmer1CH", bm::SourceType::tesmer, bm::sim::SimModel::tesmer},
    {"Tesmer4CHCoherent", bm::SourceType::tesmer4CH, bm::sim::SimModel::tesmer},
    {"Tesmer4CHInterleaved", bm::SourceType::tesmer4CHInterleaved, bm::sim::SimModel::tesmer},
    {"Pavlix", bm::SourceType::pavlix, bm::sim::SimModel::pavlix},
    {"Pavlix2CH", bm::SourceType::pavlix2CH, bm::sim::SimModel::pavlix},
    {"Wenhart", bm::SourceType::wenhart, bm::sim::SimModel::wenhart},
    {"Trummock", bm::SourceType::trummock, bm::sim::SimModel::trummock},
}};

// Opens SRC, picks the family's source and types the simulator's loopback address into its row.
// False at the first step that finds nothing to click.
inline bool pickNetworkSource(AppDriver& d, bm::SourceType source, std::uint16_t port) {
    return openSourcePanel(d) != nullptr && clickSourceRow(d, "source:" + std::string(bm::displayName(source))) &&
           typeIntoSourceRow(d, "row:Address", "127.0.0.1:" + std::to_string(port));
}

}  // namespace bmtest
