#pragma once
// RDS test transmitter: groups 0A (programme service name) and 2A (radio text) with their
// checkwords, differentially encoded, biphase-shaped at 1187.5 bit/s on a suppressed 57 kHz
// subcarrier, inside a wide-FM multiplex (mono tone and 19 kHz pilot).

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace bmtest {

inline std::uint32_t rdsBlock(std::uint16_t info, std::uint16_t offset) {
    std::uint32_t reg = static_cast<std::uint32_t>(info) << 10;
    for (int bit = 25; bit >= 10; --bit)
        if (reg & (1u << bit)) reg ^= 0x5B9u << (bit - 10);
    return (static_cast<std::uint32_t>(info) << 10) | ((reg & 0x3FF) ^ offset);
}

enum : std::uint16_t { kOffA = 0x0FC, kOffB = 0x198, kOffC = 0x168, kOffD = 0x1B4 };

inline void appendGroup(std::vector<int>& bits, std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    const std::uint32_t blocks[4] = {rdsBlock(a, kOffA), rdsBlock(b, kOffB), rdsBlock(c, kOffC), rdsBlock(d, kOffD)};
    for (auto blk : blocks)
        for (int i = 25; i >= 0; --i) bits.push_back(static_cast<int>((blk >> i) & 1));
}

// One cycle: the four 0A name segments, then 2A radio-text segments for `text` (padded to a
// multiple of 4).
inline std::vector<int> rdsCycleBits(std::uint16_t pi, int pty, const std::string& ps, std::string text) {
    std::vector<int> bits;
    const auto ch = [](const std::string& s, std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(i < s.size() ? s[i] : ' ')); };
    for (int g = 0; g < 4; ++g) {
        const auto b = static_cast<std::uint16_t>((0 << 12) | (pty << 5) | g);
        appendGroup(bits, pi, b, 0xE0CD, static_cast<std::uint16_t>((ch(ps, 2 * g) << 8) | ch(ps, 2 * g + 1)));
    }
    while (text.size() % 4) text += ' ';
    for (std::size_t g = 0; g < text.size() / 4 && g < 16; ++g) {
        const auto b = static_cast<std::uint16_t>((2 << 12) | (pty << 5) | static_cast<int>(g));
        appendGroup(bits, pi, b, static_cast<std::uint16_t>((ch(text, 4 * g) << 8) | ch(text, 4 * g + 1)),
                    static_cast<std::uint16_t>((ch(text, 4 * g + 2) << 8) | ch(text, 4 * g + 3)));
    }
    return bits;
}

// The multiplex at `rate` (S/s) for `seconds`, in units of the peak deviation (±1): mono tone
// 0.4 at 1 kHz, pilot 0.09, RDS 0.05.
inline std::vector<float> rdsMultiplex(double rate, double seconds, const std::vector<int>& cycle, double rdsLevel = 0.05) {
    const double twoPi = 2 * std::numbers::pi;
    const auto n = static_cast<std::size_t>(rate * seconds);
    std::vector<float> x(n);
    int prev = 0;
    std::vector<int> diff;
    const std::size_t totalBits = static_cast<std::size_t>(seconds * 1187.5) + 2;
    for (std::size_t i = 0; i < totalBits; ++i) {
        prev ^= cycle[i % cycle.size()];
        diff.push_back(prev);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double bitPos = t * 1187.5;
        const auto bi = static_cast<std::size_t>(bitPos);
        const double frac = bitPos - static_cast<double>(bi);
        const double a = diff[bi] ? 1.0 : -1.0;
        // Biphase symbol with a smooth (sine) shape per half.
        const double sym = a * std::sin(twoPi * frac);
        x[i] = static_cast<float>(0.4 * std::sin(twoPi * 1000 * t) + 0.09 * std::sin(twoPi * 19000 * t) +
                                  rdsLevel * sym * std::sin(twoPi * 57000 * t));
    }
    return x;
}

// FM-modulates a multiplex (±1 = ±deviation) into interleaved I/Q at `rate`.
inline std::vector<float> fmModulate(const std::vector<float>& mpx, double rate, double deviation, double amp = 0.5) {
    std::vector<float> iq(2 * mpx.size());
    double ph = 0;
    for (std::size_t i = 0; i < mpx.size(); ++i) {
        ph += 2 * std::numbers::pi * deviation * mpx[i] / rate;
        if (ph > std::numbers::pi) ph -= 2 * std::numbers::pi;
        iq[2 * i] = static_cast<float>(amp * std::cos(ph));
        iq[2 * i + 1] = static_cast<float>(amp * std::sin(ph));
    }
    return iq;
}

}  // namespace bmtest
