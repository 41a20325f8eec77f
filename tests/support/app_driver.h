#pragma once
// AppDriver: the real Application, in this test process, headless.
//
// It points HOME and XDG_CONFIG_HOME at a fresh temporary folder, selects SDL's offscreen video
// and disk audio drivers, starts the program with the shaders of the source tree and then lets
// the test run frames and act as a user: keys, clicks, drags and wheel turns are pushed as SDL
// events at positions in points (take them from the model's own rectangles: lastLayout(),
// Toolbar::buttons(), TabBar::cells() ...). capture() reads the window back with glReadPixels;
// savePNG() keeps a picture for a person. savedSettings() saves and reads the settings file.
//
//   bmtest::AppDriver d;                  // one per test: the settings store is per process,
//   ASSERT_TRUE(d.ok());                  // and CTest runs each test case in its own process
//   d.frames(5);
//   d.key(SDLK_v);                        // next display mode
//   d.click(rect.x + 5, rect.y + 5);
//   auto shot = d.capture();
//   EXPECT_GT(shot.at(x, y)[0], 200);     // colour probes at robust points, no goldens
//   EXPECT_EQ(d.savedSettings()["displayMode"], "2D");

#include "support/program.h"

#include <SDL.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bm {
class Application;
class AppState;
struct WindowLayout;
}  // namespace bm

namespace bmtest {

// A read-back frame, rows top to bottom, RGBA.
struct Image {
    int width = 0, height = 0;
    double pixelsPerPoint = 1;
    std::vector<std::uint8_t> rgba;
    // The pixel at a position in points (origin top left).
    const std::uint8_t* at(double xPoints, double yPoints) const;
};

class AppDriver {
public:
    // `videoDriver`: SDL's video driver; "x11" runs on the X server of $DISPLAY (a test's Xvfb).
    // `saved`: a settings file written before the program starts, as a person's earlier run left it.
    explicit AppDriver(const char* videoDriver = "offscreen", const nlohmann::json& saved = nullptr);
    ~AppDriver();
    AppDriver(const AppDriver&) = delete;
    AppDriver& operator=(const AppDriver&) = delete;

    // The window opened with an OpenGL 4.5 engine.
    bool ok() const { return ok_; }
    bm::Application& app() { return *app_; }
    bm::AppState& state();
    const bm::WindowLayout& layout() const;
    const std::string& home() const { return home_.path(); }
    std::string settingsPath() const;

    void frames(int n);
    // Key press and release (with SDL modifier bits), then two frames.
    void key(SDL_Keycode key, std::uint16_t modifiers = 0);
    // Press and release pushed together, so both arrive within one frame (a tap shorter than a
    // frame), then two frames.
    void quickKey(SDL_Keycode key, std::uint16_t modifiers = 0);
    // Text typed into a focused field.
    void text(const std::string& utf8);
    void moveTo(double x, double y);
    void click(double x, double y, std::uint8_t button = SDL_BUTTON_LEFT);
    void drag(double x0, double y0, double x1, double y1);
    void wheel(double x, double y, float dy);

    Image capture();
    // The same from the back buffer, where the last frame stays after the swap on the "x11"
    // driver (Mesa's software path keeps it; the front buffer reads back empty there).
    Image captureBackBuffer();
    static bool savePNG(const Image& image, const std::string& path);
    // Runs the program's save and reads the file back.
    nlohmann::json savedSettings();

private:
    // A frame, then the window read back from `buffer` (GL_FRONT or GL_BACK).
    Image readBack(unsigned buffer);
    SDL_Event keyEvent(SDL_Keycode key, std::uint16_t modifiers, bool down) const;
    void push(SDL_Event e);
    void warp(double x, double y);
    TempDir home_;
    std::unique_ptr<bm::Application> app_;
    bool ok_ = false;
};

}  // namespace bmtest
