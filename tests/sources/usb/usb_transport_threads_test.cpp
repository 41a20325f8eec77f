// The program's USB transport when no thread can be made for its events: no device can be opened
// then, and the open says why (the thread reason) rather than the program ending or the bus
// staying dead; a later open, once threads are free, makes the thread and keeps it.
#include "platform/thread.h"
#include "sources/usb/usb_transport.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(UsbTransportThreads, WithoutAnEventThreadAnOpenSaysWhyAndALaterOneMakesIt) {
    bmtest::LogCapture log;
    refuseThreadsForTesting(true);
    std::shared_ptr<UsbTransport> transport;
    try {
        transport = defaultUsbTransport();
    } catch (const std::exception& e) {
        refuseThreadsForTesting(false);
        FAIL() << "the transport threw: " << e.what();
    }
    ASSERT_NE(transport, nullptr);
    EXPECT_FALSE(transport->present(0x0C26, 0x001E));
    UsbStatus status{};
    EXPECT_THROW(transport->open(0x0C26, 0x001E, status), ThreadsRefused);
    refuseThreadsForTesting(false);
    EXPECT_EQ(log.count("USB: ⚠️ no thread could be made for USB events"), 1);

    // Threads free again: the open makes the event thread (no such device here) and keeps it.
    EXPECT_EQ(transport->open(0x0C26, 0x001E, status), nullptr);
    EXPECT_EQ(status, UsbStatus::noDevice);
    refuseThreadsForTesting(true);
    EXPECT_NO_THROW(transport->open(0x0C26, 0x001E, status));
    refuseThreadsForTesting(false);
}

}  // namespace
}  // namespace bm
