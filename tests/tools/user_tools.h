#pragma once
// The programs under tools/ that a user runs, as the build tree holds them.

namespace bmtest {

struct UserTool {
    const char* path;  // under the build tree
    const char* name;  // as its usage line names it
};

inline constexpr UserTool kUserTools[] = {
    {"tools/ais_gen/ais_gen", "ais_gen"},
    {"tools/ais_gen/ais_snr_table", "ais_snr_table"},
    {"tools/adsb_gen/adsb_gen", "adsb_gen"},
    {"tools/adsb_gen/adsb_decode", "adsb_decode"},
    {"tools/fake_iiod/fake_iiod", "fake_iiod"},
    {"tools/hollowquest_sim/hollowquest_sim", "hollowquest_sim"},
    {"tools/iqconvert/bm-iqconvert", "bm-iqconvert"},
    {"tools/receiver_sim/bm-receiver-sim", "bm-receiver-sim"},
};

}  // namespace bmtest
