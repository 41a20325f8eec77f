#pragma once
// Keys that all share one std::hash<std::string_view> value (libstdc++'s unseeded 64-bit Murmur
// hash), as a hostile settings file would hold: printable ASCII without '"' or '\', so each
// goes into JSON as it is. Every key is `segments` pairs of 8-byte blocks; within a segment each
// choice of pair leads the hash to the same state, so any combination of choices collides.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bmtest {

namespace colliding_detail {

constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t inverse(std::uint64_t a) {
    std::uint64_t x = a;  // Newton's iteration for the inverse of an odd number modulo 2^64
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);

constexpr std::uint64_t shiftMix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t mixBlock(std::uint64_t k) { return shiftMix(k * kMul) * kMul; }
constexpr std::uint64_t unmixBlock(std::uint64_t d) { return shiftMix(d * kMulInverse) * kMulInverse; }

inline bool plainText(std::uint64_t block) {
    for (int i = 0; i < 8; ++i) {
        const auto c = static_cast<unsigned char>(block >> (8 * i));
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

inline std::string bytesOf(std::uint64_t block) {  // little-endian, as the hash loads it
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(block >> (8 * i));
    return s;
}

}  // namespace colliding_detail

// `count` distinct keys with one std::hash value; the same keys on every call.
inline std::vector<std::string> collidingKeys(std::size_t count, int segments = 4) {
    using namespace colliding_detail;
    std::size_t choices = 1;
    while (true) {
        std::size_t total = 1;
        for (int s = 0; s < segments && total < count; ++s) total *= choices;
        if (total >= count) break;
        ++choices;
    }
    std::uint64_t rng = 0x9e3779b97f4a7c15;
    const auto next = [&rng] {  // splitmix64
        std::uint64_t z = (rng += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    };
    std::vector<std::vector<std::string>> pieces(static_cast<std::size_t>(segments));
    std::uint64_t state = kSeed ^ (static_cast<std::uint64_t>(16 * segments) * kMul);
    for (auto& piece : pieces) {
        const std::uint64_t target = next();
        while (piece.size() < choices) {
            std::uint64_t first = 0;
            for (int i = 0; i < 8; ++i) first |= std::uint64_t{0x20 + next() % 0x5f} << (8 * i);
            if (!plainText(first)) continue;
            const std::uint64_t afterFirst = (state ^ mixBlock(first)) * kMul;
            const std::uint64_t second = unmixBlock(afterFirst ^ (target * kMulInverse));
            if (plainText(second)) piece.push_back(bytesOf(first) + bytesOf(second));
        }
        state = target;
    }
    std::vector<std::string> keys;
    keys.reserve(count);
    std::vector<std::size_t> pick(static_cast<std::size_t>(segments), 0);
    while (keys.size() < count) {
        std::string key;
        for (std::size_t s = 0; s < pieces.size(); ++s) key += pieces[s][pick[s]];
        keys.push_back(std::move(key));
        for (std::size_t s = 0; s < pick.size() && ++pick[s] == choices; ++s) pick[s] = 0;
    }
    return keys;
}

}  // namespace bmtest
