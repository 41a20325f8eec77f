// libFuzzer target for the remote receiver's message parser. Byte 0 picks the entry: 0 feeds
// the rest as a TCP stream, anything else dispatches it as one message of type (byte & 7).
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/log.h"
#include "sources/remote/hollowquest_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool quiet = [] {
        bm::setLogSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    static bm::HollowquestClient client;
    static bool configured = [] {
        client.setSpectrumSettings(100000, 2048, 0, -160, 1, 20);
        return true;
    }();
    (void)configured;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] == 0) {
        client.consumeStream(rest);
    } else {
        client.dispatchMessage(data[0] & 7, rest);
    }
    (void)client.getLatestSpectrum();
    return 0;
}
