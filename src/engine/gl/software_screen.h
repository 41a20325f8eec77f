#pragma once
// A second screen of Mesa's software rasteriser (llvmpipe), with a GL 4.5 core context and no
// window. llvmpipe reads LP_NUM_THREADS once per screen, when it is opened: a screen opened with
// another value rasterises with that many threads while the window's keeps its own. The 3-D
// passes draw here with threads of their own; the 2-D passes stay on the window's main thread.

#include <functional>
#include <memory>
#include <string>

namespace bm {

class SoftwareScreen {
public:
    // Opens a surfaceless EGL display and a context on it, with LP_NUM_THREADS as the
    // environment has it now (one such screen at a time: the display is the process's). Null
    // when there is none or it is not a software rasteriser (a GPU needs none of this); *why
    // then says what was found.
    static std::unique_ptr<SoftwareScreen> open(std::string* why);
    ~SoftwareScreen();
    SoftwareScreen(const SoftwareScreen&) = delete;
    SoftwareScreen& operator=(const SoftwareScreen&) = delete;

    // The window's context is put down before this one is made current and taken up again after
    // (one thread has one current context; the window's may be GLX, this one is EGL). Set by the
    // owner of the window's context; without them only this screen's own use is safe.
    void setWindowContext(std::function<void()> putDown, std::function<void()> takeUp) {
        putDown_ = std::move(putDown);
        takeUp_ = std::move(takeUp);
    }

    // This screen's context current for the scope, the window's again after it.
    class Current {
    public:
        explicit Current(SoftwareScreen& s);
        ~Current();
        Current(const Current&) = delete;
        Current& operator=(const Current&) = delete;
        bool ok() const { return ok_; }

    private:
        SoftwareScreen& screen_;
        bool ok_ = false;
    };

    // Gives up the context and every object made in it (no other context shares them); the
    // screen cannot be made current after.
    void close();

    const std::string& renderer() const { return renderer_; }
    // llvmpipe's rasteriser threads that came with this screen.
    int rasteriserThreads() const { return threads_; }

private:
    SoftwareScreen() = default;
    void* display_ = nullptr;  // EGLDisplay
    void* context_ = nullptr;  // EGLContext
    std::string renderer_;
    int threads_ = 0;
    std::function<void()> putDown_, takeUp_;
};

}  // namespace bm
