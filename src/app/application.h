#pragma once
// The application: window, GL context, state, engine and views; the 60 Hz main loop; start-up
// and shutdown in the order the receiver needs (migration before the state is made, settings
// saved once at the end).

#include "ui/imgui/input_queue.h"
#include "ui/imgui/pointer_shape.h"

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ImDrawList;

namespace bm::ImGuiDraw {
class RedrawRegion;
class WindowBuffer;
struct PixelRect;
}  // namespace bm::ImGuiDraw

namespace bm {

class RC28Controller;
class AppState;
class SecretKeeper;
class DefaultsStore;
class SettingsLock;
class DisplayEngine;
class GLDisplayGpu;
class SoftwareScreen;
class SpectrumView;
class WaterfallView;
class InteractiveView;
class MainWindow;
struct WindowLayout;
namespace Screenshot {
struct Pending;
class BackgroundWriter;
}

inline constexpr const char* appVersion = "1.5.41";

// The smallest window (points) the layout works in: the front panel's three zones side by side,
// and the whole window on a 1280 × 720 screen with a desktop's panel and a title bar.
struct WindowSize {
    int width = 0, height = 0;
};
WindowSize minimumWindowSize();

// A rectangle of the screen (points) and the decorations a window manager puts around a window.
struct ScreenRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ScreenRect&) const = default;
};
struct WindowFrame {
    int top = 0, left = 0, bottom = 0, right = 0;
};
// Where the window opens (its client area) in a display's usable area: the wanted size where it
// fits there with its frame, otherwise the room there is, never below the minimum; centred, and
// never starting above or left of the area, so the title bar stays on screen.
ScreenRect initialWindowPlacement(const ScreenRect& usable, const WindowFrame& frame, WindowSize wanted, WindowSize minimum);

