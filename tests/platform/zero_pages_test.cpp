// Zero pages: untouched when made, zero when read, and a size the kernel cannot map refused with
// std::bad_alloc as `new` refuses it, never a smaller buffer.
#include "platform/zero_pages.h"
#include "support/resident_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <span>

namespace bm {
namespace {

TEST(ZeroPages, MadeUntouchedReadAsZeroAndWrittenWhereWritten) {
    constexpr std::size_t count = 8 << 20;  // 32 MiB of floats
    auto pages = makeZeroPages<float>(count);
    const std::span<float> all(pages.get(), count);
    EXPECT_EQ(bmtest::residentBytes(all), 0);
    pages[count - 1] = 1.5f;
    EXPECT_GT(bmtest::residentBytes(all), 0);
    EXPECT_LE(bmtest::residentBytes(all), 2 << 20) << "one page, or one huge page";
    EXPECT_TRUE(std::all_of(all.begin(), all.end() - 1, [](float v) { return v == 0.0f; }));
    EXPECT_EQ(pages[count - 1], 1.5f);
}

TEST(ZeroPages, SizesThatCannotBeMappedAreRefused) {
    const std::size_t most = std::numeric_limits<std::size_t>::max();
    for (std::size_t count : {most, most / 2 + 1, most / 8})
        EXPECT_THROW(makeZeroPages<std::int16_t>(count), std::bad_alloc) << count;
}

}  // namespace
}  // namespace bm
