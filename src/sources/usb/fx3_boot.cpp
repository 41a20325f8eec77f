/*
 * Parses a boot image for the FX3 USB controller and writes it into the controller's RAM through
 * vendor control requests. The image is read, checked and split into sections before the bus is
 * touched, so a bad file leaves a running device as it was. The download then resets a running
 * device to its boot loader, writes the sections in pieces, jumps to the entry point and polls
 * until the running product ID shows up.
 */
#include "sources/usb/fx3_boot.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>
#include <unistd.h>

namespace bm {

namespace {

// permission shares its prefix with usb, so only kind() tells those two apart. deviceNotFound
// leaves the switch for a fixed sentence that ignores text.
std::string describeKind(FX3Error::Kind kind, const std::string& text) {
    switch (kind) {
    case FX3Error::Kind::badFirmwareImage: return "bad firmware image: " + text;
    case FX3Error::Kind::firmwareLoadFailed: return "firmware load failed: " + text;
    case FX3Error::Kind::usb: return "USB error: " + text;
    case FX3Error::Kind::invalidConfiguration: return "invalid configuration: " + text;
    case FX3Error::Kind::permission: return "USB error: " + text;
    case FX3Error::Kind::deviceNotFound: break;
    }
    return "FX3 not found (neither bootloader 04B4:00F3 nor running 04B4:00F1)";
}

// Assembles a little-endian word byte by byte, so neither host byte order nor alignment matters:
// 01 02 00 00 gives 0x201. There is no bounds check; the caller must know that b reaches p + 3.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t p) {
    return static_cast<std::uint32_t>(b[p]) | static_cast<std::uint32_t>(b[p + 1]) << 8 |
           static_cast<std::uint32_t>(b[p + 2]) << 16 | static_cast<std::uint32_t>(b[p + 3]) << 24;
}

constexpr auto timeout = std::chrono::milliseconds(5000);
// Both waits in the download poll up to 60 times at 300 ms, about 18 seconds apiece, to cover the
// time the device is off the bus between product IDs.
constexpr auto pollInterval = std::chrono::milliseconds(300);
constexpr int pollTries = 60;

FX3Error openError(UsbStatus status, const std::string& what) {
    if (status == UsbStatus::permission) return FX3Error(FX3Error::Kind::permission, openFailureText(status));
    return FX3Error(FX3Error::Kind::firmwareLoadFailed, what + std::string(describe(status)));
}

}  // namespace

FX3Error::FX3Error(Kind kind, const std::string& text) : std::runtime_error(describeKind(kind, text)), kind_(kind) {}

// Layout as read here: 'CY', two skipped bytes, then sections of word count, address and data, a
// section with count 0 whose address is the entry point, and a checksum word. Bytes after the
// checksum are ignored. The size tests keep p from passing b.size(), so the unsigned b.size() - p
// cannot wrap.
FX3BootImage FX3BootImage::parse(const std::vector<std::uint8_t>& b) {
    auto bad = [](const std::string& t) { return FX3Error(FX3Error::Kind::badFirmwareImage, t); };
    if (b.size() < 12 || b[0] != 'C' || b[1] != 'Y') throw bad("missing 'CY' signature");
    FX3BootImage image;
    std::size_t p = 4;
    std::uint32_t sum = 0;
    bool terminated = false;
    while (b.size() - p >= 8) {
        const std::uint32_t words = le32(b, p);
        const std::uint32_t address = le32(b, p + 4);
        p += 8;
        if (words == 0) {
            image.entryPoint = address;
            terminated = true;
            break;
        }
        // Widened before multiplying: a count of 0x40000000 is 4 GiB here, where 32 bits would
        // wrap to 0 and pass the overrun test.
        const std::uint64_t bytes = static_cast<std::uint64_t>(words) * 4;
        if (bytes > b.size() - p) throw bad("section overrun");
        Section s;
        s.address = address;
        s.data.assign(b.begin() + static_cast<std::ptrdiff_t>(p), b.begin() + static_cast<std::ptrdiff_t>(p + bytes));
        // Only section data enters the sum, not the counts or addresses, and it wraps modulo 2^32.
        for (std::size_t q = p; q < p + bytes; q += 4) sum += le32(b, q);
        image.sections.push_back(std::move(s));
        p += bytes;
    }
    // Without the terminating section there is no entry point: jumping to address 0 would run
    // whatever happens to be there.
    if (!terminated) throw bad("missing terminating section (no entry point)");
    if (b.size() - p < 4) throw bad("missing checksum");
    const std::uint32_t stored = le32(b, p);
    if (stored != sum) throw bad(fmt::format("checksum mismatch (computed {:08x}, stored {:08x})", sum, stored));
    return image;
}

FX3BootImage FX3BootImage::load(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw FX3Error(FX3Error::Kind::badFirmwareImage, "no firmware image at " + path.string());
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > FX3::maxImageBytes)
        throw FX3Error(FX3Error::Kind::badFirmwareImage, fmt::format("{} is too large ({} bytes)", path.string(), size));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw FX3Error(FX3Error::Kind::badFirmwareImage, "cannot read " + path.string());
    return parse(bytes);
}

