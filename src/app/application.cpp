#include "app/application.h"

#include "app/frame_pacer.h"
#include "app/rasteriser_threads.h"
#include "demod/audio_output.h"
#include "dsp/fftw_wisdom.h"
#include "ui/imgui/draw_data.h"
#include "engine/colormap_cache.h"
#include "engine/display_engine.h"
#include "engine/gl/gl_display_gpu.h"
#include "engine/gl/software_screen.h"
#include "engine/theme.h"
#include "engine/views/display_views.h"
#include "services/knob/rc28_controller.h"
#include "values/enum_traits.h"
#include "services/rigctld/rigctld_server.h"
#include "platform/defaults_store.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/settings_lock.h"
#include "services/forward/iq_forwarder.h"
#include "services/forward/iq_zmq_publisher.h"
#include "services/web/web_server.h"
#include "state/app_state.h"
#include "state/secret_keeper.h"
#include "state/settings_migration.h"
#include "ui/frontpanel/front_panel_model.h"
#include "ui/frontpanel/screenshot.h"
#include "ui/imgui/fonts.h"
#include "ui/imgui/plot_layer.h"
#include "ui/imgui/redraw_region.h"
#include "ui/imgui/window_buffer.h"
#include "ui/registry/view_registry.h"
#include "ui/window/layout.h"
#include "ui/window/main_window.h"

#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <vector>
#include <span>
#include <string_view>
#include <algorithm>
#include <thread>

namespace bm {
namespace {

constexpr int kDefaultWidth = 1400;
constexpr int kDefaultHeight = 900;
constexpr uint32_t kDoubleClickMs = 500;
constexpr int kDoubleClickSlop = 4;

unsigned modifiersOf(uint16_t mod) {
    unsigned m = 0;
    if (mod & KMOD_CTRL) m |= InteractiveView::kCommand;
    if (mod & KMOD_SHIFT) m |= InteractiveView::kShift;
    if (mod & KMOD_ALT) m |= InteractiveView::kOption;
    return m;
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

WindowSize minimumWindowSize() {
    namespace M = WindowMetrics;
    // Width: the front panel spans the window, its zones side by side from the left column's
    // edge; at spacer 0 the right zone and its padding end here (the toolbar's share of the
    // strip stays empty), so narrower they would be cut off.
    const double width = M::leftColumnWidth + 2 * (FrontPanelModel::zoneWidth + 16) + FrontPanelModel::centreColumnIdealWidth();
    // Height: a 1280 × 720 screen less a desktop's panel (up to 44 pt, Plasma's; GNOME's is 32)
    // and a title bar (about 30 pt) leaves 646 pt; 640 keeps a few for the frame's borders. The
    // display row is 207 pt there, and every page lays its labels out by the room it has.
    constexpr double height = 640;
    return {static_cast<int>(std::ceil(width)), static_cast<int>(height)};
}

ScreenRect initialWindowPlacement(const ScreenRect& usable, const WindowFrame& frame, WindowSize wanted, WindowSize minimum) {
    const int roomW = usable.w - frame.left - frame.right, roomH = usable.h - frame.top - frame.bottom;
    ScreenRect r;
    r.w = std::max(minimum.width, std::min(wanted.width, roomW));
    r.h = std::max(minimum.height, std::min(wanted.height, roomH));
    r.x = usable.x + frame.left + std::max(0, (roomW - r.w) / 2);
    r.y = usable.y + frame.top + std::max(0, (roomH - r.h) / 2);
    return r;
}

void Application::placeInUsableArea(bool shown) {
    // Drivers without a screen (offscreen, dummy) have no area to keep to.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::string_view(driver) == "offscreen" || std::string_view(driver) == "dummy") return;
    const int display = std::max(0, SDL_GetWindowDisplayIndex(window_));
    SDL_Rect area{};
    if (SDL_GetDisplayUsableBounds(display, &area) != 0 && SDL_GetDisplayBounds(display, &area) != 0) return;
    if (area.w <= 0 || area.h <= 0) return;
    // The frame is known once a window manager has framed the window, which may come after it is
    // shown: till then (2 s at most) each frame looks for it.
    WindowFrame frame;
    if (shown && SDL_GetWindowBordersSize(window_, &frame.top, &frame.left, &frame.bottom, &frame.right) != 0) frame = {};
    const bool framed = frame.top || frame.left || frame.bottom || frame.right;
    placeUntil_ = shown && !framed ? monotonicSeconds() + 2 : 0;
    const ScreenRect r = initialWindowPlacement({area.x, area.y, area.w, area.h}, frame, {kDefaultWidth, kDefaultHeight},
                                                minimumWindowSize());
    int w = 0, h = 0, x = 0, y = 0;
    SDL_GetWindowSize(window_, &w, &h);
    SDL_GetWindowPosition(window_, &x, &y);
    if (w != r.w || h != r.h) SDL_SetWindowSize(window_, r.w, r.h);
    if (x != r.x || y != r.y) SDL_SetWindowPosition(window_, r.x, r.y);
    if (shown)
        logf("Brindlemoor: window {} × {} at {}, {} in the usable area {} × {} at {}, {}", r.w, r.h, r.x, r.y, area.w,
             area.h, area.x, area.y);
}

Application::Application(std::string shaderDir) : shaderDir_(std::move(shaderDir)) {}

Application::~Application() {
    shutdown();
    mainWindow_.reset();
    spectrumView_.reset();
    waterfallView_.reset();
    keptLists_.clear();
    if (keptPanesFbo_) glDeleteFramebuffers(1, &keptPanesFbo_);
    if (keptPanesColor_) glDeleteTextures(1, &keptPanesColor_);
    windowBuffer_.reset();
    gpu_ = nullptr;
    engine_.reset();  // GL objects go before the context
    threeDScreen_.reset();
    if (imguiReady_) {
        ImGuiDraw::releasePlotGL();
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
    }
    pointerShape_.reset();
    if (gl_) SDL_GL_DeleteContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
}

bool Application::createContext(int major, int minor) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, major);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, minor);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    gl_ = SDL_GL_CreateContext(window_);
    return gl_ != nullptr;
}

