/*
 * Opens a surfaceless EGL display with an OpenGL 4.5 core context and keeps it only if the
 * renderer is a software one. open() leaves the context not current; a Current object then binds
 * it for a scope, calling the put-down hook before and the take-up hook after. close() drops the
 * context early, while the display stays until the destructor.
 */
#include "engine/gl/software_screen.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <filesystem>
#include <fstream>

namespace bm {
namespace {

// llvmpipe names its rasteriser threads "llvmpipe-N".
int llvmpipeThreadsNow() {
    // Linux lists a process's threads as directories here, each with its name in comm. If the
    // listing cannot be opened, the error code keeps it from throwing and the count is 0; a thread
    // that ends before its name is read is skipped.
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("llvmpipe-", 0) == 0) ++n;
    }
    return n;
}

bool rendersInSoftware(const std::string& renderer) {
    return renderer.find("llvmpipe") != std::string::npos || renderer.find("softpipe") != std::string::npos;
}

}  // namespace

std::unique_ptr<SoftwareScreen> SoftwareScreen::open(std::string* why) {
    // Returns a null pointer that converts to the empty result, so each failure can be a single
    // return.
    auto fail = [why](std::string text) {
        if (why) *why = std::move(text);
        return nullptr;
    };
    if (!epoxy_has_egl()) return fail("no EGL");
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    const std::string extensions = clientExtensions ? clientExtensions : "";
    if (extensions.find("EGL_EXT_platform_base") == std::string::npos ||
        extensions.find("EGL_MESA_platform_surfaceless") == std::string::npos)
        return fail("no surfaceless EGL display");
    // Counted before eglInitialize so that the difference taken at the end leaves out threads
    // already running: 8 before and 12 after gives 4.
    const int threadsBefore = llvmpipeThreadsNow();
    // A display of its own (the window's is another platform's): llvmpipe opens its screen here.
    EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor))
        return fail("the surfaceless EGL display could not be opened");
    // From here on s owns the display, and later the context, so an early return releases them
    // through the destructor.
    std::unique_ptr<SoftwareScreen> s(new SoftwareScreen);
    s->display_ = display;
    // eglCreateContext makes a context for the API bound to this thread, which is OpenGL ES unless
    // changed.
    if (!eglBindAPI(EGL_OPENGL_API)) return fail("no desktop OpenGL on the surfaceless EGL display");
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) return fail("no OpenGL 4.5 context on the surfaceless EGL display");
    s->context_ = context;
    // What was current before (nothing: this is opened before the window's context).
    const EGLDisplay previousDisplay = eglGetCurrentDisplay();
    const EGLContext previousContext = eglGetCurrentContext();
    const EGLSurface previousDraw = eglGetCurrentSurface(EGL_DRAW), previousRead = eglGetCurrentSurface(EGL_READ);
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context))
        return fail("the surfaceless EGL context could not be made current");
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    s->renderer_ = renderer ? renderer : "";
    // The earlier binding is put back before the renderer is judged, so a rejected screen also
    // leaves the caller's context current, and its own context is no longer current when
    // destroyed.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (previousContext != EGL_NO_CONTEXT) eglMakeCurrent(previousDisplay, previousDraw, previousRead, previousContext);
    if (!rendersInSoftware(s->renderer_)) return fail("not a software rasteriser (" + s->renderer_ + ")");
    s->threads_ = llvmpipeThreadsNow() - threadsBefore;
    return s;
}

SoftwareScreen::~SoftwareScreen() {
    // The context goes first, as destroying it needs the display still initialised.
    close();
    if (display_) eglTerminate(display_);
}

void SoftwareScreen::close() {
    if (context_) eglDestroyContext(display_, context_);
    // Makes a second close() do nothing and a later Current report not ok.
    context_ = nullptr;
}

SoftwareScreen::Current::Current(SoftwareScreen& s) : screen_(s) {
    // Runs even if binding then fails, because the destructor calls the take-up hook either way
    // and the two must stay paired. Check ok() before any GL call.
    if (s.putDown_) s.putDown_();
    // Without a context the call would succeed by making none current.
    ok_ = s.context_ && eglMakeCurrent(s.display_, EGL_NO_SURFACE, EGL_NO_SURFACE, s.context_);
}

SoftwareScreen::Current::~Current() {
    // Queued drawing is done by the screen's threads; releasing the context only flushes it.
    eglMakeCurrent(screen_.display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (screen_.takeUp_) screen_.takeUp_();
}

}  // namespace bm
