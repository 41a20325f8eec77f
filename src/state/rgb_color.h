#pragma once
// A user-chosen colour: red, green and blue as doubles (nominally 0 … 1, never clamped),
// saved as the array [r, g, b].

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace bm {

struct RGBColor {
    double r = 0;
    double g = 0;
    double b = 0;

    // Exact component equality, no tolerance.
    constexpr bool operator==(const RGBColor&) const = default;

    // GPU constant-block form (nearest floats), opacity 1 or the given one.
    std::array<float, 4> simd() const { return withAlpha(1.0f); }
    std::array<float, 4> withAlpha(float alpha) const {
        return {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), alpha};
    }
    // Display colour for views (sRGB, opacity 1).
    std::array<float, 4> color() const { return simd(); }

    std::vector<double> toArray() const { return {r, g, b}; }
    // None for fewer than three elements; further elements are ignored.
    static std::optional<RGBColor> fromArray(std::span<const double> values) {
        if (values.size() < 3) return std::nullopt;
        return RGBColor{values[0], values[1], values[2]};
    }

    // A colour picked in a view (sRGB red, green, blue, opacity): the opacity is dropped.
    // A pick that is not a real sRGB colour (a non-finite component) gives no value, so the
    // bound property keeps its old value.
    static std::optional<RGBColor> fromPicked(const std::array<float, 4>& rgba);
};

}  // namespace bm