bool Application::start() {
    makeStdoutLineBuffered();
    const std::string settingsPath = DefaultsStore::standardPath();
    // A second program on the same settings would overwrite the first one's at exit (or lose
    // its own): it runs, but saves nothing.
    const std::string settingsFolder = std::filesystem::path(settingsPath).parent_path().string();
    settingsLock_ = std::make_unique<SettingsLock>(settingsFolder);
    const bool otherInstance = settingsLock_->heldElsewhere();
    if (otherInstance)
        logf("Brindlemoor: ⚠️ another Brindlemoor is using the settings in {}; this one runs without saving settings",
             settingsFolder);
    settings_ = std::make_unique<DefaultsStore>(settingsPath, /*readOnly=*/otherInstance);
    if (!otherInstance) migrateSettings(*settings_, DefaultsStore::suitePath("metalmarrowlite"));
    AudioOutput::requestServerBuffer();  // before the first thread, like the renderer's below
    {
        // Read when the renderer starts; set before any thread of ours does (the environment
        // is not safe to change beside readers).
        // The 3-D passes' screen is opened here, with its own count, before the window's.
        const char* user = std::getenv("LP_NUM_THREADS");
        const auto userValue = user ? std::optional<std::string_view>(user) : std::nullopt;
        const auto startPage = fromRaw<DisplayMode>(settings_->string("displayMode"));
        const unsigned cores = std::thread::hardware_concurrency();
        auto choice = chooseRasteriserThreads(userValue, startPage, cores);
        if (choice.threeDValue) {
            setenv("LP_NUM_THREADS", choice.threeDValue->c_str(), /*overwrite=*/1);
            std::string why;
            threeDScreen_ = SoftwareScreen::open(&why);
            if (!threeDScreen_) {
                logf("Brindlemoor: no screen of their own for the 3-D passes: {}", why);
                choice = chooseRasteriserThreads(userValue, startPage, cores, /*threeDScreen=*/false);
            }
        }
        if (choice.value) setenv("LP_NUM_THREADS", choice.value->c_str(), /*overwrite=*/1);
        logLine(choice.logLine);
    }
    // Transforms start on estimated plans; measured ones follow from a worker and are kept.
    FFTWWisdom::start(FFTWWisdom::defaultPath());

    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0) {
        logf("Brindlemoor: ⚠️ SDL could not start: {}", SDL_GetError());
        return false;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    // Made hidden, placed in the display's usable area, shown, and placed again once the window
    // manager's frame is known (a screen smaller than the default size gets a window that fits).
    window_ = SDL_CreateWindow("Brindlemoor", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kDefaultWidth, kDefaultHeight,
                               SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
    if (!window_) {
        logf("Brindlemoor: ⚠️ window could not be created: {}", SDL_GetError());
        return false;
    }
    // A window manager may still hand a smaller size: every page copes with any size down to 0.
    const WindowSize smallest = minimumWindowSize();
    SDL_SetWindowMinimumSize(window_, smallest.width, smallest.height);
    placeInUsableArea(/*shown=*/false);
    SDL_ShowWindow(window_);
    placeInUsableArea(/*shown=*/true);

    // The engine needs OpenGL 4.5; without it the window still opens and says why.
    if (createContext(4, 5)) {
        SDL_GL_MakeCurrent(window_, gl_);
        auto gpu = std::make_unique<GLDisplayGpu>(shaderDir_.empty() ? GLDisplayGpu::defaultShaderDir() : shaderDir_);
        gpu_ = gpu.get();
        if (threeDScreen_) {
            threeDScreen_->setWindowContext([this] { SDL_GL_MakeCurrent(window_, nullptr); },
                                            [this] { SDL_GL_MakeCurrent(window_, gl_); });
            if (!gpu->drawThreeDOn(threeDScreen_.get())) {
                logLine("Brindlemoor: ⚠️ the 3-D passes' own screen could not be used; they are drawn in the window's");
                threeDScreen_.reset();
            }
        }
        engine_ = std::make_unique<DisplayEngine>(std::move(gpu));
        engine_->appVersion = appVersion;
        // IQ forwarding: UDP VITA-49 forwarder and ZMTP publisher, whose listener stays on
        // loopback unless the services are opened to the network (read at each start).
        engine_->serviceFactories.forwarder = [] { return std::make_unique<IQForwarder>(); };
        engine_->serviceFactories.publisher = [this] {
            IQZMQPublisher::Options options;
            if (appState_ && appState_->servicesOpenToNetwork.get()) options.bindAddress.s_addr = htonl(INADDR_ANY);
            return std::make_unique<IQZMQPublisher>(options);
        };

        engine_->installControlHooks();
        logf("OpenGL device: {}", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    } else {
        logLine("OpenGL 4.5 is not supported on this device");
        logLine("FATAL: Failed to initialize OpenGL DisplayEngine");
        if (!createContext(3, 3)) {
            logf("Brindlemoor: ⚠️ no OpenGL context at all: {}", SDL_GetError());
            return false;
        }
        SDL_GL_MakeCurrent(window_, gl_);
    }
    SDL_GL_SetSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsDark();
    {
        // Fonts are baked at the drawable's pixels per point (HiDPI).
        int dw = 0, dh = 0, ww = 0, wh = 0;
        SDL_GL_GetDrawableSize(window_, &dw, &dh);
        SDL_GetWindowSize(window_, &ww, &wh);
        Fonts::load(ww > 0 && dw > 0 ? static_cast<float>(dw) / static_cast<float>(ww) : 1.0f);
    }
    ImGui_ImplSDL2_InitForOpenGL(window_, gl_);
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    pointerShape_ = std::make_unique<PointerShape>();
    ImGui_ImplOpenGL3_Init(engine_ ? "#version 450" : "#version 330");
    imguiReady_ = true;

    if (engine_) {
        keyring_ = makeDesktopKeyring();
        appState_ = std::make_unique<AppState>(*settings_, AudioDeviceLister{}, keyring_.get());
        spectrumView_ = std::make_unique<SpectrumView>(*engine_, *appState_);
        waterfallView_ = std::make_unique<WaterfallView>(*engine_, *appState_);
        engine_->updateColormap(*colormapColors(appState_->colormap.get()));
        // rigctld server: SDR tuning, mode and SAT_PROTO for rig-control and tracking programs.
        engine_->serviceFactories.rigctld = [engine = engine_.get(), state = appState_.get()](std::uint16_t port) {
            RigctldOptions options;
            options.port = port;
            options.version = appVersion;
            options.appState = state;
            // The one setting that opens the services to the network (the server logs it).
            if (state->servicesOpenToNetwork.get()) options.bindAddress.s_addr = htonl(INADDR_ANY);
            options.resetDopplerPhase = [engine] { engine->resetDopplerPhase(); };
            options.postDopplerZero = [engine, state] { engine->postDopplerZero(*state); };
            return std::make_unique<RigctldServer>(std::move(options));
        };
        mainWindow_ = std::make_unique<MainWindow>(
            *appState_, engine_.get(), registeredViews(), [this] { return screenshot ? screenshot() : false; },
            monotonicSeconds, appVersion);
        // The tuning knob is followed from the moment the window is up.
        knob_ = std::make_unique<RC28Controller>(makeHidapiBackend());
        knob_->start(*appState_);
        // The web server the engine's service control starts when the setting is on.
        engine_->webServerFactory = makeWebServerFactory(*engine_, *appState_, MainQueue::shared());
        engine_->serviceFactories.webServer = [engine = engine_.get()](std::uint16_t port) {
            return engine->webServerFactory ? engine->webServerFactory(port) : nullptr;
        };
        screenshot = [this] { return saveScreenshot(); };
    }
    return true;
}

bool Application::saveScreenshot() {
    if (!window_ || !gl_ || !appState_) return false;
    // The file is claimed now; the picture is read once this frame is complete (see frame()).
    if (pendingShot_) return true;
    auto p = Screenshot::reserve(Screenshot::desktopFolder(), std::time(nullptr));
    if (!p) return false;
    pendingShot_ = std::make_unique<Screenshot::Pending>(std::move(*p));
    return true;
}

void Application::writePendingScreenshot(int w, int h) {
    if (!pendingShot_) return;
    RGBAImage img;
    img.width = w;
    img.height = h;
    const std::size_t row = static_cast<std::size_t>(std::max(0, w)) * 4;
    std::vector<std::uint8_t> bottomUp(row * static_cast<std::size_t>(std::max(0, h)));
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (!bottomUp.empty()) glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    img.rgba.resize(bottomUp.size());
    for (int y = 0; y < h; ++y)
        std::copy_n(&bottomUp[static_cast<std::size_t>(h - 1 - y) * row], row, &img.rgba[static_cast<std::size_t>(y) * row]);
    for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;  // the window is opaque
    // The pixels and the band are taken now; the PNG is encoded and written off the frame loop.
    RGBAImage picture = Screenshot::compose(*pendingShot_, img, *appState_, Fonts::get(11, FontWeight::regular, true));
    if (!shotWriter_) shotWriter_ = std::make_unique<Screenshot::BackgroundWriter>();
    shotWriter_->write(std::move(*pendingShot_), std::move(picture));
    pendingShot_.reset();
}

void Application::dispatchPointer(const SDL_Event& e) {
    auto viewAt = [&](int x, int y, Rect* rect) -> InteractiveView* {
        if (!spectrumView_) return nullptr;
        if (spectrumRect_.contains(x, y)) {
            *rect = spectrumRect_;
            return &spectrumView_->input;
        }
        if (waterfallRect_.contains(x, y)) {
            *rect = waterfallRect_;
            return &waterfallView_->input;
        }
        return nullptr;
    };
    // The pointer's window point (top-left origin) to the view's points (bottom-left origin),
    // taken at the middle of the pointer's point: from its edge, rounding can land on the
    // neighbouring pixel column and the views would read the point drawn beside it.
    auto local = [&](int x, int y, const Rect& r) {
        return ViewPoint{((x + 0.5) * pixelScale_ - r.x) / pixelScale_,
                         (r.y + r.h - (y + 0.5) * pixelScale_) / pixelScale_};
    };
    auto pixel = [&](int v) { return static_cast<int>(v * pixelScale_); };
    Rect rect;
    switch (e.type) {
        case SDL_MOUSEMOTION: {
            InteractiveView* v = viewAt(pixel(e.motion.x), pixel(e.motion.y), &rect);
            if (hovered_ && hovered_ != v) hovered_->mouseExited();
            hovered_ = v;
            if (pressed_) {
                const ViewPoint p = local(e.motion.x, e.motion.y, pressedRect_);
                if (e.motion.state & SDL_BUTTON_LMASK) pressed_->mouseDragged(p);
                if (e.motion.state & SDL_BUTTON_RMASK) pressed_->rightMouseDragged(p);
            } else if (v) {
                v->mouseMoved(local(e.motion.x, e.motion.y, rect));
            }
            break;
        }
        case SDL_MOUSEBUTTONDOWN: {
            InteractiveView* v = viewAt(pixel(e.button.x), pixel(e.button.y), &rect);
            if (!v) break;
            pressed_ = v;
            pressedRect_ = rect;
            const ViewPoint p = local(e.button.x, e.button.y, rect);
            if (e.button.button == SDL_BUTTON_LEFT) {
                // Click counting of our own: the offscreen and some desktop drivers report none.
                const uint32_t now = SDL_GetTicks();
                const bool again = now - lastClickTicks_ <= kDoubleClickMs &&
                                   std::abs(e.button.x - lastClickX_) <= kDoubleClickSlop &&
                                   std::abs(e.button.y - lastClickY_) <= kDoubleClickSlop;
                clickCount_ = again ? clickCount_ + 1 : 1;
                lastClickTicks_ = now;
                lastClickX_ = e.button.x;
                lastClickY_ = e.button.y;
                v->mouseDown(p, clickCount_, modifiersOf(static_cast<uint16_t>(SDL_GetModState())));
            } else if (e.button.button == SDL_BUTTON_RIGHT) {
                v->rightMouseDown(p);
            }
            break;
        }
        case SDL_MOUSEBUTTONUP: {
            if (!pressed_) break;
            const ViewPoint p = local(e.button.x, e.button.y, pressedRect_);
            if (e.button.button == SDL_BUTTON_LEFT) pressed_->mouseUp(p);
            if (e.button.button == SDL_BUTTON_RIGHT) pressed_->rightMouseUp(p);
            if (!(SDL_GetMouseState(nullptr, nullptr) & (SDL_BUTTON_LMASK | SDL_BUTTON_RMASK))) pressed_ = nullptr;
            break;
        }
        case SDL_MOUSEWHEEL: {
            int mx = 0, my = 0;
            SDL_GetMouseState(&mx, &my);
            if (InteractiveView* v = viewAt(pixel(mx), pixel(my), &rect)) {
                const double dy = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.preciseY : e.wheel.preciseY;
                const double dx = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.preciseX : e.wheel.preciseX;
                v->scrollWheel(dx, dy, false, ScrollPhase::none, false,
                               modifiersOf(static_cast<uint16_t>(SDL_GetModState())));
            }
            break;
        }
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_LEAVE && hovered_) {
                hovered_->mouseExited();
                hovered_ = nullptr;
            }
            break;
        default: break;
    }
}

void Application::forwardPointer(const SDL_Event& e) {
    SlotView* page = mainWindow_->page();
    if (!page) return;
    PointerEvent p;
    const uint16_t mod = static_cast<uint16_t>(SDL_GetModState());
    p.shift = mod & KMOD_SHIFT;
    p.ctrl = mod & KMOD_CTRL;
    p.alt = mod & KMOD_ALT;
    switch (e.type) {
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (e.button.button != SDL_BUTTON_LEFT && e.button.button != SDL_BUTTON_RIGHT) return;
            p.kind = e.type == SDL_MOUSEBUTTONDOWN ? PointerEvent::Kind::down : PointerEvent::Kind::up;
            p.button = e.button.button == SDL_BUTTON_LEFT ? 0 : 1;
            p.x = e.button.x;
            p.y = e.button.y;
            break;
        case SDL_MOUSEMOTION:
            p.kind = PointerEvent::Kind::move;
            p.x = e.motion.x;
            p.y = e.motion.y;
            break;
        case SDL_MOUSEWHEEL: {
            int mx = 0, my = 0;
            SDL_GetMouseState(&mx, &my);
            const double sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
            p.kind = PointerEvent::Kind::wheel;
            p.x = mx;
            p.y = my;
            p.wheelX = sign * e.wheel.preciseX;
            p.wheelY = sign * e.wheel.preciseY;
            break;
        }
        default: return;
    }
    page->pointerEvent(p);
}

void Application::drawContent(const WindowLayout& l, int w, int h) {
    (void)w;
    // Points (origin top left) to GL pixels (origin bottom left).
    auto pixels = [&](const UIRect& r) {
        return Rect{static_cast<int>(std::lround(r.x * pixelScale_)), static_cast<int>(std::lround(r.y * pixelScale_)),
                    static_cast<int>(std::lround(r.w * pixelScale_)), static_cast<int>(std::lround(r.h * pixelScale_))};
    };
    auto viewport = [&](const Rect& r) { return GpuViewport{r.x, h - r.y - r.h, r.w, r.h}; };
    // In the kept picture a pane is drawn whole every frame, below the ImGui layer. The engine's
    // passes cover their viewport (cleared or copied in); where none ran, the pane shows the
    // window's background, as the window drawn from scratch does.
    auto pane = [&](const Rect& r, const std::function<void()>& draw) {
        const uint64_t before = gpu_ ? gpu_->passesDrawn() : 0;
        draw();
        if (!buffered_ || r.w < 1 || r.h < 1) return;
        const ImGuiDraw::PixelRect p{r.x, r.y, r.x + r.w, r.y + r.h};
        if (!gpu_ || gpu_->passesDrawn() == before) {
            const auto& bg = AppTheme::windowBg;
            windowBuffer_->clear(std::span<const ImGuiDraw::PixelRect>(&p, 1),
                                 {static_cast<float>(bg.red), static_cast<float>(bg.green), static_cast<float>(bg.blue)});
        }
        liveRects_.push_back(p);
    };
    const DisplayPlan& plan = l.plan;

    // Only visible spectrum and waterfall panes take pointer input; an underlay takes none.
    spectrumRect_ = plan.spectrum && l.spectrumPane ? pixels(*l.spectrumPane) : Rect{};
    waterfallRect_ = plan.waterfall && l.waterfallPane ? pixels(*l.waterfallPane) : Rect{};
    spectrumView_->input.boundsWidth = spectrumRect_.w / pixelScale_;
    spectrumView_->input.boundsHeight = spectrumRect_.h / pixelScale_;
    waterfallView_->input.boundsWidth = waterfallRect_.w / pixelScale_;
    waterfallView_->input.boundsHeight = waterfallRect_.h / pixelScale_;

    // One view per frame runs the engine's pass: the spectrum view in COMBO and 2D, the
    // waterfall (visible or beneath a page) in the waterfall and page modes, none in DF.
    if (plan.spectrum && spectrumRect_.w > 0)
        pane(spectrumRect_, [&] { spectrumView_->draw(viewport(spectrumRect_)); });
    if (plan.waterfall && waterfallRect_.w > 0)
        pane(waterfallRect_, [&] { waterfallView_->draw(viewport(waterfallRect_)); });
    if (plan.underlay) {
        // A page view paints over the whole page, so the waterfall beneath only keeps the frame
        // pass going and is not drawn: on a software rasteriser it cost a pass a frame, and a
        // page taller than the waterfall's history had it shaded whole every frame. A page
        // without its view shows the waterfall around its notice.
        const Rect page = pixels(l.page);
        if (page.w > 0 && page.h > 0) {
            if (mainWindow_->currentPage())
                waterfallView_->runFramePass(viewport(page));
            else
                pane(page, [&] { waterfallView_->draw(viewport(page)); });
        }
    }
    if (plan.passDriver == PassDriver::waterfall3DView || plan.passDriver == PassDriver::sphericalView) {
        // The 3-D page draws its GPU view and runs the engine's per-frame pass; a page without
        // one keeps the pass going here.
        const Rect page = pixels(l.page);
        SlotView* view = mainWindow_->currentPage();
        bool drawn = false;
        if (view) pane(page, [&] { drawn = view->drawGpu(viewport(page)); });
        if (drawn) return;
        if (!engine_->isSetUp && page.w > 0) {
            engine_->setup(page.w);
            engine_->updateColormap(*colormapColors(appState_->colormap.get()));
        }
        ++engine_->frameCounter;
        engine_->runComputePass(*appState_);
    }
}

void Application::handleKeyDown(const SDL_Event& e) {
    if (!mainWindow_ || e.type != SDL_KEYDOWN) return;
    KeyPress key;
    const SDL_Keycode sym = e.key.keysym.sym;
    if (sym >= 0x20 && sym < 0x7F) key.character = static_cast<char32_t>(sym);
    if (sym == SDLK_KP_PLUS) key.character = U'+';
    if (sym == SDLK_KP_MINUS) key.character = U'-';
    if (sym == SDLK_LEFT) key.arrow = KeyPress::Arrow::left;
    if (sym == SDLK_RIGHT) key.arrow = KeyPress::Arrow::right;
    if (sym == SDLK_DOWN) key.arrow = KeyPress::Arrow::down;
    if (sym == SDLK_UP) key.arrow = KeyPress::Arrow::up;
    key.escape = sym == SDLK_ESCAPE;
    const uint16_t mod = e.key.keysym.mod;
    key.ctrl = mod & KMOD_CTRL;
    key.alt = mod & KMOD_ALT;
    key.super = mod & KMOD_GUI;
    key.shift = mod & KMOD_SHIFT;
    mainWindow_->keyDown(key, ImGui::GetIO().WantTextInput);
}

void Application::drawNoGpuNotice() {
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 1));
    ImGui::Begin("##nogpu", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoSavedSettings);
    const char* text = "OpenGL 4.5 is not available on this device";
    ImGui::SetWindowFontScale(2.0f);
    const ImVec2 size = ImGui::CalcTextSize(text);
    ImGui::SetCursorPos({(io.DisplaySize.x - size.x) / 2, (io.DisplaySize.y - size.y) / 2});
    ImGui::TextColored(ImVec4(1, 0.2f, 0.2f, 1), "%s", text);
    ImGui::End();
    ImGui::PopStyleColor();
}