class Application {
public:
    // shaderDir: where the GLSL stages are (empty: the folder beside the executable).
    explicit Application(std::string shaderDir = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Start-up up to the open window. False when no window at all could be opened.
    bool start();
    // One frame: events, main queue, views, UI, present. False once the user closed the window.
    bool frame();
    // The main loop until the window closes or `stop` is set (by SIGINT/SIGTERM).
    int run(const std::atomic<bool>& stop);
    // Shutdown: the termination line, the one save, the engine's shutdown.
    void shutdown();

    // For tests and tools: the state, engine and drawable of the running program.
    AppState* appState() const { return appState_.get(); }
    DisplayEngine* engine() const { return engine_.get(); }
    SDL_Window* window() const { return window_; }
    // The pointer's shape as ImGui last asked for it (null before start).
    const PointerShape* pointerShape() const { return pointerShape_.get(); }
    uint64_t framesDrawn() const { return frames_; }
    MainWindow* mainWindow() const { return mainWindow_.get(); }
    // The layout of the last frame (points, origin top left).
    const WindowLayout* lastLayout() const { return lastLayout_.get(); }

    // For tests: keep the frame's ImGui lists whole and its panes as drawn, so that
    // redrawLastFrameInFull() can draw the last frame again from scratch (background, the panes,
    // every window whole) where the picture is kept, and read it back, rows top to bottom, RGBA;
    // to be compared with the picture drawn by parts. The next frame is then drawn whole.
    void keepFramesForChecks(bool keep) { keepFrames_ = keep; }
    std::vector<uint8_t> redrawLastFrameInFull();
    // Whether the last frame was drawn by parts into the kept picture (not whole).
    bool lastFrameDrawnByParts() const;
    // What of the kept picture the last frame drew again (pixels, origin top left).
    const std::vector<ImGuiDraw::PixelRect>& lastRedrawnRects() const { return lastRedrawn_; }

    // Saves a screenshot of the window on the desktop (the P key and the PHOTO button); true
    // when written.
    std::function<bool()> screenshot;

private:
    bool createContext(int major, int minor);
    // Fits and centres the window in its display's usable area (with the frame once shown).
    void placeInUsableArea(bool shown);
    double placeUntil_ = 0;  // till then (monotonic s) the window waits for its frame to be placed again
    void drawContent(const WindowLayout& layout, int drawableW, int drawableH);
    // The ImGui layer into the kept window picture, only where it changed or lies over a pane.
    void drawBufferedUI(int drawableW, int drawableH);
    void handleKeyDown(const SDL_Event& event);
    void drawNoGpuNotice();
    bool saveScreenshot();
    void writePendingScreenshot(int drawableW, int drawableH);
    void dispatchPointer(const SDL_Event& event);
    // Pointer events for the current page (the 3-D views take their drags from here).
    void forwardPointer(const SDL_Event& event);

    std::string shaderDir_;
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    // The 3-D passes' own screen of the software rasteriser (none on a GPU or when not opened).
    std::unique_ptr<SoftwareScreen> threeDScreen_;
    bool imguiReady_ = false;
    // One store per program run, made at start from the environment of that moment (a store kept
    // for the whole process would outlive the run and its settings folder).
    std::unique_ptr<SettingsLock> settingsLock_;  // before settings_: released after the last save
    std::unique_ptr<DefaultsStore> settings_;
    std::unique_ptr<SecretKeeper> keyring_;  // outlives the state that keeps the password there
    std::unique_ptr<AppState> appState_;
    std::unique_ptr<DisplayEngine> engine_;
    GLDisplayGpu* gpu_ = nullptr;  // the engine's
    std::unique_ptr<ImDrawList> mergedDrawList_;  // the frame's windows as one list
    // The window's picture kept between frames (none without the engine's context), what of it
    // to draw again, the frame's lists cut to that, and the panes drawn anew this frame (pixels).
    std::unique_ptr<ImGuiDraw::WindowBuffer> windowBuffer_;
    std::unique_ptr<ImGuiDraw::RedrawRegion> redraw_;
    std::unique_ptr<ImDrawList> clippedDrawList_;
    std::vector<ImGuiDraw::PixelRect> liveRects_;
    std::vector<ImGuiDraw::PixelRect> lastRedrawn_;
    bool buffered_ = false;  // this frame is drawn into windowBuffer_
    bool keepFrames_ = false;
    std::vector<std::unique_ptr<ImDrawList, void (*)(ImDrawList*)>> keptLists_;
    unsigned keptPanesFbo_ = 0, keptPanesColor_ = 0;  // the panes as drawn, before the ImGui layer
    int keptPanesW_ = 0, keptPanesH_ = 0;
    void keepPanes(int drawableW, int drawableH);
    std::unique_ptr<SpectrumView> spectrumView_;
    std::unique_ptr<WaterfallView> waterfallView_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<RC28Controller> knob_;  // the tuning knob; uses appState_
    std::unique_ptr<WindowLayout> lastLayout_;
    double lastFrameSeconds_ = 0;
    // Keys, text and pointer events on their way to ImGui, handed over a transition a frame.
    InputQueue input_;
    std::unique_ptr<PointerShape> pointerShape_;

    // Where each view sat on the last frame (pixels, origin top left) for pointer routing.
    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
        bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
    };
    Rect spectrumRect_, waterfallRect_;
    InteractiveView* hovered_ = nullptr;
    InteractiveView* pressed_ = nullptr;
    Rect pressedRect_;
    double pixelScale_ = 1;
    uint32_t lastClickTicks_ = 0;
    int lastClickX_ = 0, lastClickY_ = 0, clickCount_ = 0;

    std::unique_ptr<Screenshot::Pending> pendingShot_;  // claimed, read at the end of the frame
    std::unique_ptr<Screenshot::BackgroundWriter> shotWriter_;
    uint64_t frames_ = 0;
    double frameTimeTotal_ = 0, frameTimeWorst_ = 0;
    bool shutDown_ = false;
};

}  // namespace bm
