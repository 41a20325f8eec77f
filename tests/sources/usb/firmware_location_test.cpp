// A USB receiver without its maker's firmware says where the program looks for it, as it looks:
// share/brindlemoor/firmware one level above the executable's own folder.
#include "sources/usb/fx3_boot.h"
#include "sources/usb/krelby_connection.h"
#include "sources/usb/r8600_connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_usb_transport.h"
#include "support/log_capture.h"

namespace bm {
namespace {

namespace fs = std::filesystem;

TEST(FirmwareLocation, AMissingImageNamesTheFolderTheProgramLooksIn) {
    // Two steps up from the executable: /x/bin/test gives /x/share/brindlemoor/firmware. The link
    // is read from Linux's /proc, so the result does not depend on the working directory.
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "share/brindlemoor/firmware";
    // Stops the test here, since an image found in that folder would let the connections get past
    // the error under test.
    ASSERT_FALSE(fs::exists(folder)) << "a firmware folder beside the test program: " << folder;
    bmtest::LogCapture log;
    struct Case {
        const char* device;
        std::function<std::string(std::shared_ptr<bmtest::FakeUsbTransport>)> connect;  // its error
        std::string error;
    };
    // The messages are compared whole, so the folder must appear exactly as computed above, and
    // each receiver must name its own image file.
    const std::vector<Case> cases = {
        {"IC-R8600",
         [](auto usb) {
             // Only the loader's id is on the bus: the receiver is found, but needs an image
             // before it can run.
             usb->setPresent(R8600Usb::pidLoader, true);
             R8600Connection c(usb, 1024);
             EXPECT_FALSE(c.connect());
             return c.lastError();
         },
         "no IC-R8600 firmware found. This program does not include the receiver maker's firmware; put ic-r8600-iq.fw in " +
             folder.string()},
        {"FX3 HF receiver",
         [](auto usb) {
             usb->setPresent(FX3::pidBootloader, true);
             KrelbyConnection k(usb, 2500000, 7e6, {}, 1 << 16);
             EXPECT_FALSE(k.startStreaming());
             return k.lastError();
         },
         "bad firmware image: no FX3 firmware found. This program does not include the receiver maker's firmware; "
         "put ROZI_FX3_rand20.img in " + folder.string()},
    };
    for (const Case& c : cases) {
        // A new bus for each case, so that neither the ids present nor the logged requests carry
        // over.
        auto usb = std::make_shared<bmtest::FakeUsbTransport>();
        EXPECT_EQ(c.connect(usb), c.error) << c.device;
        EXPECT_TRUE(usb->controls().empty()) << c.device << ": nothing is sent without an image";
    }
}

}  // namespace
}  // namespace bm
