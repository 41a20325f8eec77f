#pragma once
// FX3 controller of the HF direct-sampling receiver: USB constants, the error type of the whole
// HF back-end, the boot-image parser and the firmware download into the boot loader.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sources/usb/usb_transport.h"

namespace bm {

namespace FX3 {
inline constexpr std::uint16_t vid = 0x04B4;
inline constexpr std::uint16_t pidBootloader = 0x00F3;
inline constexpr std::uint16_t pidRunning = 0x00F1;
inline constexpr std::uint8_t STARTFX3 = 0xAA;
inline constexpr std::uint8_t STOPFX3 = 0xAB;
inline constexpr std::uint8_t TESTFX3 = 0xAC;
inline constexpr std::uint8_t GPIOFX3 = 0xAD;
inline constexpr std::uint8_t RESETFX3 = 0xB1;
inline constexpr std::uint8_t VR_LOAD = 0xA0;
inline constexpr std::uint8_t epIn = 0x81;
// The controller has 512 KiB of RAM; a larger file cannot be a boot image for it.
inline constexpr std::uintmax_t maxImageBytes = 512 * 1024 + 64;
}  // namespace FX3

class FX3Error : public std::runtime_error {
public:
    enum class Kind { badFirmwareImage, firmwareLoadFailed, usb, invalidConfiguration, deviceNotFound, permission };

    FX3Error(Kind kind, const std::string& text);
    static FX3Error deviceNotFound() { return FX3Error(Kind::deviceNotFound, {}); }

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

enum class FX3DeviceState { running, bootloader, absent };

struct FX3BootImage {
    struct Section {
        std::uint32_t address = 0;
        std::vector<std::uint8_t> data;  // whole 32-bit words
    };
    std::vector<Section> sections;
    std::uint32_t entryPoint = 0;

    // Throws FX3Error(badFirmwareImage) for anything but a complete, checksummed image.
    static FX3BootImage parse(const std::vector<std::uint8_t>& bytes);
    static FX3BootImage load(const std::filesystem::path& path);
};

FX3DeviceState fx3DeviceState(UsbTransport& usb);

// Vendor requests on an opened device (5 s time-out). Throw FX3Error(usb) on failure.
void fx3VendorOut(UsbDevice& dev, std::uint8_t request, std::uint16_t wValue, std::uint16_t wIndex,
                  const std::vector<std::uint8_t>& payload);
std::uint32_t fx3VendorIn32(UsbDevice& dev, std::uint8_t request);

// Resets a running controller to its boot loader, writes every section, jumps to the entry point
// and waits for the streaming device. Returns the number of sections written. Throws FX3Error;
// ThreadsRefused or UsbUnavailable when the USB bus cannot be reached.
int fx3LoadFirmware(UsbTransport& usb, const std::filesystem::path& image,
                    const std::function<void(const std::string&)>& log);

// Where the program looks for the device firmware the user supplies (none ships with it):
// share/brindlemoor/firmware one level above the executable's folder, so
// build/src/share/brindlemoor/firmware for the program in the build tree.
std::filesystem::path installedFirmwareDirectory();

}  // namespace bm
