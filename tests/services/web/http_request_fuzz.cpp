// libFuzzer target: a request as the accept thread collects it, in the pieces the network may cut
// it into, then what the routes read from it. The first byte chooses the piece size.
#include "services/web/web_protocol.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    bm::HttpRequestReader reader;
    auto state = bm::HttpRequestReader::State::incomplete;
    for (std::size_t at = 0; at < text.size() && state == bm::HttpRequestReader::State::incomplete; at += piece)
        state = reader.feed(text.substr(at, piece));
    if (state == bm::HttpRequestReader::State::failed) {
        const std::string& status = reader.failure();
        if (!status.empty() && status[0] != '4') std::abort();
        return 0;
    }
    if (state != bm::HttpRequestReader::State::complete) return 0;
    const bm::HttpRequest& request = reader.request();
    if (request.body.size() > bm::HttpRequestReader::kMaxBodyBytes) std::abort();
    // Which of two Hosts or two lengths counts is never guessed.
    for (const std::string& name : request.repeatedHeaders)
        if (name == "host" || name == "content-length") std::abort();
    (void)bm::hostNamesThisServer(request.header("host"), 8080, {"shack-pc", "[fe80::1]"});
    (void)bm::originMatchesHost(request);
    (void)bm::isJSONContentType(request.header("content-type"));
    (void)bm::integerParameter(request, "width", 0);
    if (bm::isJSONObject(request.body)) {
        if (const auto f = bm::parseJSONDouble(request.body, "frequency"); f && !std::isfinite(*f)) std::abort();
        if (const auto mode = bm::parseJSONString(request.body, "mode"); mode && mode->empty()) std::abort();
        (void)bm::parseJSONString(request.body, "action");
    }
    (void)reader.takeLeftover();
    return 0;
}
