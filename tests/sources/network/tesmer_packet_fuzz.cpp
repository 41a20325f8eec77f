// libFuzzer target: every packet parser and both receivers' datagram paths on random bytes.
#include "sources/network/tesmer_interleaved_receiver.h"
#include "sources/network/tesmer_packet.h"
#include "sources/network/tesmer_receiver.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size copies so the sanitizer sees any read past the datagram.
    std::vector<uint8_t> buf(data, data + size);
    (void)bm::parseNativePacket(buf.data(), size);
    (void)bm::parseVRTDataPacket(buf.data(), size);
    (void)bm::parseVRTContextPacket(buf.data(), size);
    (void)bm::parseInterleavedPacket(buf.data(), size);
    static bm::TesmerReceiver native(1 << 12), vrt(1 << 12), generic(1 << 12);
    static bm::TesmerInterleavedReceiver interleaved(4, 1 << 12);
    static bool init = [] {
        vrt.expectVRT = true;
        generic.expectVRT = generic.genericVRTMode = true;
        generic.onVRTContext = [](auto, auto, auto) {};
        return true;
    }();
    (void)init;
    native.processDatagram(buf.data(), size, nullptr);
    vrt.processDatagram(buf.data(), size, nullptr);
    static sockaddr_in from = [] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = 4000;
        return a;
    }();
    generic.processDatagram(buf.data(), size, &from);
    interleaved.processDatagram(buf.data(), size, nullptr);
    return 0;
}
