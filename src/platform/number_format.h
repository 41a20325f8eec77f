#pragma once
// Numbers as the program prints and reads them, independent of the process locale: "%.Nf"-style
// fixed formats, the shortest round-trip "description" form, and strict parsing of text that a
// user or a peer typed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

// Like printf("%.*f", decimals, value) in the "C" locale, except that negative zero is never
// printed: formatFixed(2.345, 1) → "2.3", formatFixed(-0.0, 2) and formatFixed(-0.004, 2) →
// "0.00", formatFixed(-0.4, 0) → "0"; NaN → "nan", infinity → "inf" / "-inf". decimals: 0 … 30.
// Every fixed-point number the program shows goes through these two.
std::string formatFixed(double value, int decimals);
// Like printf("%+.*f"): "+2.3", "-2.3", and "+0.0" for anything that rounds to zero.
std::string formatSignedFixed(double value, int decimals);

// The shortest text that reads back as the same value, written as the language's `description`:
//  - integral values keep ".0": 48000.0 → "48000.0", 2^53 → "9007199254740992.0";
//  - exponent form (two exponent digits at least) when the value is below 1e-4 or above 2^53
//    (2^24 for a float): 1e-05 → "1e-05", 1e16 → "1e+16", 1.5e300 → "1.5e+300";
//  - otherwise plain decimals: 0.1 → "0.1", 0.0001 → "0.0001";
//  - "0.0" (for -0.0 as well: negative zero is never printed), "inf", "-inf", "nan", "-nan".
// A float uses its own shortest digits: 0.985f → "0.985".
std::string formatDescription(double value);
std::string formatDescription(float value);

// Strict parsers: the whole text must be one number ("12", "-3.5", "+7", ".5", "1e-3"), with no
// spaces, no hexadecimal, no "inf"/"nan"; the result must be finite (out of the type's range is
// refused, as is an underflow to zero from a non-zero text) and within [min, max] when given.
std::optional<double> parseDouble(std::string_view text);
std::optional<double> parseDouble(std::string_view text, double min, double max);
std::optional<float> parseFloat(std::string_view text);
std::optional<float> parseFloat(std::string_view text, float min, float max);
// Decimal integers only ("42", "-7", "+3"); "4.0" and "1e3" are refused.
std::optional<std::int64_t> parseInt(std::string_view text);
std::optional<std::int64_t> parseInt(std::string_view text, std::int64_t min, std::int64_t max);

}  // namespace bm
