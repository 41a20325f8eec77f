#pragma once
// Message framing, item codes and the challenge transform of the remote-receiver protocol,
// shared by the client and the server simulator.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bm::hlwq {

// Server demodulator codes.
inline constexpr std::uint8_t HLWQ_DEMOD_LSB = 0;
inline constexpr std::uint8_t HLWQ_DEMOD_USB = 1;
inline constexpr std::uint8_t HLWQ_DEMOD_DSB = 2;
inline constexpr std::uint8_t HLWQ_DEMOD_CWL = 3;
inline constexpr std::uint8_t HLWQ_DEMOD_CWU = 4;
inline constexpr std::uint8_t HLWQ_DEMOD_FM = 5;
inline constexpr std::uint8_t HLWQ_DEMOD_AM = 6;
inline constexpr std::uint8_t HLWQ_DEMOD_SAM = 7;
inline constexpr std::uint8_t HLWQ_DEMOD_WFM = 8;

enum MessageType : int {
    typeSetItem = 0,
    typeRequestItem = 1,
    typeRequestRange = 2,
    typeAudio = 4,
    typeSpectrum = 5,
};

enum Item : std::uint16_t {
    itemReceiverName = 0x0001,
    itemSerialNumber = 0x0002,
    itemServerName = 0x0008,
    itemClientName = 0x000D,
    itemChallenge = 0x000E,
    itemReceiverState = 0x0018,
    itemRxPassword = 0x001A,
    itemTxPassword = 0x011A,
    itemFrequency = 0x0020,
    itemDemodMode = 0x0028,
    itemRFGain = 0x0038,
    itemAFGain = 0x0048,
    itemAGC = 0x0050,
    itemDemodFilter = 0x0058,
    itemSquelch = 0x0080,
    itemAudioCompression = 0x0084,
    itemAudioCompression2 = 0x0184,
    itemKeepalive = 0x0090,
    itemSpectrumSettings = 0x0400,
    itemSpanRange = 0x0404,
    itemSpectrumCompression = 0x0408,
};

inline constexpr std::size_t kMaxMessageLength = 8194;  // header length 0
inline constexpr std::size_t kMaxBodyLength = kMaxMessageLength - 2;
inline constexpr std::uint8_t kRun = 0x02;
inline constexpr std::uint8_t kStop = 0x01;

// Total message length (header included) and type from the two header bytes; 0 means 8194.
struct Header {
    std::size_t length;
    int type;
};
inline Header parseHeader(std::uint8_t b0, std::uint8_t b1) {
    std::size_t length = b0 | (static_cast<std::size_t>(b1 & 0x1F) << 8);
    if (length == 0) length = kMaxMessageLength;
    return {length, b1 >> 5};
}

// Header + body. A body that the 13-bit length cannot express (8190 … 8191, or above 8192) is
// refused with an empty result.
std::vector<std::uint8_t> message(int type, std::span<const std::uint8_t> body);
// Header, item code, parameters.
std::vector<std::uint8_t> control(int type, std::uint16_t item, std::span<const std::uint8_t> params = {});

// Little-endian writers for parameter lists.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v);
void put32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put40(std::vector<std::uint8_t>& out, std::uint64_t v);
std::uint16_t get16(const std::uint8_t* p);
std::uint32_t get32(const std::uint8_t* p);
std::uint64_t get40(const std::uint8_t* p);

// The server's answer to a challenge seed; both ends compute it.
std::uint32_t challengeAnswer(std::uint32_t seed);

}  // namespace bm::hlwq
