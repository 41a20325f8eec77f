// The program's USB transport when no thread can be made for its events: no USB, said once,
// rather than the end of the program.
#include "platform/thread.h"
#include "sources/usb/usb_transport.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(UsbTransportThreads, WithoutAnEventThreadNoDeviceIsFoundAndTheProgramRunsOn) {
    bmtest::LogCapture log;
    refuseThreadsForTesting(true);
    std::shared_ptr<UsbTransport> transport;
    try {
        transport = defaultUsbTransport();
    } catch (const std::exception& e) {
        refuseThreadsForTesting(false);
        FAIL() << "the transport threw: " << e.what();
    }
    refuseThreadsForTesting(false);
    ASSERT_NE(transport, nullptr);
    EXPECT_FALSE(transport->present(0x0C26, 0x001E));
    UsbStatus status{};
    EXPECT_EQ(transport->open(0x0C26, 0x001E, status), nullptr);
    EXPECT_EQ(log.count("USB: ⚠️ no thread could be made for USB events"), 1);
}

}  // namespace
}  // namespace bm
