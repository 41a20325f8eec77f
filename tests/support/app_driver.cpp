/*
 * Runs the real application inside a test and feeds it input as a user would. The constructor sets
 * the environment before the start, and the input methods then fill SDL events, push them to the
 * queue and run frames so that the program takes them up. Whatever is pushed between two frames
 * arrives together, so the order of push() and frames() decides what the program sees as one
 * moment. Input positions are in points while captured images are in pixels, and Image carries the
 * ratio between the two.
 */
#include "support/app_driver.h"

#include "app/application.h"
#include "state/app_state.h"
#include "ui/window/layout.h"

#include <epoxy/gl.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace bmtest {

// With 2 pixels per point and a width of 1600, the point (10.3, 5) becomes pixel (21, 10) and byte
// offset 4 * (10 * 1600 + 21) = 64084.
const std::uint8_t* Image::at(double x, double y) const {
    int px = static_cast<int>(std::lround(x * pixelsPerPoint));
    int py = static_cast<int>(std::lround(y * pixelsPerPoint));
    // A position outside the picture reads the nearest edge pixel. The image must not be empty, as
    // clamp() needs an upper bound of at least 0.
    px = std::clamp(px, 0, width - 1);
    py = std::clamp(py, 0, height - 1);
    return &rgba[4 * (static_cast<size_t>(py) * static_cast<size_t>(width) + static_cast<size_t>(px))];
}

AppDriver::AppDriver(const char* videoDriver, const nlohmann::json& saved) {
    if (!saved.is_null()) {
        std::filesystem::create_directories(std::filesystem::path(settingsPath()).parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the application starts.
        std::ofstream(settingsPath()) << saved.dump();
    }
    // SDL chooses its drivers when it is initialised, so these must be set before start(). They
    // replace the caller's values and stay set for the rest of the process.
    setenv("SDL_VIDEODRIVER", videoDriver, 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    // The disk driver writes the played samples to a file; this keeps it in the temporary folder
    // and out of the working directory.
    setenv("SDL_DISKAUDIOFILE", (home_.path() + "/sdlaudio.raw").c_str(), 1);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_.path() + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_.path() + "/cache").c_str(), 1);
    setenv("XDG_DESKTOP_DIR", (home_.path() + "/Desktop").c_str(), 1);
    app_ = std::make_unique<bm::Application>(std::string(BM_SOURCE_DIR) + "/resources/shaders");
    // engine() is asked only after start() has succeeded.
    ok_ = app_->start() && app_->engine() != nullptr;
    if (ok_) frames(2);
}

// Ends the application while its temporary home folder still exists.
AppDriver::~AppDriver() { app_.reset(); }

bm::AppState& AppDriver::state() { return *app_->appState(); }

// Dereferences without a check, so use it only once ok() is true.
const bm::WindowLayout& AppDriver::layout() const { return *app_->lastLayout(); }

std::string AppDriver::settingsPath() const { return home_.path() + "/config/brindlemoor/settings.json"; }

void AppDriver::frames(int n) {
    for (int i = 0; i < n; ++i) app_->frame();
}

// SDL copies the event into its queue, so the local copy may go.
void AppDriver::push(SDL_Event e) { SDL_PushEvent(&e); }

SDL_Event AppDriver::keyEvent(SDL_Keycode k, std::uint16_t mod, bool down) const {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = SDL_GetWindowID(app_->window());
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = k;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(k);
    e.key.keysym.mod = mod;
    return e;
}

// The frame between press and release lets the program see the key held down, which quickKey()
// avoids.
void AppDriver::key(SDL_Keycode k, std::uint16_t mod) {
    push(keyEvent(k, mod, true));
    frames(1);
    push(keyEvent(k, mod, false));
    frames(1);
}

void AppDriver::quickKey(SDL_Keycode k, std::uint16_t mod) {
    push(keyEvent(k, mod, true));
    push(keyEvent(k, mod, false));
    frames(2);
}

void AppDriver::text(const std::string& utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = SDL_GetWindowID(app_->window());
    // Cuts the text to the event's fixed buffer, so longer input has to be sent in several calls.
    std::snprintf(e.text.text, sizeof e.text.text, "%s", utf8.c_str());
    push(e);
    frames(1);
}

