#pragma once
// What the SRC panel's USB receiver sub-panels ask of the engine besides connect and disconnect:
// which driver library is loaded, the device searches, and the live settings of a streaming
// RTL-SDR or IC-R8600. Small value types only, so the facade can declare its calls with them.

#include <string>

namespace bm {

// A driver library as the engine's connect uses it.
struct UsbLibraryStatus {
    bool available = false;
    std::string version;
};

// A setting that reaches a streaming device at once.
enum class UsbLiveSetting {
    rtlsdrManualGain,  // 0 or 1
    rtlsdrGainTenths,
    rtlsdrAgc,         // 0 or 1
    rtlsdrBiasTee,     // 0 or 1
    r8600RFGain,       // 0…255
    r8600AttenDB,      // 0, 10, 20, 30
    r8600Antenna,      // 0…2
    r8600IPPlus,       // 0 or 1
    r8600HFBPF,        // 0 or 1
    r8600DCRemoval,    // 0 or 1
};

}  // namespace bm