bool Application::frame() {
    const auto started = std::chrono::steady_clock::now();
    bool open = true;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        // ImGui's input goes through the queue; the back-end keeps the rest.
        if (!input_.push(event)) ImGui_ImplSDL2_ProcessEvent(&event);
        if (event.type == SDL_QUIT) open = false;
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
            event.window.windowID == SDL_GetWindowID(window_))
            open = false;
        // Keys go to the router first; it skips them while a text field is being edited.
        if (event.type == SDL_KEYDOWN) handleKeyDown(event);
        if (engine_ && mainWindow_) forwardPointer(event);
        if (engine_ && !ImGui::GetIO().WantCaptureMouse) dispatchPointer(event);
    }
    if (placeUntil_ > 0) {
        WindowFrame f;
        if (SDL_GetWindowBordersSize(window_, &f.top, &f.left, &f.bottom, &f.right) == 0 && (f.top || f.left || f.bottom || f.right))
            placeInUsableArea(/*shown=*/true);
        else if (monotonicSeconds() > placeUntil_)
            placeUntil_ = 0;
    }
    MainQueue::shared().drain();
    // Every display mode: the DF page has no engine view to run it.
    if (engine_) engine_->runFramePass(*appState_);

    int w = 0, h = 0, ww = 0, wh = 0;
    SDL_GL_GetDrawableSize(window_, &w, &h);
    SDL_GetWindowSize(window_, &ww, &wh);
    pixelScale_ = ww > 0 ? static_cast<double>(w) / ww : 1.0;

    // With the engine the window is drawn into a picture kept between frames, by parts.
    liveRects_.clear();
    bool lost = false;
    if (engine_ && !windowBuffer_) {
        windowBuffer_ = std::make_unique<ImGuiDraw::WindowBuffer>();
        redraw_ = std::make_unique<ImGuiDraw::RedrawRegion>();
    }
    buffered_ = windowBuffer_ != nullptr;
    if (buffered_) windowBuffer_->begin(w, h, &lost);
    if (lost) redraw_->invalidate();
    glViewport(0, 0, w, h);
    if (!buffered_) {
        const auto& bg = AppTheme::windowBg;
        glClearColor(static_cast<float>(bg.red), static_cast<float>(bg.green), static_cast<float>(bg.blue), 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    const double nowSeconds = monotonicSeconds();
    const double dt = lastFrameSeconds_ > 0 ? std::min(0.25, nowSeconds - lastFrameSeconds_) : 1.0 / 60;
    lastFrameSeconds_ = nowSeconds;
    if (mainWindow_) {
        lastLayout_ = std::make_unique<WindowLayout>(mainWindow_->layout(ww, wh));
        drawContent(*lastLayout_, w, h);
        if (keepFrames_ && buffered_) keepPanes(w, h);
    }
    if (engine_) engine_->finishFramePass(*appState_);

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // Key and button transitions, one per key and button a frame, and the pointer where the
    // events put it (window-relative, so right after the window has moved).
    input_.apply(ImGui::GetIO());
    ImGui::NewFrame();
    if (!engine_) drawNoGpuNotice();
    if (mainWindow_) mainWindow_->draw(*lastLayout_, dt);
    ImGui::Render();
    if (pointerShape_) pointerShape_->follow(ImGui::GetMouseCursor(), ImGui::GetIO().MouseDrawCursor);
    glViewport(0, 0, w, h);
    if (keepFrames_) {
        keptLists_.clear();
        const ImDrawData* data = ImGui::GetDrawData();
        for (int n = 0; n < data->CmdListsCount; ++n)
            keptLists_.emplace_back(data->CmdLists[n]->CloneOutput(), [](ImDrawList* l) { IM_DELETE(l); });
    }
    if (buffered_) {
        drawBufferedUI(w, h);
    } else {
        if (!mergedDrawList_) mergedDrawList_ = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
        ImGuiDraw::mergeLists(ImGui::GetDrawData(), *mergedDrawList_);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    writePendingScreenshot(w, h);
    SDL_GL_SwapWindow(window_);

    ++frames_;
    if (frames_ == 1) logLine("Brindlemoor: first frame drawn");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    frameTimeTotal_ += ms;
    frameTimeWorst_ = std::max(frameTimeWorst_, ms);
    return open;
}

void Application::drawBufferedUI(int w, int h) {
    ImDrawData* data = ImGui::GetDrawData();
    const std::vector<ImGuiDraw::PixelRect> rects = redraw_->update(*data, ImGui::GetIO().Fonts->TexID, liveRects_);
    lastRedrawn_ = rects;
    // The parts to draw again start from the background, except the panes drawn this frame and
    // the pictures that cover theirs whole.
    std::vector<ImGuiDraw::PixelRect> background, covered = ImGuiDraw::opaqueAreas(*data);
    covered.insert(covered.end(), liveRects_.begin(), liveRects_.end());
    for (const auto& r : rects) {
        const auto pieces = ImGuiDraw::subtract(r, covered);
        background.insert(background.end(), pieces.begin(), pieces.end());
    }
    const auto& bg = AppTheme::windowBg;
    windowBuffer_->clear(background, {static_cast<float>(bg.red), static_cast<float>(bg.green), static_cast<float>(bg.blue)});
    if (redraw_->lastWasFull()) {
        if (!mergedDrawList_) mergedDrawList_ = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
        ImGuiDraw::mergeLists(data, *mergedDrawList_);
    } else {
        if (!clippedDrawList_) clippedDrawList_ = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
        ImGuiDraw::clipToRects(data, rects, *clippedDrawList_);
    }
    glViewport(0, 0, w, h);
    ImGui_ImplOpenGL3_RenderDrawData(data);
    windowBuffer_->present();
}

bool Application::lastFrameDrawnByParts() const { return buffered_ && redraw_ && !redraw_->lastWasFull(); }

void Application::keepPanes(int w, int h) {
    if (w != keptPanesW_ || h != keptPanesH_) {
        if (keptPanesFbo_) glDeleteFramebuffers(1, &keptPanesFbo_);
        if (keptPanesColor_) glDeleteTextures(1, &keptPanesColor_);
        glCreateTextures(GL_TEXTURE_2D, 1, &keptPanesColor_);
        glTextureStorage2D(keptPanesColor_, 1, GL_RGBA8, w, h);
        glCreateFramebuffers(1, &keptPanesFbo_);
        glNamedFramebufferTexture(keptPanesFbo_, GL_COLOR_ATTACHMENT0, keptPanesColor_, 0);
        keptPanesW_ = w;
        keptPanesH_ = h;
    }
    windowBuffer_->copyTo(keptPanesFbo_, liveRects_);
    windowBuffer_->bind();
}

std::vector<uint8_t> Application::redrawLastFrameInFull() {
    std::vector<uint8_t> out;
    if (!buffered_ || !windowBuffer_ || keptLists_.empty() || !keptPanesFbo_) return out;
    int w = 0, h = 0, ww = 0, wh = 0;
    SDL_GL_GetDrawableSize(window_, &w, &h);
    SDL_GetWindowSize(window_, &ww, &wh);
    if (w != keptPanesW_ || h != keptPanesH_) return out;
    windowBuffer_->bind();
    const auto& bg = AppTheme::windowBg;
    glViewport(0, 0, w, h);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(static_cast<float>(bg.red), static_cast<float>(bg.green), static_cast<float>(bg.blue), 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    GLint target = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
    for (const auto& r : liveRects_)
        glBlitNamedFramebuffer(keptPanesFbo_, static_cast<GLuint>(target), r.x0, h - r.y1, r.x1, h - r.y0, r.x0,
                               h - r.y1, r.x1, h - r.y0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    std::vector<ImDrawList*> lists;
    ImDrawData data;
    data.Valid = true;
    for (auto& l : keptLists_) {
        lists.push_back(l.get());
        data.TotalVtxCount += l->VtxBuffer.Size;
        data.TotalIdxCount += l->IdxBuffer.Size;
    }
    data.CmdLists = lists.data();
    data.CmdListsCount = static_cast<int>(lists.size());
    data.DisplayPos = ImVec2(0, 0);
    data.DisplaySize = ImVec2(static_cast<float>(ww), static_cast<float>(wh));
    data.FramebufferScale = ImVec2(ww > 0 ? static_cast<float>(w) / ww : 1.0f, wh > 0 ? static_cast<float>(h) / wh : 1.0f);
    // Scrolled pictures drawn whole too, not copied from what the frame kept of them.
    ImGuiDraw::setImageScrolling(false);
    ImGui_ImplOpenGL3_RenderDrawData(&data);
    ImGuiDraw::setImageScrolling(true);
    std::vector<uint8_t> bottomUp(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // What the next frame finds kept is this picture, not the one drawn by parts.
    redraw_->invalidate();
    const size_t row = static_cast<size_t>(w) * 4;
    out.resize(bottomUp.size());
    for (int y = 0; y < h; ++y)
        std::copy_n(&bottomUp[static_cast<size_t>(h - 1 - y) * row], row, &out[static_cast<size_t>(y) * row]);
    return out;
}

int Application::run(const std::atomic<bool>& stop) {
    // Our own pacer: the offscreen driver and some desktops do not block on vsync.
    FramePacer pacer(FramePacer::Clock::now(), std::chrono::microseconds(16667));
    while (!stop.load() && frame()) {
        const auto now = FramePacer::Clock::now();
        const auto next = pacer.next(now);
        if (next > now) std::this_thread::sleep_until(next);
    }
    shutdown();
    return 0;
}

void Application::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    if (pendingShot_) Screenshot::discard(*pendingShot_);
    if (shotWriter_) shotWriter_->finish();  // the pictures already taken are written
    logLine("AppDelegate: applicationWillTerminate — saving settings and shutting down");
    if (knob_) knob_->stop();
    // "Settings saved" is the last word at exit: the engine's stop lines and the frame-time
    // summary come first. The engine hands its state changes to the main queue, which no longer
    // runs, so what is saved is the state the user left.
    if (engine_ && appState_) engine_->shutdown(*appState_);  // recordings finalised, threads joined
    // The wisdom worker may still be measuring (and may log about it): it ends before the save too.
    FFTWWisdom::stop();
    if (frames_ > 0)
        logf("Brindlemoor: exiting after {} frames (frame time mean {:.2f} ms, worst {:.2f} ms)", frames_,
             frameTimeTotal_ / static_cast<double>(frames_), frameTimeWorst_);
    if (appState_) appState_->saveSettings();
    // What the engine and its workers posted for this AppState must not reach a later one.
    MainQueue::shared().clear();
}

}  // namespace bm
