#include "files/double_description.h"

#include <fmt/format.h>

namespace bm {

std::string describeDouble(double value) {
    std::string s = fmt::format("{}", value);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n": inf and nan stay as they are
    return s;
}

}  // namespace bm
