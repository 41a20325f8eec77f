#pragma once
// Float samples as SDL's disk audio driver and the sound-server recorders write them (native
// byte order, no header).

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bmtest {

inline std::vector<float> readFloats(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace bmtest
