#pragma once
// Text from users, peers and files: trimming and the UTF-8 check, one rule each for the whole
// program.

#include <string_view>

namespace bm {

// The C locale's white space: what `trim` takes off unless told otherwise.
inline constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// `text` without the characters of `chars` at either end (a view into `text`).
inline std::string_view trim(std::string_view text, std::string_view chars = kWhiteSpace) {
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// Well-formed UTF-8 (RFC 3629): no stray continuation bytes, no truncated sequence, no overlong
// form, no surrogate (U+D800 … U+DFFF), nothing above U+10FFFF.
bool validUtf8(std::string_view text);

}  // namespace bm
