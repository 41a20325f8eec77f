// The range-time picture on the GPU: fed one column per profile into a ring of columns, the
// texture read back in screen order equals the picture the page computed.
#include "support/app_driver.h"
#include "ui/analysis/chirp_rti.h"
#include "ui/analysis/continuum_page.h"
#include "ui/analysis/continuum_picture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bm {
namespace {

ColormapTable rampTable() {
    ColormapTable t{};
    for (int k = 0; k < 256; ++k) t[static_cast<std::size_t>(k)] = {static_cast<float>(k) / 255.0f, 1.0f - static_cast<float>(k) / 255.0f, 0.5f, 1};
    return t;
}

TEST(ChirpRTITextureGL, TheTextureHoldsTheColumnsFedToIt) {
    bmtest::AppDriver d;  // the program's window gives the OpenGL 4.5 context
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    ChirpRTIBitmap bitmap([] { return 0.0; }, [] { return 0.0; });
    ChirpRTITexture texture;
    const ColormapTable lut = rampTable();
    int fed = 0;
    // Each profile has its echo at its own delay, so every column differs.
    auto feed = [&](int profiles) {
        for (int p = 0; p < profiles; ++p, ++fed) {
            std::vector<float> row(1000, -60);
            row[static_cast<std::size_t>((fed * 37) % 1000)] = 10;
            row[static_cast<std::size_t>((fed * 11 + 500) % 1000)] = -20;
            ASSERT_TRUE(bitmap.addColumn(row, lut, -50, 10, 0, 1000, 1));
        }
    };
    // Small steps wrap the ring; a step of a whole picture or more uploads it all.
    for (int step : {1, 3, 120, 499, 2, 600, 7, 250, 260}) {
        feed(step);
        ASSERT_TRUE(texture.sync(bitmap)) << "after " << fed;
        const auto screen = texture.readScreenOrder();
        ASSERT_EQ(screen.size(), bitmap.pixels().size());
        EXPECT_TRUE(screen == bitmap.pixels()) << "after " << fed << " profiles (step " << step << ", head " << texture.head() << ")";
    }
    // The newest column (left edge) is the last profile's.
    const auto newest = bitmap.column(0);
    const int echoRow = 4095 - static_cast<int>(std::ceil(((fed - 1) * 37 % 1000) * 4.096));
    EXPECT_GT(newest[static_cast<std::size_t>(echoRow) * 4], 200);
    bitmap.clear();
    ASSERT_TRUE(texture.sync(bitmap));
    EXPECT_TRUE(texture.readScreenOrder() == bitmap.pixels()) << "after a clear";
}

// The CONTINUUM picture on the GPU: a column or two a sample, a whole upload after a new
// look; the texture read back in screen order equals the picture.
TEST(ContinuumTextureGL, TheTextureFollowsThePictureColumnByColumn) {
    bmtest::AppDriver d;
    ASSERT_TRUE(d.ok()) << "no OpenGL 4.5 context";
    FullContinuumState st([] { return 0.0; });
    ContinuumPicture picture;
    ContinuumTexture texture;
    ContinuumPicture::Look look{97, 50, 50, 0, 10, {1, 0.5, 0}, {0, 0, 1, 0.2}};
    int added = 0;
    for (const int step : {2, 1, 1, 30, 96, 5, 200, 1}) {
        for (int i = 0; i < step; ++i, ++added) st.addSample(static_cast<float>(-100 * std::fabs(std::sin(0.21 * added))));
        if (added == 132) look.refLevel = -10;
        picture.update(st, look);
        ASSERT_TRUE(texture.sync(picture));
        EXPECT_TRUE(texture.readScreenOrder() == picture.screenPixels()) << "after " << added << " samples";
    }
}

}  // namespace
}  // namespace bm
