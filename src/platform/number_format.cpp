/*
 * Turns numbers into text and back on top of fmt and from_chars/to_chars. The fixed formats let
 * fmt round, then mend the sign of a result that came out as zero. The descriptions take the
 * shortest digits and lay them out again by their decimal exponent. The parsers share stripPlus
 * and refuse text that from_chars did not use up; the ranged overloads then check the bounds.
 */
#include "platform/number_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace bm {
namespace {

// Splits the scientific text into sign, bare digits and exponent, then places the point anew.
// Above `exponentAbove` the exponent form is used; both callers pass the power of two up to which
// their type holds every integer exactly.
template <typename T>
std::string describe(T value, T exponentAbove) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return "0.0";  // -0.0 too: negative zero is never printed

    // Shortest round-trip digits in scientific form, e.g. "-4.8e+04".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    const std::size_t ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(negative ? 1 : 0, ePos - (negative ? 1 : 0)))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars accepts a minus but no plus, so "e+04" is read from "04" and "e-05" from "-05".
    std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    std::string out = negative ? "-" : "";
    // value = d.ddd × 10^exponent
    if (exponent < -4 || std::fabs(value) > exponentAbove) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out;
    }
    if (exponent < 0) {
        // 2.5e-04 has digits "25" and exponent -4: three zeros follow the point, giving "0.00025".
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    const auto intDigits = static_cast<std::size_t>(exponent) + 1;
    // 4.8e+04 has digits "48" and five integer places, so three zeros fill it up to "48000";
    // 1.2345e+02 is cut after three digits instead, giving "123.45".
    if (digits.size() <= intDigits) {
        out += digits;
        out.append(intDigits - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, intDigits);
        out += '.';
        out += digits.substr(intDigits);
    }
    return out;
}

// Drops one leading '+' before a digit or '.', which from_chars does not take.
bool stripPlus(std::string_view& text) {
    if (text.size() >= 2 && text[0] == '+' && (text[1] == '.' || (text[1] >= '0' && text[1] <= '9'))) {
        text.remove_prefix(1);
        return true;
    }
    // A plus still here is not followed by a digit or a point ("++5", "+-5"): refused, as is empty
    // text.
    return !text.empty() && text[0] != '+';
}

// Looks at the mantissa only: "0e5" is a true zero, while "1e-999" is a number too small to hold.
bool hasNonZeroDigit(std::string_view text) {
    for (char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') return true;
    }
    return false;
}

template <typename T>
std::optional<T> parseFloating(std::string_view text) {
    if (!stripPlus(text)) return std::nullopt;
    T value{};
    const char* end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, value, std::chars_format::general);
    // from_chars reads "inf" and "nan" too, hence the finite check; the end check refuses trailing
    // text such as "1.5x".
    if (res.ec != std::errc{} || res.ptr != end || !std::isfinite(value)) return std::nullopt;
    // Some libraries return 0 without an error for an underflow; a non-zero text is no zero.
    if (value == 0 && hasNonZeroDigit(text)) return std::nullopt;
    return value;
}

}  // namespace

namespace {

// True when a printed "-0", "-0.00" … has only zeros after its sign: the value rounded to zero.
bool roundsToZero(std::string_view printed) {
    if (printed.size() < 2) return false;
    // The search starts past the sign; letters stop it as well, so "-inf" and "-nan" keep their
    // minus.
    return printed.find_first_not_of("0.", 1) == std::string_view::npos;
}

}  // namespace

std::string formatFixed(double value, int decimals) {
    std::string s = fmt::format("{:.{}f}", value, std::clamp(decimals, 0, 30));
    if (s.front() == '-' && roundsToZero(s)) s.erase(0, 1);
    return s;
}

std::string formatSignedFixed(double value, int decimals) {
    std::string s = fmt::format("{:+.{}f}", value, std::clamp(decimals, 0, 30));
    if (s.front() == '-' && roundsToZero(s)) s.front() = '+';
    return s;
}

std::string formatDescription(double value) { return describe(value, 9007199254740992.0); }  // 2^53
std::string formatDescription(float value) { return describe(value, 16777216.0f); }           // 2^24

std::optional<double> parseDouble(std::string_view text) { return parseFloating<double>(text); }

std::optional<double> parseDouble(std::string_view text, double min, double max) {
    const auto v = parseDouble(text);
    if (!v || *v < min || *v > max) return std::nullopt;
    return v;
}

std::optional<float> parseFloat(std::string_view text) { return parseFloating<float>(text); }

std::optional<float> parseFloat(std::string_view text, float min, float max) {
    const auto v = parseFloat(text);
    if (!v || *v < min || *v > max) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
    if (!stripPlus(text)) return std::nullopt;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, value, 10);
    // "4.0" stops at the point and fails the end check; a value beyond 64 bits sets the error
    // code.
    if (res.ec != std::errc{} || res.ptr != end) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseInt(std::string_view text, std::int64_t min, std::int64_t max) {
    const auto v = parseInt(text);
    if (!v || *v < min || *v > max) return std::nullopt;
    return v;
}

}  // namespace bm
