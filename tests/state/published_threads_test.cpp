// Service threads read scalar published values while the main thread assigns them.
#include "state/processing_enums.h"
#include "state/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bm {
namespace {

struct Shared : ObservableObject {
    Published<double> frequency{*this, 0.0};
    Published<DemodMode> mode{*this, DemodMode::off};
    Published<bool> running{*this, true};
};

TEST(PublishedThreads, ScalarReadsRaceNoWrites) {
    Shared s;
    std::atomic<bool> stop{false};
    // A plain double is enough: only the reader writes it, and join() puts the last write before
    // the check below.
    double seen = 0;
    std::thread reader([&] {
        while (!stop.load()) {
            seen = s.frequency.get();
            (void)s.mode.get();
            (void)s.running.get();
        }
    });
    for (int i = 1; i <= 20000; ++i) {
        s.frequency = static_cast<double>(i);
        s.mode = (i % 2) ? DemodMode::usb : DemodMode::am;
        s.running = (i % 3) != 0;
    }
    // Must come before join(), or the reader would loop for ever.
    stop = true;
    reader.join();
    // Holds for whichever value was read last, and also if the reader stopped before its first
    // pass.
    EXPECT_GE(seen, 0.0);
    EXPECT_EQ(s.frequency.get(), 20000.0);
}

}  // namespace
}  // namespace bm
