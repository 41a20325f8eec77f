#pragma once
// Wire form of the network receivers' TCP control messages (ASCP): item codes, message builders,
// reply parsers, native UDP packet formats, rate tables and the streaming packet modes.
// Everything here is stateless and safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

using Bytes = std::vector<std::uint8_t>;

// Control item codes.
enum class ASCPCI : std::uint16_t {
    deviceName = 0x0001,
    serialNumber = 0x0002,
    productID = 0x0009,
    receiverState = 0x0018,
    frequency = 0x0020,
    frequency64 = 0x0021,
    rfGain = 0x0038,
    sampleRate = 0x00B8,
    packetSize = 0x00C4,
    dataFormat = 0x00C6,
};

// The item for a code, or nothing when the code is not one of ours.
std::optional<ASCPCI> asciFromCode(std::uint16_t code);

// One native UDP data-packet format.
struct ASCPPacketFormat {
    int bits = 0;              // sample width, 16 or 24
    int samplesPerPacket = 0;  // complex samples
    int totalBytes = 0;        // datagram length including the 4-byte packet header
    std::string name;
};

// Streaming packet mode of the 1/4-channel family; the raw text is what settings persist.
enum class TesmerPacketMode { sv256, sv2048, vrt360, vrt2048 };

// Every mode in the order the source panel cycles through them.
inline constexpr std::array<TesmerPacketMode, 4> tesmerPacketModeAllCases = {
    TesmerPacketMode::sv256, TesmerPacketMode::sv2048, TesmerPacketMode::vrt360,
    TesmerPacketMode::vrt2048};
std::string_view rawValue(TesmerPacketMode mode);
inline std::string_view displayName(TesmerPacketMode mode) { return rawValue(mode); }
bool isVRT(TesmerPacketMode mode);
std::uint8_t packetSizeCode(TesmerPacketMode mode);
// Exact match of "SV256", "SV2048", "VRT360" or "VRT2048"; anything else gives nothing.
std::optional<TesmerPacketMode> tesmerPacketModeFromRaw(std::string_view text);

namespace ASCPProtocol {

// Message types of the header's top three bits.
inline constexpr std::uint8_t msgTypeSet = 0;
inline constexpr std::uint8_t msgTypeRequest = 1;
// The header's 13-bit length field.
inline constexpr std::size_t maxMessageLength = 0x1FFF;

// Sample-rate tables in Hz, in the order the rate index of the settings refers to.
inline constexpr std::array<double, 13> sampleRates = {250e6, 125e6, 62.5e6, 31.25e6, 15.625e6,
                                                       12.5e6, 10e6, 5e6, 2e6, 1e6,
                                                       500e3, 200e3, 100e3};
inline constexpr std::array<double, 11> tesmer4CHSampleRates = {
    62.5e6, 31.25e6, 15.625e6, 12.5e6, 10e6, 5e6, 2e6, 1e6, 500e3, 200e3, 100e3};
inline constexpr std::array<double, 11> tesmerInterleavedSampleRates = tesmer4CHSampleRates;
inline constexpr std::array<double, 7> pavlixSampleRates = {2e6, 1.25e6, 1e6, 606060,
                                                            250e3, 125e3, 62.5e3};
inline constexpr std::array<double, 9> pavlix2CHSampleRates = {
    1e6, 625e3, 500e3, 303030, 125e3, 62.5e3, 32e3, 25e3, 12.5e3};
inline constexpr std::array<double, 7> wenhartSampleRates = {1807058, 1228800, 614400, 245760,
                                                             122880, 64000, 48000};
inline constexpr std::array<double, 8> trummockSampleRates = {
    2048000, 1807058, 1228800, 614400, 245760, 122880, 64000, 48000};

// RF gain steps in dB that buildSetGain snaps to.
inline constexpr std::array<int, 4> validGains = {0, -10, -20, -30};

// Header word + little-endian item code + parameters. Parameter blocks that would not fit the
// 13-bit length are cut so the header never lies (no caller builds one).
Bytes buildMessage(ASCPCI ci, std::span<const std::uint8_t> params = {},
                   std::uint8_t msgType = msgTypeSet);
// The same for a raw item code (items this table does not name, e.g. channel mode 0x0019).
Bytes buildMessage(std::uint16_t ci, std::span<const std::uint8_t> params,
                   std::uint8_t msgType);
Bytes buildQuery(ASCPCI ci);

Bytes buildSetFrequency(std::uint64_t hz);  // low 40 bits are sent
Bytes buildSetFrequency64(std::uint64_t phaseIncrement, std::uint8_t channel = 0);
Bytes buildSetSampleRate(std::uint32_t hz);
Bytes buildSetGain(int db);  // snapped to validGains
Bytes buildSetPacketSize(std::uint8_t mode);
Bytes buildSetDataFormat(bool vrt);
Bytes buildStartStreaming();
Bytes buildStopStreaming();

// The validGains entry nearest to db; a tie keeps the earlier (higher) step.
int snapGain(int db);

// Hz <-> phase increment of an NCO clocked at 500 MHz. Out of range (negative, >= 500 MHz,
// not finite) gives 0.
std::uint64_t frequencyToPhaseIncrement(double hz);
double phaseIncrementToFrequency(std::uint64_t inc);

// Reply parsers take the parameter bytes after the header and item code. They never fail.
std::uint64_t parseFrequencyResponse(std::span<const std::uint8_t> bytes);
std::uint32_t parseSampleRateResponse(std::span<const std::uint8_t> bytes);
std::string parseStringResponse(std::span<const std::uint8_t> bytes);

// Native data-packet formats by the packet's first 16-bit little-endian word.
const std::map<std::uint16_t, ASCPPacketFormat>& packetFormats();
// The format for a packet's first two bytes; the pointer form is for the receive path.
const ASCPPacketFormat* lookupFormatPtr(std::uint8_t byte0, std::uint8_t byte1);
std::optional<ASCPPacketFormat> lookupFormat(std::uint8_t byte0, std::uint8_t byte1);

// "125 MS/s", "2.500 MS/s", "48.0 kS/s", "999 S/s"; "--" for a rate that is not finite or out of range.
std::string formatSampleRate(double rate);

}  // namespace ASCPProtocol
}  // namespace bm
