#pragma once
// Doubles in log lines as the system prints them: shortest round-trip form, an integral value
// with ".0" (2000000.0), exponents only for very large or small values (1e+16).

#include <string>

namespace bm {

std::string describeDouble(double value);

}  // namespace bm
