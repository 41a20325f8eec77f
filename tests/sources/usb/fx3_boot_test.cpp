/*
 * Checks the parsing of FX3 boot images and the loading of one into a controller. Images are built
 * word by word with image(), so a case can break one part and leave the rest valid; they go
 * straight to the parser, or through a file written by Bench to fx3LoadFirmware. The loader runs
 * against the fake transport, whose control hook moves the controller between its boot loader and
 * running ids, and the tests then read the logged requests and the messages.
 */
#include "sources/usb/fx3_boot.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_usb_transport.h"
#include "support/program.h"

namespace bm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Sec {
    std::uint32_t address;
    std::vector<std::uint32_t> words;
};

// A boot image; `terminate` false leaves out the zero-length section (entry point).
Bytes image(const std::vector<Sec>& secs, std::uint32_t entry, bool terminate = true,
            std::optional<std::uint32_t> checksum = std::nullopt) {
    Bytes b{'C', 'Y', 0x1C, 0xB0};
    // Covers the data words alone, not lengths, addresses or the entry point, and wraps modulo
    // 2^32.
    std::uint32_t sum = 0;
    for (const auto& s : secs) {
        // The length is counted in 32-bit words, not bytes.
        put32(b, static_cast<std::uint32_t>(s.words.size()));
        put32(b, s.address);
        for (auto w : s.words) {
            put32(b, w);
            sum += w;
        }
    }
    if (terminate) {
        put32(b, 0);
        put32(b, entry);
    }
    // A given checksum replaces the computed one, which is how a case stores a wrong value.
    put32(b, checksum.value_or(sum));
    return b;
}

struct BadCase {
    const char* name;
    Bytes bytes;
    const char* message;
};

