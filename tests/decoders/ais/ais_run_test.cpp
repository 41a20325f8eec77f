// A run of AIS with its feed: the feed listens only while the processor runs.

#include "ais_signal.h"
#include "decoders/ais/ais_net_util.h"
#include "decoders/ais/ais_run.h"
#include "decoders/ais/ais_test_util.h"
#include "dsp/iq_ring_buffer.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(AisRun, RefusedProcessorLeavesNothingListening) {
    bmtest::LogCapture log;
    auto ring = std::make_shared<bm::IQRingBuffer>(1 << 16);
    const uint16_t port = bmtest::freePort();
    const auto run = bm::AISRun::start(ring, 95999, {.serverEnabled = true, .serverPort = port});
    EXPECT_EQ(run, nullptr);
    EXPECT_FALSE(bmtest::LineClient(port).connected());
    // The failed connection shows only that nothing listens now; the log shows that the feed was
    // not opened and closed again along the way.
    EXPECT_FALSE(log.hasPrefix("AISServer: listening"));
}

TEST(AisRun, FeedCarriesAcceptedSentencesUntilStopped) {
    auto ring = std::make_shared<bm::IQRingBuffer>(1 << 16);
    const uint16_t port = bmtest::freePort();
    auto run = bm::AISRun::start(ring, 96000, {.serverEnabled = true, .serverPort = port});
    ASSERT_NE(run, nullptr);
    ASSERT_NE(run->server(), nullptr);
    EXPECT_EQ(run->server()->port(), port);
    bmtest::LineClient client(port);
    // The kernel completes a connection before the server has counted it, and a sentence sent in
    // between would miss this client.
    bmtest::waitFor([&] { return run->clientCount() == 1; });
    ASSERT_EQ(run->clientCount(), 1);

    const auto payload = bm::aisgen::positionPayload({.type = 1, .mmsi = 477553000, .sogTenths = 3});
    run->processor().handle(bmtest::frameBits(payload), 'B');
    // This runs on the real clock, and the two calls follow each other well within the two-second
    // repeat window.
    run->processor().handle(bmtest::frameBits(payload), 'B');  // repeat: not sent again
    const std::string line = client.readLine();
    // The last character is the first six payload bits, message type 1, which are armored as '1'.
    EXPECT_EQ(line.substr(0, 15), "!AIVDM,1,1,,B,1");
    EXPECT_EQ(client.readLine(200ms), "");

    run->stop();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_FALSE(run->processor().isRunning());
}

// Converted straight to 16 bits, -1 would become port 65535.
TEST(AisRun, NegativePortSettingClampsToZero) {
    auto ring = std::make_shared<bm::IQRingBuffer>(1 << 16);
    auto run = bm::AISRun::start(ring, 96000, {.serverEnabled = true, .serverPort = -1});
    ASSERT_NE(run, nullptr);
    ASSERT_NE(run->server(), nullptr);  // port 0: the kernel picked one
    EXPECT_NE(run->server()->port(), 0);
}

TEST(AisRun, WithoutFeedAndWithBusyPort) {
    auto ring = std::make_shared<bm::IQRingBuffer>(1 << 16);
    auto quiet = bm::AISRun::start(ring, 96000, {});
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(quiet->server(), nullptr);
    // The count has to work without a server behind it.
    EXPECT_EQ(quiet->clientCount(), 0);

    // Port 0 gets the holder a free port, which it keeps until the test ends, so the run's own
    // bind fails.
    bm::AISServer holder(0);
    holder.start();
    // The quiet run is still using the first ring, so this one gets its own.
    auto ring2 = std::make_shared<bm::IQRingBuffer>(1 << 16);
    auto busy = bm::AISRun::start(ring2, 96000, {.serverEnabled = true, .serverPort = holder.port()});
    ASSERT_NE(busy, nullptr);  // decoding runs on without the feed
    EXPECT_TRUE(busy->processor().isRunning());
    EXPECT_EQ(busy->server(), nullptr);
}

}  // namespace
