#pragma once
// Whether memory would reach a core file: the kernel's flags of the mapping that holds an
// address, as /proc/self/smaps lists them ("dd": left out of core dumps).

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace bmtest {

// The VmFlags line of the mapping holding `p` (" rd wr mr mw me dd ac"), empty when none holds it.
inline std::string vmFlagsOf(const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
            inside = at >= lo && at < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
    }
    return {};
}

inline bool excludedFromCoreDumps(const void* p) { return vmFlagsOf(p).find(" dd ") != std::string::npos; }

}  // namespace bmtest
