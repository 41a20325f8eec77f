/*
 * Finds the desktop folder, claims a new file name there and encodes a window picture into it as
 * PNG. A Pending carries the open descriptor from reserve() to its end in writePNG() or discard(),
 * and either sets the descriptor to -1, so a Pending is used up once. Between the two, compose()
 * may add the settings band. BackgroundWriter moves the encoding to one worker thread, fed through
 * a queue under its mutex.
 */
#include "ui/frontpanel/screenshot.h"

#include "platform/log.h"
#include "platform/thread.h"
#include "state/app_state.h"
#include "ui/frontpanel/front_panel_model.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image_write.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace bm::Screenshot {
namespace fs = std::filesystem;

fs::path desktopFolder() {
    // The variable's folder is taken without checking that it exists; if it doesn't, the failure
    // shows when reserve() tries to create the file.
    if (const char* x = std::getenv("XDG_DESKTOP_DIR"); x && *x) return x;
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::error_code ec;
        const fs::path desk = fs::path(home) / "Desktop";
        if (fs::is_directory(desk, ec)) return desk;
        return home;
    }
    return ".";
}

Created createExclusive(const fs::path& folder, const std::string& base) {
    for (int n = 0; n < 1000; ++n) {
        const std::string name = base + (n == 0 ? "" : "-" + std::to_string(n)) + ".png";
        // O_EXCL makes the check for an existing name and the creation one step, so two programs
        // saving at once can't claim the same file.
        const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return {name, fd, {}};
        // Only a taken name is worth another number. Other errors, such as a missing folder, would
        // repeat for each of the 1000 names.
        if (errno != EEXIST) return {{}, -1, std::strerror(errno)};
    }
    return {{}, -1, "too many screenshots with the same time"};
}

namespace {

// Blends the glyphs of `text` from the font atlas into the image, baseline at `baseline`.
void drawText(RGBAImage& img, double x, double baseline, const std::string& text, ImFont* font,
              const std::uint8_t rgb[3]) {
    if (!font || !font->ContainerAtlas) return;
    ImFontAtlas* atlas = font->ContainerAtlas;
    unsigned char* pixels = atlas->TexPixelsAlpha8;
    // The atlas may hold its pixels as plain alpha or as RGBA. Without the alpha copy the fourth
    // byte of each RGBA texel serves as coverage, and with neither nothing is drawn.
    const bool rgba = pixels == nullptr;
    if (rgba && !atlas->TexPixelsRGBA32) return;
    const int tw = atlas->TexWidth, th = atlas->TexHeight;
    const double top = baseline - font->Ascent;
    const char* s = text.c_str();
    const char* end = s + text.size();
    while (s < end) {
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, s, end);
        if (n <= 0) break;
        s += n;
        const ImFontGlyph* g = font->FindGlyph(static_cast<ImWchar>(c));
        if (!g) continue;
        // The atlas may hold a glyph oversampled: sample it over the glyph's own size.
        const int dw = static_cast<int>(std::lround(g->X1 - g->X0)), dh = static_cast<int>(std::lround(g->Y1 - g->Y0));
        const int ox = static_cast<int>(std::lround(x + g->X0)), oy = static_cast<int>(std::lround(top + g->Y0));
        for (int yy = 0; yy < dh; ++yy)
            for (int xx = 0; xx < dw; ++xx) {
                const int px = ox + xx, py = oy + yy;
                if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
                // Takes the texel under the centre of each output pixel. A glyph 8 pixels wide
                // stored over 16 texels reads texels 1, 3, 5 and so on from its left edge. The
                // clamp keeps rounding at the atlas border inside the array.
                const int ax = std::clamp(static_cast<int>((g->U0 + (g->U1 - g->U0) * (xx + 0.5f) / static_cast<float>(dw)) * static_cast<float>(tw)), 0, tw - 1);
                const int ay = std::clamp(static_cast<int>((g->V0 + (g->V1 - g->V0) * (yy + 0.5f) / static_cast<float>(dh)) * static_cast<float>(th)), 0, th - 1);
                const std::size_t ai = static_cast<std::size_t>(ay) * static_cast<std::size_t>(tw) + static_cast<std::size_t>(ax);
                const int alpha = rgba ? reinterpret_cast<const std::uint8_t*>(atlas->TexPixelsRGBA32)[ai * 4 + 3] : pixels[ai];
                std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(py) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(px)) * 4];
                // Integer blend by coverage: 217 over 20 at alpha 128 gives (20 * 127 + 217 * 128)
                // / 255 = 118. The image's own alpha byte stays as it was.
                for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((p[k] * (255 - alpha) + rgb[k] * alpha) / 255);
            }
        x += g->AdvanceX;
    }
}

// Callback for the PNG encoder. It returns nothing, so a failure is kept in the pair's second
// member, which turns later calls into no-ops and is checked by writePNG(). The loop is needed
// because write() may take only part of the bytes.
void writeToFd(void* context, void* data, int size) {
    auto* state = static_cast<std::pair<int, bool>*>(context);
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0 && state->second) {
        const ssize_t n = ::write(state->first, bytes, static_cast<std::size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            state->second = false;
            return;
        }
        bytes += n;
        size -= static_cast<int>(n);
    }
}

}  // namespace