TEST(FX3BootImage, RefusesBadImages) {
    Bytes overrun = image({{0x100, {1, 2}}}, 0x100);
    overrun[4] = 3;  // claims 3 words, file holds 2 + trailer… make it run one byte past the end
    Bytes shortOverrun{'C', 'Y', 0, 0};
    // Claims one word, 4 bytes, while only 3 follow.
    put32(shortOverrun, 1);
    put32(shortOverrun, 0x100);
    shortOverrun.insert(shortOverrun.end(), {1, 2, 3});
    // Each image fails at a different point. Without the terminator, just the 4 checksum bytes
    // remain where a section header takes 8; in the checksum case the words 1 and 2 add up to 3
    // but 4 is stored.
    const std::vector<BadCase> cases = {
        {"tiny", {'C', 'Y', 0}, "bad firmware image: missing 'CY' signature"},
        {"signature", [] { auto b = image({}, 0); b[1] = 'X'; return b; }(), "bad firmware image: missing 'CY' signature"},
        {"overrun", shortOverrun, "bad firmware image: section overrun"},
        {"no terminator", image({{0x100, {1, 2}}}, 0, false),
         "bad firmware image: missing terminating section (no entry point)"},
        {"checksum", image({{0x100, {1, 2}}}, 0x100, true, 4),
         "bad firmware image: checksum mismatch (computed 00000003, stored 00000004)"},
        {"no checksum", [] { auto b = image({{0x100, {1}}}, 0x100); b.resize(b.size() - 4); return b; }(),
         "bad firmware image: missing checksum"},
    };
    for (const auto& c : cases) {
        try {
            FX3BootImage::parse(c.bytes);
            // Does not end the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << " accepted";
        } catch (const FX3Error& e) {
            EXPECT_EQ(e.kind(), FX3Error::Kind::badFirmwareImage) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(FX3BootImage, ParsesSectionsEntryAndWrappingChecksum) {
    // The sum passes 32 bits: 0xFFFFFFFF + 2 wraps to 1, and the 7 of the second section makes it
    // 8. A parser summing in a wider type would refuse this image.
    const auto img = FX3BootImage::parse(image({{0x40000000, {0xFFFFFFFF, 2}}, {0x10, {7}}}, 0x40001234));
    ASSERT_EQ(img.sections.size(), 2u);
    EXPECT_EQ(img.sections[0].address, 0x40000000u);
    EXPECT_EQ(img.sections[0].data.size(), 8u);
    EXPECT_EQ(img.entryPoint, 0x40001234u);

    const auto empty = FX3BootImage::parse(image({}, 0x1234));  // first section length 0
    EXPECT_TRUE(empty.sections.empty());
    EXPECT_EQ(empty.entryPoint, 0x1234u);
}

struct Bench {
    std::shared_ptr<bmtest::FakeUsbTransport> usb = std::make_shared<bmtest::FakeUsbTransport>();
    bmtest::TempDir dir;
    std::filesystem::path write(const Bytes& b) {
        // One fixed name: a second write replaces the first image, so load each before writing the
        // next.
        auto p = std::filesystem::path(dir.path()) / "fw.img";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return p;
    }
    // The controller: RESETFX3 drops it into the boot loader, the jump brings it back running.
    void behaveLikeController() {
        // Captures the plain pointer: a shared_ptr stored in the transport's own hook would keep
        // the transport alive for ever.
        usb->onControlOut = [u = usb.get()](const bmtest::ControlRecord& c) {
            if (c.request == FX3::RESETFX3) {
                u->present_[FX3::pidRunning] = false;
                u->present_[FX3::pidBootloader] = true;
            }
            // A VR_LOAD without data is the jump to the entry point; one with data is a memory
            // write and changes nothing on the bus.
            if (c.request == FX3::VR_LOAD && c.data.empty()) {
                u->present_[FX3::pidBootloader] = false;
                u->present_[FX3::pidRunning] = true;
            }
            return UsbStatus::ok;
        };
    }
};

TEST(FX3LoadFirmware, WritesPiecesOf4096AtTheirAddressesThenJumps) {
    Bench b;
    b.behaveLikeController();
    b.usb->setPresent(FX3::pidBootloader, true);
    // 2500 words are 10 000 bytes, which split into 4096 + 4096 + 1808.
    std::vector<std::uint32_t> words(2500, 0x01020304);  // 10 000 bytes
    const auto path = b.write(image({{0x40000000, words}}, 0x40000100));
    std::vector<std::string> lines;
    EXPECT_EQ(fx3LoadFirmware(*b.usb, path, [&](const std::string& s) { lines.push_back(s); }), 1);
    const auto loads = b.usb->controlsWith(FX3::VR_LOAD);
    ASSERT_EQ(loads.size(), 4u);
    const std::size_t sizes[] = {4096, 4096, 1808, 0};
    // The low half of each address travels in value and the high half in index: the second piece
    // goes to 0x40001000, so 0x1000 and 0x4000. The last entry is the jump to 0x40000100.
    const std::uint16_t values[] = {0x0000, 0x1000, 0x2000, 0x0100};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(loads[i].data.size(), sizes[i]);
        EXPECT_EQ(loads[i].value, values[i]);
        EXPECT_EQ(loads[i].index, 0x4000);
    }
    EXPECT_EQ(lines.front(), "downloading 1 sections to FX3 RAM");
    EXPECT_EQ(lines.back(), "jump to 0x40000100 issued — waiting for re-enumeration");
}

TEST(FX3LoadFirmware, RunningControllerIsResetFirst) {
    Bench b;
    b.behaveLikeController();
    b.usb->setPresent(FX3::pidRunning, true);
    const auto path = b.write(image({{0x100, {1}}}, 0x100));
    std::vector<std::string> lines;
    fx3LoadFirmware(*b.usb, path, [&](const std::string& s) { lines.push_back(s); });
    EXPECT_EQ(lines.front(), "device running — sending RESETFX3 to re-enter bootloader");
    const auto controls = b.usb->controls();
    // front() on an empty vector is undefined, so the test must stop here if nothing was sent.
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.front().request, FX3::RESETFX3);
}

TEST(FX3LoadFirmware, BadImageSendsNothingAndFailuresAreNamed) {
    Bench b;
    b.usb->setPresent(FX3::pidBootloader, true);
    // The file is parsed before the device is touched, which the empty log below confirms. The
    // null callback means no progress lines are wanted.
    EXPECT_THROW(fx3LoadFirmware(*b.usb, b.write(image({{0x100, {1}}}, 0, false)), nullptr), FX3Error);
    EXPECT_TRUE(b.usb->controls().empty());

    // Permission to open the boot loader: said as such, not as a missing device.
    b.usb->openStatus[FX3::pidBootloader] = UsbStatus::permission;
    try {
        fx3LoadFirmware(*b.usb, b.write(image({{0x100, {1}}}, 0x100)), nullptr);
        ADD_FAILURE();
    } catch (const FX3Error& e) {
        EXPECT_EQ(e.kind(), FX3Error::Kind::permission);
        EXPECT_NE(std::string(e.what()).find("permission denied"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("udev"), std::string::npos);
    }

    // A failed RAM write names its address; no re-enumeration is a load failure.
    b.usb->openStatus.clear();
    // The forced open failure had to be cleared first, or the load would end there and never reach
    // this stalled write.
    b.usb->onControlOut = [](const bmtest::ControlRecord&) { return UsbStatus::stall; };
    try {
        fx3LoadFirmware(*b.usb, b.write(image({{0x2000, {1}}}, 0x100)), nullptr);
        ADD_FAILURE();
    } catch (const FX3Error& e) {
        EXPECT_STREQ(e.what(), "firmware load failed: write failed at 0x00002000: endpoint stalled");
    }
    // With no hook each request succeeds but nothing changes the ids, so write and jump go through
    // and the running device never appears.
    b.usb->onControlOut = nullptr;
    try {
        fx3LoadFirmware(*b.usb, b.write(image({{0x2000, {1}}}, 0x100)), nullptr);
        ADD_FAILURE();
    } catch (const FX3Error& e) {
        EXPECT_STREQ(e.what(), "firmware load failed: streaming device did not re-enumerate after jump");
    }
    // Now neither id is on the bus, and a valid image still ends in an FX3Error.
    b.usb->setPresent(FX3::pidBootloader, false);
    EXPECT_THROW(fx3LoadFirmware(*b.usb, b.write(image({{0x2000, {1}}}, 0x100)), nullptr), FX3Error);
}

}  // namespace
}  // namespace bm
