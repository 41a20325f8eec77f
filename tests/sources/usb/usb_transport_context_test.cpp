// The program's libusb transport made while libusb could not be initialised, on a fake bus: the
// open of a start says why (the thread reason when libusb could have no thread of its own,
// libusb's own words otherwise), said once in the log however often it is asked; once libusb
// can be initialised, the next open makes the context and the event thread and opens the device.
#include "fake_libusb.h"
#include "platform/thread.h"
#include "sources/usb/usb_transport.h"
#include "support/log_capture.h"

#include <libusb-1.0/libusb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace bm {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kVid = 0x0C26, kPid = 0x0023;

struct Case {
    const char* why;
    std::function<void(bmtest::FakeLibusb&, bool)> limit;  // on, then lifted
    std::string reason;
};

TEST(UsbTransportContext, AnOpenSaysWhyLibusbCouldNotBeInitialisedAndALaterOneOpensTheDevice) {
    const std::vector<Case> cases = {
        {"no thread for libusb's own", [](bmtest::FakeLibusb&, bool on) { refuseThreadsForTesting(on); }, std::string(kNoThreadReason)},
        {"libusb's own error", [](bmtest::FakeLibusb& libusb, bool on) { libusb.failInit(on ? LIBUSB_ERROR_OTHER : 0); },
         "libusb could not be initialised: Other error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        bmtest::FakeLibusb libusb;
        libusb.addDevice(kVid, kPid, "IC-R8600");
        bmtest::LogCapture log;

        c.limit(libusb, true);
        std::shared_ptr<UsbTransport> transport = makeLibusbTransport();
        const bool seen = transport->present(kVid, kPid);
        std::vector<std::string> said;
        for (int i = 0; i < 2; ++i) {
            try {
                UsbStatus status{};
                transport->open(kVid, kPid, status);
                said.emplace_back("went on without saying why");
            } catch (const std::runtime_error& e) {
                said.emplace_back(e.what());
            }
        }
        c.limit(libusb, false);
        EXPECT_FALSE(seen) << "a bus without a context holds nothing";
        EXPECT_EQ(said, std::vector<std::string>(2, c.reason));
        EXPECT_EQ(libusb.contextsMade(), 0);
        EXPECT_EQ(log.count("USB: ⚠️ libusb could not be initialised: "), 1) << log.all();

        // libusb can be initialised now: the next open makes the context and finds the device.
        UsbStatus status{};
        std::unique_ptr<UsbDevice> device = transport->open(kVid, kPid, status);
        ASSERT_NE(device, nullptr) << describe(status);
        EXPECT_EQ(status, UsbStatus::ok);
        EXPECT_EQ(device->productName(), "IC-R8600");
        EXPECT_EQ(libusb.contextsMade(), 1);
        EXPECT_TRUE(transport->present(kVid, kPid));
        EXPECT_TRUE(log.contains("USB: libusb initialised"));

        // Its event thread runs: a queued read completes there once cancelled.
        std::vector<std::uint8_t> buffer(512);
        std::promise<UsbStatus> ended;
        ASSERT_EQ(device->submitBulkIn(0x86, buffer.data(), buffer.size(), 0ms,
                                       [&](UsbStatus s, std::size_t) { ended.set_value(s); }),
                  UsbStatus::ok);
        device->cancelBulkIn(0);
        std::future<UsbStatus> read = ended.get_future();
        ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "no event thread completed the read";
        EXPECT_EQ(read.get(), UsbStatus::cancelled);
        device.reset();
        EXPECT_EQ(libusb.openDevices(), 0);
    }
}

}  // namespace
}  // namespace bm