void AppDriver::warp(double x, double y) {
    // Moves SDL's own pointer too: the wheel finds its view where SDL's pointer is.
    SDL_WarpMouseInWindow(app_->window(), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    SDL_Event m{};
    m.type = SDL_MOUSEMOTION;
    m.motion.windowID = SDL_GetWindowID(app_->window());
    m.motion.x = static_cast<int>(std::lround(x));
    m.motion.y = static_cast<int>(std::lround(y));
    // Null pointers ask for the button mask alone, without the position.
    m.motion.state = SDL_GetMouseState(nullptr, nullptr);
    push(m);
}

void AppDriver::moveTo(double x, double y) {
    warp(x, y);
    frames(1);
}

// The pointer gets a frame of its own first, so the program knows the position before the press
// arrives.
void AppDriver::click(double x, double y, std::uint8_t button) {
    warp(x, y);
    frames(1);
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.windowID = SDL_GetWindowID(app_->window());
    e.button.button = button;
    e.button.state = SDL_PRESSED;
    e.button.clicks = 1;
    e.button.x = static_cast<int>(std::lround(x));
    e.button.y = static_cast<int>(std::lround(y));
    push(e);
    frames(1);
    // The same event is reused, so the release keeps the window, button and position of the press.
    e.type = SDL_MOUSEBUTTONUP;
    e.button.state = SDL_RELEASED;
    push(e);
    frames(2);
}

void AppDriver::drag(double x0, double y0, double x1, double y1) {
    warp(x0, y0);
    frames(1);
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.windowID = SDL_GetWindowID(app_->window());
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = SDL_PRESSED;
    e.button.x = static_cast<int>(std::lround(x0));
    e.button.y = static_cast<int>(std::lround(y0));
    push(e);
    frames(1);
    constexpr int steps = 8;
    for (int i = 1; i <= steps; ++i) {
        // Eight equal moves with a frame each: from 100 to 180 they land on 110, 120 and so on,
        // ending exactly on 180.
        const double x = x0 + (x1 - x0) * i / steps, y = y0 + (y1 - y0) * i / steps;
        SDL_WarpMouseInWindow(app_->window(), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
        SDL_Event m{};
        m.type = SDL_MOUSEMOTION;
        m.motion.windowID = e.button.windowID;
        // Set by hand because pushed events do not change SDL's own button state; the mask used in
        // warp() would show no button held.
        m.motion.state = SDL_BUTTON_LMASK;
        m.motion.x = static_cast<int>(std::lround(x));
        m.motion.y = static_cast<int>(std::lround(y));
        push(m);
        frames(1);
    }
    e.type = SDL_MOUSEBUTTONUP;
    e.button.state = SDL_RELEASED;
    // The event still holds the starting point of the press.
    e.button.x = static_cast<int>(std::lround(x1));
    e.button.y = static_cast<int>(std::lround(y1));
    push(e);
    frames(2);
}

void AppDriver::wheel(double x, double y, float dy) {
    warp(x, y);
    frames(1);
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = SDL_GetWindowID(app_->window());
    // The whole-number field drops fractions: a dy of 0.5 gives 0 here and 0.5 in preciseY.
    e.wheel.y = static_cast<Sint32>(dy);
    e.wheel.preciseY = dy;
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    push(e);
    frames(2);
}

Image AppDriver::capture() { return readBack(GL_FRONT); }

Image AppDriver::captureBackBuffer() { return readBack(GL_BACK); }

Image AppDriver::readBack(unsigned buffer) {
    frames(1);
    Image img;
    SDL_GL_GetDrawableSize(app_->window(), &img.width, &img.height);
    int ww = 0, wh = 0;
    SDL_GetWindowSize(app_->window(), &ww, &wh);
    // A drawable 1600 pixels wide in a window of 800 points gives 2.
    img.pixelsPerPoint = ww > 0 ? static_cast<double>(img.width) / ww : 1.0;
    std::vector<std::uint8_t> bottomUp(static_cast<size_t>(4 * img.width * img.height));
    glReadBuffer(buffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, img.width, img.height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    img.rgba.resize(bottomUp.size());
    const size_t row = static_cast<size_t>(4 * img.width);
    // OpenGL returns the bottom row first, so the rows are turned over: with a height of 3, row 0
    // is copied from row 2.
    for (int y = 0; y < img.height; ++y)
        std::copy_n(&bottomUp[static_cast<size_t>(img.height - 1 - y) * row], row, &img.rgba[static_cast<size_t>(y) * row]);
    return img;
}

bool AppDriver::savePNG(const Image& image, const std::string& path) {
    // This switch is global to stb, so it is set at each call; the rows are already top to bottom.
    stbi_flip_vertically_on_write(0);
    return stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), 4 * image.width) != 0;
}

nlohmann::json AppDriver::savedSettings() {
    state().saveSettings();
    std::ifstream in(settingsPath());
    // With exceptions off, a missing or malformed file gives a discarded value instead of a throw.
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

}  // namespace bmtest
