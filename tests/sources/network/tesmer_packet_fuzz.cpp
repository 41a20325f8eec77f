// libFuzzer target: every packet parser and both receivers' datagram paths on random bytes.
// The parsers take the whole input; the receivers take all but the last byte as the datagram,
// and the last byte steers how it arrived: bit 0 with a sender address, bit 1 from a second
// sender, bit 2 cut short by the read (the datagram's real size larger than what arrived).
#include "sources/network/tesmer_interleaved_receiver.h"
#include "sources/network/tesmer_packet.h"
#include "sources/network/tesmer_receiver.h"

#include "platform/log.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

sockaddr_in sender(std::uint8_t last) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = last == 1 ? 0x0100007F : 0x0200007F;
    a.sin_port = 4000;
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        bm::setLogSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    // Exact-size copies so the sanitizer sees any read past the datagram.
    std::vector<uint8_t> buf(data, data + size);
    (void)bm::parseNativePacket(buf.data(), size);
    (void)bm::parseVRTDataPacket(buf.data(), size);
    (void)bm::parseVRTContextPacket(buf.data(), size);
    (void)bm::parseInterleavedPacket(buf.data(), size);
    if (size == 0) return 0;

    static bm::TesmerReceiver native(1 << 12), vrt(1 << 12), generic(1 << 12);
    static bm::TesmerInterleavedReceiver interleaved(4, 1 << 12);
    static bool init = [] {
        vrt.expectVRT = true;
        generic.expectVRT = generic.genericVRTMode = true;
        generic.onVRTContext = [](auto, auto, auto) {};
        return true;
    }();
    (void)init;
    static const sockaddr_in first = sender(1), second = sender(2);
    const std::uint8_t how = data[size - 1];
    const std::size_t n = size - 1;
    const std::vector<uint8_t> datagram(data, data + n);
    const sockaddr_in* from = (how & 1) ? ((how & 2) ? &second : &first) : nullptr;
    const std::size_t real = (how & 4) ? n + 1 + (how >> 3) * 997u : 0;
    native.processDatagram(datagram.data(), n, from, real);
    vrt.processDatagram(datagram.data(), n, from, real);
    generic.processDatagram(datagram.data(), n, from, real);
    interleaved.processDatagram(datagram.data(), n, from, real);
    return 0;
}
