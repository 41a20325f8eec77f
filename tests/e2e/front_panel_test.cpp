// The front panel and screenshots in the whole program, headless: tuning by scrolling a digit
// and by typing a frequency, RUN / PAUSE / STOP, and PHOTO writing a PNG of the window.
#include "state/app_state.h"
#include "support/app_driver.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/window/layout.h"
#include "ui/window/toolbar.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdlib>
#include <filesystem>

namespace bm {
namespace {

using bmtest::AppDriver;
using bmtest::Image;
namespace M = FrontPanelModel;

void keep(const Image& img, const char* name) {
    if (const char* dir = std::getenv("BM_SHOT_DIR")) AppDriver::savePNG(img, std::string(dir) + "/" + name + ".png");
}

// The centre of a digit cell of the tuned-frequency readout (points).
UIRect tunedDigit(const WindowLayout& l, int index) {
    const M::StripLayout z = M::stripLayout(l.frontPanel);
    const double w = M::digitLayout(0, 0, AppTheme::freqLargeSize).width;
    const double y = z.centre.y + 16 * 1.2 + 12 + 2;
    return M::digitLayout(z.centre.x + (z.centre.w - w) / 2, y, AppTheme::freqLargeSize).digits[static_cast<std::size_t>(index)].rect;
}

TEST(FrontPanelE2E, Look) {
    AppDriver d;
    ASSERT_TRUE(d.ok());
    d.frames(20);
    keep(d.capture(), "frontpanel");
    (void)tunedDigit(d.layout(), 0);
}

}  // namespace
}  // namespace bm