RGBAImage withBanner(const RGBAImage& image, const std::string& text, ImFont* font) {
    RGBAImage out;
    out.width = image.width;
    out.height = image.height + FrontPanelModel::bannerHeight;
    out.rgba = image.rgba;
    // Rows run top to bottom and the width is unchanged, so the band is simply the bytes added at
    // the end. A 100 x 50 picture grows from 20000 to 34400 bytes with a 36-pixel band.
    out.rgba.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
    const std::uint8_t bg[4] = {20, 20, 26, 255};  // (0.08, 0.08, 0.10)
    for (std::size_t i = image.rgba.size(); i < out.rgba.size(); i += 4) std::memcpy(&out.rgba[i], bg, 4);
    const std::uint8_t fg[3] = {217, 217, 217};  // 0.85
    drawText(out, 12, out.height - 11, text, font, fg);
    return out;
}

// On success the caller owns an open descriptor that no destructor closes: it must go to
// writePNG() or discard().
std::optional<Pending> reserve(const fs::path& folder, std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    Created c = createExclusive(folder, FrontPanelModel::screenshotBaseName(local));
    if (c.fd < 0) {
        logf("Screenshot save failed: {}", c.error);
        return std::nullopt;
    }
    return Pending{folder, std::move(c), now};
}

// Does nothing once the descriptor is -1, so a call after a successful writePNG() can't delete the
// saved picture.
void discard(Pending& p) {
    if (p.file.fd < 0) return;
    ::close(p.file.fd);
    p.file.fd = -1;
    std::error_code ec;
    fs::remove(p.folder / p.file.name, ec);
}

RGBAImage compose(const Pending& p, const RGBAImage& window, const AppState& a, ImFont* font) {
    // An empty window goes through without a band. Otherwise a picture of height 0 would gain the
    // band's rows and pass the size check in writePNG().
    if (!a.screenshotMetadata.get() || window.width <= 0 || window.height <= 0) return window;
    std::tm local{};
    // Uses the time of the claim, not of the drawing, so the band and the file name agree.
    localtime_r(&p.when, &local);
    return withBanner(window, FrontPanelModel::metadataLine(a, local), font);
}

bool write(Pending& p, const RGBAImage& window, const AppState& a, ImFont* font) {
    return writePNG(p, compose(p, window, a, font));
}

bool writePNG(Pending& p, const RGBAImage& img) {
    if (p.file.fd < 0) return false;
    if (img.width <= 0 || img.height <= 0) {
        discard(p);
        logLine("Screenshot save failed: the window has no pixels");
        return false;
    }
    std::pair<int, bool> sink{p.file.fd, true};
    const int ok = stbi_write_png_to_func(writeToFd, &sink, img.width, img.height, 4, img.rgba.data(), img.width * 4);
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    // The result counts because some file systems report a failed write only on closing.
    const bool closed = ::close(p.file.fd) == 0;
    p.file.fd = -1;
    if (!ok || !sink.second || !closed) {
        std::error_code ec;
        fs::remove(p.folder / p.file.name, ec);  // no half-written picture left behind
        logf("Screenshot save failed: {}", std::strerror(err ? err : EIO));
        return false;
    }
    logf("Screenshot saved: {}", p.file.name);
    return true;
}

bool save(const RGBAImage& window, const AppState& a, const fs::path& folder, std::time_t now, ImFont* font) {
    auto p = reserve(folder, now);
    return p && write(*p, window, a, font);
}

BackgroundWriter::~BackgroundWriter() { finish(); }

void BackgroundWriter::write(Pending pending, RGBAImage picture) {
    {
        std::lock_guard lock(mutex_);
        // True on the first call and after finish(), which leaves stopping_ set; it must be
        // cleared before the new thread reads it. That thread waits for the mutex held here, so it
        // first looks at the queue when the picture is already in it.
        if (!thread_.joinable()) {
            stopping_ = false;
            if (std::optional<std::thread> writer = tryStartThread([this] { run(); })) thread_ = std::move(*writer);
        }
        if (thread_.joinable()) {
            // Both are moved from only once a thread exists, so the fallback below still has them
            // whole.
            queue_.emplace_back(std::move(pending), std::move(picture));
            wake_.notify_one();
            return;
        }
    }
    // No thread to be had (the address space is full): written here rather than lost.
    writePNG(pending, picture);
}

void BackgroundWriter::finish() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // Joined without the mutex, which run() needs to empty the queue.
    if (thread_.joinable()) thread_.join();
}

void BackgroundWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Stopping counts only when the queue is empty: with three pictures waiting, all three are
        // written first.
        if (queue_.empty()) return;  // stopping, and everything written
        auto job = std::move(queue_.front());
        queue_.pop_front();
        // Encoding runs unlocked, so write() can queue further pictures meanwhile without waiting
        // for it.
        lock.unlock();
        writePNG(job.first, job.second);
        lock.lock();
    }
}

}  // namespace bm::Screenshot
