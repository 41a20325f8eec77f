#pragma once
// What the tuning-knob controller needs from the HID layer: find devices by vendor and product
// number, open one, read input reports without blocking, write output reports, and its product
// and serial strings. The program uses hidapi (hidraw); tests use a fake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bm {

class HidDevice {
public:
    virtual ~HidDevice() = default;
    // One input report into `buffer`: its length, 0 when none is waiting, -1 when the device is gone.
    virtual int readReport(std::uint8_t* buffer, std::size_t size) = 0;
    // An output report; the first byte is the report ID.
    virtual void writeReport(const std::uint8_t* data, std::size_t size) = 0;
    virtual std::string product() = 0;  // empty when the device has none
    virtual std::string serial() = 0;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    // False when the HID layer cannot be used at all; `error` says why.
    virtual bool init(std::string& error) = 0;
    // Paths of the attached devices with these numbers.
    virtual std::vector<std::string> enumerate(std::uint16_t vendor, std::uint16_t product) = 0;
    // Null on failure; `error` says why.
    virtual std::unique_ptr<HidDevice> open(const std::string& path, std::string& error) = 0;
};

std::unique_ptr<HidBackend> makeHidapiBackend();

}  // namespace bm
