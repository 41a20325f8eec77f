// Published<T>: announce on the owner, deliver to subscribers, then store; equal values too.
#include "state/published.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace bm {
namespace {

// The members can take *this in their initializers because the ObservableObject base is
// constructed before them.
struct Owner : ObservableObject {
    Published<double> x{*this, 1.0};
    Published<std::vector<int>> list{*this, {1, 2, 3}};
};

TEST(Published, AnnouncesDeliversThenStores) {
    Owner o;
    std::vector<std::string> log;
    // Both callbacks read x itself, which shows what is stored at each stage. From 1.0 to 2.0 the
    // announcement sees 1.0, and the delivery brings 2.0 while get() still gives 1.0, so a
    // subscriber must use its argument for the new value.
    auto a = o.subscribeWillChange([&] { log.push_back("will x=" + std::to_string(o.x.get())); });
    auto b = o.x.subscribe([&](const double& v) {
        log.push_back("deliver " + std::to_string(v) + " stored " + std::to_string(o.x.get()));
    });
    o.x = 2.0;
    EXPECT_EQ(log, (std::vector<std::string>{"will x=1.000000", "deliver 2.000000 stored 1.000000"}));
    EXPECT_EQ(o.x.get(), 2.0);
    EXPECT_EQ(o.x.changeCount(), 1u);
}

TEST(Published, EqualValueStillAnnouncesAndCounts) {
    Owner o;
    int will = 0;
    auto s = o.subscribeWillChange([&] { ++will; });
    // x already holds 1.0, so both assignments change nothing, yet each one announces and counts.
    o.x = 1.0;
    o.x = 1.0;
    EXPECT_EQ(will, 2);
    EXPECT_EQ(o.x.changeCount(), 2u);
}

TEST(Published, InPlaceChangeIsOneAssignment) {
    Owner o;
    int will = 0;
    std::vector<int> delivered;
    auto s = o.subscribeWillChange([&] { ++will; });
    auto d = o.list.subscribe([&](const std::vector<int>& v) { delivered = v; });
    o.list.modify([](std::vector<int>& v) { v[1] = 20; });
    EXPECT_EQ(will, 1);
    EXPECT_EQ(delivered, (std::vector<int>{1, 20, 3}));
    EXPECT_EQ(o.list.get(), delivered);
}

TEST(Published, CancelledSubscriptionHearsNothingAndMaySelfCancel) {
    Owner o;
    int heard = 0;
    Subscription s = o.x.subscribe([&](const double&) { ++heard; });
    Subscription once;
    // `once` is declared first because its callback captures it by reference. It cancels itself in
    // the middle of a delivery, so the source must cope with its subscriber list changing while it
    // delivers.
    once = o.x.subscribe([&](const double&) { once.cancel(); });
    o.x = 3.0;
    s.cancel();
    o.x = 4.0;
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(o.x.get(), 4.0);
}

TEST(Published, SubscriptionOutlivingItsSourceIsHarmless) {
    Subscription s;
    {
        Owner o;
        // The owner and its x are gone at the closing brace, so the later cancel() has no source
        // left to unsubscribe from.
        s = o.x.subscribe([](const double&) {});
    }
    s.cancel();
}

}  // namespace
}  // namespace bm
