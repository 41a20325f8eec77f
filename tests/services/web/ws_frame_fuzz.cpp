// libFuzzer target: the browser's bytes on a WebSocket stream, in the pieces the network may cut
// them into. Whatever comes out must be a frame the rules allow; after an error, nothing.
#include "services/web/web_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    bm::WsFrameReader reader;
    bool inMessage = false;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = at + piece <= size ? piece : size - at;
        reader.feed(data + at, n);
        // Whatever the peer writes, the reader holds a bounded amount.
        if (reader.bufferedBytes() > bm::WsFrameReader::kMaxBufferedBytes) std::abort();
        while (const auto frame = reader.next()) {
            if (reader.error() != 0) std::abort();
            if (frame->payload.size() > bm::WsFrameReader::kMaxClientPayload) std::abort();
            const bool control = frame->opcode & 0x08;
            if (control && (!frame->fin || frame->payload.size() > 125)) std::abort();
            if (frame->opcode == 8 && frame->payload.size() >= 2) {
                const int code = frame->payload[0] << 8 | frame->payload[1];
                if (code < 1000 || code == 1004 || code == 1005 || code == 1006 || (code >= 1015 && code < 3000) || code >= 5000)
                    std::abort();
            }
            if (!control) {
                if ((frame->opcode == 0) != inMessage) std::abort();
                inMessage = !frame->fin;
            }
        }
        const auto error = reader.error();
        if (error != 0 && error != 1002 && error != 1007 && error != 1009) std::abort();
    }
    return 0;
}