// Looks for the running ID first, so with both IDs on the bus the answer is running.
FX3DeviceState fx3DeviceState(UsbTransport& usb) {
    if (usb.present(FX3::vid, FX3::pidRunning)) return FX3DeviceState::running;
    if (usb.present(FX3::vid, FX3::pidBootloader)) return FX3DeviceState::bootloader;
    return FX3DeviceState::absent;
}

void fx3VendorOut(UsbDevice& dev, std::uint8_t request, std::uint16_t wValue, std::uint16_t wIndex,
                  const std::vector<std::uint8_t>& payload) {
    // The length field of a USB control request has 16 bits, so 65535 bytes is the largest payload
    // it can express.
    if (payload.size() >= 65536) throw FX3Error(FX3Error::Kind::usb, "control payload too large");
    const UsbStatus st = dev.controlOut(0x40, request, wValue, wIndex, payload, timeout);
    if (st != UsbStatus::ok) throw FX3Error(FX3Error::Kind::usb, std::string(describe(st)));
}

std::uint32_t fx3VendorIn32(UsbDevice& dev, std::uint8_t request) {
    std::uint8_t b[4] = {0, 0, 0, 0};
    std::size_t got = 0;
    const UsbStatus st = dev.controlIn(0xC0, request, 0, 0, b, timeout, got);
    if (st != UsbStatus::ok) throw FX3Error(FX3Error::Kind::usb, std::string(describe(st)));
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

int fx3LoadFirmware(UsbTransport& usb, const std::filesystem::path& imagePath,
                    const std::function<void(const std::string&)>& log) {
    auto say = [&](const std::string& s) {
        if (log) log(s);
    };
    const FX3BootImage image = FX3BootImage::load(imagePath);
    usb.reachBus();

    if (fx3DeviceState(usb) == FX3DeviceState::running) {
        say("device running — sending RESETFX3 to re-enter bootloader");
        UsbStatus st = UsbStatus::ok;
        auto dev = usb.open(FX3::vid, FX3::pidRunning, st);
        if (!dev) {
            if (st == UsbStatus::noDevice) throw FX3Error::deviceNotFound();
            throw openError(st, "cannot open running device: ");
        }
        const std::uint8_t zero[1] = {0};
        dev->controlOut(0x40, FX3::RESETFX3, 0, 0, zero, timeout);  // it may drop off at once
    }

    std::unique_ptr<UsbDevice> boot;
    // After a reset the boot loader takes time to appear, so absence means waiting. Once it is
    // present, a failed open ends the attempt at once.
    for (int i = 0; i < pollTries && !boot; ++i) {
        if (usb.present(FX3::vid, FX3::pidBootloader)) {
            UsbStatus st = UsbStatus::ok;
            boot = usb.open(FX3::vid, FX3::pidBootloader, st);
            if (!boot) throw openError(st, "cannot open bootloader: ");
        } else {
            usb.sleepFor(pollInterval);
        }
    }
    if (!boot) throw FX3Error::deviceNotFound();

    say(fmt::format("downloading {} sections to FX3 RAM", image.sections.size()));
    for (const auto& s : image.sections) {
        std::size_t pos = 0;
        std::uint32_t address = s.address;
        while (pos < s.data.size()) {
            // Pieces stay within 4096 bytes and the address moves along with them: 10000 bytes go
            // out as 4096, 4096 and 1808.
            const std::size_t piece = std::min<std::size_t>(4096, s.data.size() - pos);
            // The 32-bit target address travels in two halves, wValue low and wIndex high:
            // 0x40012000 goes as 0x2000 and 0x4001.
            const UsbStatus st =
                boot->controlOut(0x40, FX3::VR_LOAD, static_cast<std::uint16_t>(address & 0xFFFF),
                                 static_cast<std::uint16_t>(address >> 16),
                                 std::span<const std::uint8_t>(s.data.data() + pos, piece), timeout);
            if (st != UsbStatus::ok)
                throw FX3Error(FX3Error::Kind::firmwareLoadFailed,
                               fmt::format("write failed at 0x{:08x}: {}", address, describe(st)));
            pos += piece;
            address += static_cast<std::uint32_t>(piece);
        }
    }
    // A VR_LOAD without data is the jump. The loop above cannot send one by accident, since a
    // section of zero words ends the parse instead of being stored.
    boot->controlOut(0x40, FX3::VR_LOAD, static_cast<std::uint16_t>(image.entryPoint & 0xFFFF),
                     static_cast<std::uint16_t>(image.entryPoint >> 16), {}, timeout);  // leaves the bus
    say(fmt::format("jump to 0x{:08x} issued — waiting for re-enumeration", image.entryPoint));
    boot.reset();

    for (int i = 0; i < pollTries; ++i) {
        if (usb.present(FX3::vid, FX3::pidRunning)) return static_cast<int>(image.sections.size());
        usb.sleepFor(pollInterval);
    }
    throw FX3Error(FX3Error::Kind::firmwareLoadFailed, "streaming device did not re-enumerate after jump");
}

// For /opt/x/bin/prog this gives /opt/x/share/brindlemoor/firmware. An unreadable link yields an
// empty path, not an exception.
std::filesystem::path installedFirmwareDirectory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().parent_path() / "share" / "brindlemoor" / "firmware";
}

}  // namespace bm
