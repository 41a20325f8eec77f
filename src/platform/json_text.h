#pragma once
// JSON text from outside (a file, a request body, a datagram) parsed as one whole document.

#include <nlohmann/json.hpp>

#include <string_view>

namespace bm {

// The parser takes a NUL byte for the end of its input and would accept a document followed by
// anything after a NUL. JSON text holds no NUL, so such text is refused (discarded), as other
// text after the document is.
inline nlohmann::json parseJSONText(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace bm
