#include "ui/imgui/plot_layer.h"

#include "platform/log.h"
#include "ui/imgui/redraw_region.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace bm::ImGuiDraw {
namespace {

enum class Kind { lineStrip, points, roundPoints, fill, image, clear };

struct Entry {
    Kind kind = Kind::lineStrip;
    float size = 1;
    ImTextureID texture = nullptr;
    ImU32 color = 0;  // clear's
    // Pieces of the frame's vertex array: runs of finite points, drawn in one call.
    std::size_t firstPiece = 0, pieceCount = 0;
    std::uint64_t key = 0;
    ImVec4 bounds{0, 0, 0, 0};
};

// One frame's plots. The lists that refer to them are drawn before the next frame starts
// (and again, for a screenshot, before then), so they live until the next frame adds its own.
struct Frame {
    const ImGuiContext* context = nullptr;
    int frame = -1;
    std::deque<Entry> entries;
    std::vector<ImDrawVert> vertices;
    std::vector<GLint> firsts;
    std::vector<GLsizei> counts;
    std::uint64_t generation = 0;  // changes whenever the vertices do
};
Frame& storage() {
    static Frame f;  // the render thread's
    return f;
}
// The storage, emptied when a new frame (or another ImGui context) adds its first plot.
Frame& frame() {
    Frame& f = storage();
    const ImGuiContext* context = ImGui::GetCurrentContext();
    const int now = context ? ImGui::GetFrameCount() : 0;
    if (f.frame != now || f.context != context) {
        f.frame = now;
        f.context = context;
        f.entries.clear();
        f.vertices.clear();
        f.firsts.clear();
        f.counts.clear();
        ++f.generation;
    }
    return f;
}

// A 64-bit mix of the bytes a plot is drawn from (a change of any of them changes the picture).
struct Hash {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    void add(std::uint64_t v) {
        h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    void bytes(const void* p, std::size_t n) {
        const auto* c = static_cast<const unsigned char*>(p);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, c + i, 8);
            add(v);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, c + i, n - i);
        add(tail ^ (static_cast<std::uint64_t>(n) << 56));
    }
    void f(float v) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        add(u);
    }
};

bool finite(const ImVec2& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The most rows of an image that fills copy from.
constexpr int kFillRows = 128;

// An image of one colour that fills copy from (see fillFrom).
struct FillImage {
    GLuint fbo = 0, texture = 0;
    int width = 0, height = 0;
    bool windowOrder = false;
    ImU32 color = 0;
    std::uint64_t used = 0;
};

struct Gl {
    SDL_GLContext context = nullptr;  // the objects' own
    GLuint programs[3] = {0, 0, 0};  // plain, round dots, textured
    GLint proj[3] = {-1, -1, -1}, pointSize[3] = {-1, -1, -1};
    GLuint vao = 0, vbo = 0;
    std::uint64_t uploaded = 0;
    bool failed = false;
    FillImage fills[4];
    std::uint64_t fillUses = 0;
};
Gl& gl() {
    static Gl g;
    return g;
}

GLuint compile(GLenum type, const char* source) {
    const GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        // Without its program a plot is not drawn: say why rather than leave the page blank.
        char log[1024] = {};
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        logf("Plot layer: shader not compiled: {}", log);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

GLuint link(const char* fragmentBody) {
    static const char* vs =
        "#version 330 core\n"
        "layout(location = 0) in vec2 pos;\n"
        "layout(location = 1) in vec2 uv;\n"
        "layout(location = 2) in vec4 col;\n"
        "uniform mat4 proj;\n"
        "uniform float pointSize;\n"
        "out vec2 vUv;\n"
        "out vec4 vCol;\n"
        "void main() { vUv = uv; vCol = col; gl_PointSize = pointSize; gl_Position = proj * vec4(pos, 0, 1); }\n";
    const std::string fs = std::string("#version 330 core\nin vec2 vUv;\nin vec4 vCol;\nuniform sampler2D tex;\n"
                                       "out vec4 outColor;\nvoid main() {\n") +
                           fragmentBody + "}\n";
    const GLuint v = compile(GL_VERTEX_SHADER, vs), f = compile(GL_FRAGMENT_SHADER, fs.c_str());
    GLuint p = 0;
    if (v && f) {
        p = glCreateProgram();
        glAttachShader(p, v);
        glAttachShader(p, f);
        glLinkProgram(p);
        GLint ok = 0;
        glGetProgramiv(p, GL_LINK_STATUS, &ok);
        if (!ok) {
            char log[1024] = {};
            glGetProgramInfoLog(p, sizeof log, nullptr, log);
            logf("Plot layer: program not linked: {}", log);
            glDeleteProgram(p);
            p = 0;
        }
    }
    if (v) glDeleteShader(v);
    if (f) glDeleteShader(f);
    return p;
}

bool ready() {
    Gl& g = gl();
    if (g.context != SDL_GL_GetCurrentContext()) g = Gl{};  // names of another context mean nothing here
    if (g.vao) return true;
    if (g.failed) return false;
    g.context = SDL_GL_GetCurrentContext();
    // Three programs, not one with a branch: a software rasteriser runs both sides of a branch
    // on every pixel of a textured quad.
    const char* bodies[3] = {
        "outColor = vCol;\n",
        "vec2 d = gl_PointCoord * 2.0 - 1.0;\nif (dot(d, d) > 1.0) discard;\noutColor = vCol;\n",
        "outColor = vCol * texture(tex, vUv);\n",
    };
    for (int k = 0; k < 3; ++k) {
        g.programs[k] = link(bodies[k]);
        if (!g.programs[k]) {
            g.failed = true;
            return false;
        }
        g.proj[k] = glGetUniformLocation(g.programs[k], "proj");
        g.pointSize[k] = glGetUniformLocation(g.programs[k], "pointSize");
    }
    GLint vao = 0, buffer = 0;
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
    glGenVertexArrays(1, &g.vao);
    glGenBuffers(1, &g.vbo);
    glBindVertexArray(g.vao);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glEnableVertexAttribArray(2);
    const auto stride = static_cast<GLsizei>(sizeof(ImDrawVert));
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
    glBindVertexArray(static_cast<GLuint>(vao));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer));
    return true;
}

void deleteFill(FillImage& f) {
    if (f.fbo) glDeleteFramebuffers(1, &f.fbo);
    if (f.texture) glDeleteTextures(1, &f.texture);
    f = FillImage{};
}

// A framebuffer of at least width × height pixels all of `color`, kept between frames. In the
// window's own order (rows top down, bytes as the window's) a copy from it into the window is
// a copy of memory for llvmpipe, where a scissored clear is a quad shaded pixel by pixel.
GLuint fillFrom(int width, int height, bool windowOrder, ImU32 color) {
    Gl& g = gl();
    const auto same = [&](const FillImage& f) { return f.fbo && f.windowOrder == windowOrder && f.color == color; };
    FillImage* f = std::find_if(std::begin(g.fills), std::end(g.fills), same);
    if (f == std::end(g.fills))
        f = std::min_element(std::begin(g.fills), std::end(g.fills),
                             [](const FillImage& a, const FillImage& b) { return a.used < b.used; });
    f->used = ++g.fillUses;
    if (same(*f) && f->width >= width && f->height >= height) return f->fbo;
    if (same(*f)) width = std::max(width, f->width), height = std::max(height, f->height);
    deleteFill(*f);
    f->used = g.fillUses;
    glCreateTextures(GL_TEXTURE_2D, 1, &f->texture);
    if (windowOrder) {
        // Unsized RGBA from BGRA bytes: the driver may store it as BGRA, as windows are.
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        glBindTexture(GL_TEXTURE_2D, f->texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    } else {
        glTextureStorage2D(f->texture, 1, GL_RGBA8, width, height);
    }
    glCreateFramebuffers(1, &f->fbo);
    glNamedFramebufferTexture(f->fbo, GL_COLOR_ATTACHMENT0, f->texture, 0);
    if (glCheckNamedFramebufferStatus(f->fbo, GL_READ_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        deleteFill(*f);
        return 0;
    }
    f->width = width;
    f->height = height;
    f->windowOrder = windowOrder;
    f->color = color;
    const ImVec4 c = ImGui::ColorConvertU32ToFloat4(color);
    const GLfloat rgba[4] = {c.x, c.y, c.z, 1};
    glClearNamedFramebufferfv(f->fbo, GL_COLOR, 0, rgba);  // the whole image: no scissor applies
    return f->fbo;
}

void drawEntry(const ImDrawList*, const ImDrawCmd* cmd) {
    const auto* e = static_cast<const Entry*>(cmd->UserCallbackData);
    const ImDrawData* data = ImGui::GetDrawData();
    if (!e || !data) return;
    const PixelRect clip = scissorOf(*data, cmd->ClipRect);
    if (clip.empty()) return;
    const int fbHeight = static_cast<int>(data->DisplaySize.y * data->FramebufferScale.y);
    if (e->kind == Kind::clear) {
        // The rectangle is the command's clip (see addFill), copied from an image of the colour.
        const int fbWidth = static_cast<int>(data->DisplaySize.x * data->FramebufferScale.x);
        const PixelRect r = intersect(clip, {0, 0, fbWidth, fbHeight});
        if (r.empty()) return;
        if (ready()) {
            GLint target = 0;
            glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
            // The window's rows are kept top down: read the image upside down so the copy keeps
            // its rows in memory order (all rows are alike, so the picture is the same).
            const bool windowOrder = target == 0;
            const PixelRect whole = intersect(scissorOf(*data, e->bounds), {0, 0, fbWidth, fbHeight});
            // The image is the fill's width and at most kFillRows tall, copied in bands: a
            // page's background at 3840 x 2160 would otherwise keep 30 MB for one colour.
            const int w = std::max(whole.x1 - whole.x0, r.x1 - r.x0);
            const int h = std::min(kFillRows, std::max(whole.y1 - whole.y0, r.y1 - r.y0));
            // Clears and blits are scissored too: off while the image is made and copied.
            const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
            glDisable(GL_SCISSOR_TEST);
            const GLuint from = fillFrom(w, h, windowOrder, e->color);
            for (int y = r.y0; from && y < r.y1; y += h) {
                const int rw = r.x1 - r.x0, rh = std::min(h, r.y1 - y);
                glBlitNamedFramebuffer(from, static_cast<GLuint>(target), 0, windowOrder ? rh : 0, rw, windowOrder ? 0 : rh,
                                       r.x0, fbHeight - (y + rh), r.x1, fbHeight - y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            }
            if (scissor) glEnable(GL_SCISSOR_TEST);
            if (from) return;
        }
        GLfloat previous[4];
        glGetFloatv(GL_COLOR_CLEAR_VALUE, previous);
        const ImVec4 c = ImGui::ColorConvertU32ToFloat4(e->color);
        glScissor(clip.x0, fbHeight - clip.y1, clip.x1 - clip.x0, clip.y1 - clip.y0);
        glClearColor(c.x, c.y, c.z, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(previous[0], previous[1], previous[2], previous[3]);
        return;
    }
    if (e->pieceCount == 0 || !ready()) return;
    const Frame& fr = storage();
    Gl& g = gl();

    // The back-end binds its program, vertex array and buffer once for the whole pass.
    GLint program = 0, vao = 0, buffer = 0, texture = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);

    glBindVertexArray(g.vao);
    glBindBuffer(GL_ARRAY_BUFFER, g.vbo);
    // The frame's plots in one upload: a software rasteriser finishes every queued draw that
    // reads a buffer before that buffer is written again.
    if (g.uploaded != fr.generation) {
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(fr.vertices.size() * sizeof(ImDrawVert)),
                     fr.vertices.data(), GL_STREAM_DRAW);
        g.uploaded = fr.generation;
    }
    const float scale = data->FramebufferScale.x > 0 ? data->FramebufferScale.x : 1;
    const float pixels = std::max(1.0f, e->size * scale);
    // A round dot of three pixels or fewer covers its whole square: drawn without the discard.
    const bool round = e->kind == Kind::roundPoints && pixels > 3;
    const int which = e->kind == Kind::image ? 2 : round ? 1 : 0;
    glUseProgram(g.programs[which]);
    const float l = data->DisplayPos.x, r = data->DisplayPos.x + data->DisplaySize.x;
    const float t = data->DisplayPos.y, b = data->DisplayPos.y + data->DisplaySize.y;
    const float ortho[16] = {2.0f / (r - l), 0, 0, 0, 0, 2.0f / (t - b), 0, 0, 0, 0, -1, 0,
                             (r + l) / (l - r), (t + b) / (b - t), 0, 1};
    glUniformMatrix4fv(g.proj[which], 1, GL_FALSE, ortho);
    glUniform1f(g.pointSize[which], pixels);
    glScissor(clip.x0, fbHeight - clip.y1, clip.x1 - clip.x0, clip.y1 - clip.y0);
    GLenum primitive = GL_LINE_STRIP;
    if (e->kind == Kind::points || e->kind == Kind::roundPoints) {
        primitive = GL_POINTS;
        glEnable(GL_PROGRAM_POINT_SIZE);
    } else if (e->kind == Kind::fill || e->kind == Kind::image) {
        primitive = GL_TRIANGLE_STRIP;
    } else if (pixels > 1.5f) {
        glLineWidth(std::round(pixels));
    }
    if (e->kind == Kind::image) {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(e->texture)));
    }
    glMultiDrawArrays(primitive, fr.firsts.data() + e->firstPiece, fr.counts.data() + e->firstPiece,
                      static_cast<GLsizei>(e->pieceCount));
    if (primitive == GL_POINTS) glDisable(GL_PROGRAM_POINT_SIZE);
    if (primitive == GL_LINE_STRIP && pixels > 1.5f) glLineWidth(1);

    glUseProgram(static_cast<GLuint>(program));
    glBindVertexArray(static_cast<GLuint>(vao));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
}

ImVec4 cut(const ImVec4& a, const ImVec4& b) {
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::min(a.z, b.z), std::min(a.w, b.w)};
}

// Adds the callback for `e` with `clip` cut to the list's current clip rectangle.
void add(ImDrawList* list, Entry& e, const ImVec4& clip) {
    const ImVec4 within = cut(clip, list->_ClipRectStack.Size ? list->_ClipRectStack.back() : clip);
    Hash h;
    h.add(e.key);
    h.f(within.x), h.f(within.y), h.f(within.z), h.f(within.w);
    e.key = h.h;
    e.bounds = cut(e.bounds, within);
    list->PushClipRect({within.x, within.y}, {within.z, within.w}, false);
    list->AddCallback(drawEntry, &e);
    list->PopClipRect();
}

}  // namespace

void addPlot(ImDrawList* list, std::span<const ImVec2> points, const PlotStyle& style, const ImVec4& clip,
             std::span<const ImU32> colors) {
    if (!list || points.empty()) return;
    if (!colors.empty() && colors.size() != points.size()) colors = {};
    Frame& fr = frame();
    Entry& e = fr.entries.emplace_back();
    e.kind = style.mode == PlotMode::points        ? Kind::points
             : style.mode == PlotMode::roundPoints ? Kind::roundPoints
             : style.mode == PlotMode::fillToBaseline ? Kind::fill
                                                      : Kind::lineStrip;
    e.size = std::isfinite(style.size) && style.size > 0 ? style.size : 1;
    e.firstPiece = fr.firsts.size();
    const bool fill = e.kind == Kind::fill;
    const bool dots = e.kind == Kind::points || e.kind == Kind::roundPoints;
    const float base = std::isfinite(style.baseline) ? style.baseline : 0;
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    const std::size_t start = fr.vertices.size();
    auto vertex = [&](ImVec2 p, ImU32 c) {
        fr.vertices.push_back({p, {0, 0}, c});
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    };
    std::size_t pieceStart = fr.vertices.size();
    auto endPiece = [&] {
        const std::size_t n = fr.vertices.size() - pieceStart;
        // A strip needs two points (a fill two columns); lone dots are pieces of their own.
        if (n >= (dots ? 1u : fill ? 4u : 2u)) {
            fr.firsts.push_back(static_cast<GLint>(pieceStart));
            fr.counts.push_back(static_cast<GLsizei>(n));
        } else {
            fr.vertices.resize(pieceStart);
        }
        pieceStart = fr.vertices.size();
    };
    for (std::size_t k = 0; k < points.size(); ++k) {
        const ImU32 c = colors.empty() ? style.color : colors[k];
        if (!finite(points[k])) {
            endPiece();
            continue;
        }
        vertex(points[k], c);
        if (fill) vertex({points[k].x, base}, c);
    }
    endPiece();
    if (dots && fr.firsts.size() > e.firstPiece) {
        // All the dots in one piece.
        fr.firsts.resize(e.firstPiece + 1);
        fr.counts.resize(e.firstPiece + 1);
        fr.counts.back() = static_cast<GLsizei>(fr.vertices.size() - start);
    }
    e.pieceCount = fr.firsts.size() - e.firstPiece;
    ++fr.generation;

    Hash h;
    h.add(static_cast<std::uint64_t>(e.kind));
    h.f(e.size);
    h.bytes(fr.vertices.data() + start, (fr.vertices.size() - start) * sizeof(ImDrawVert));
    for (std::size_t k = e.firstPiece; k < fr.firsts.size(); ++k)
        h.add(static_cast<std::uint64_t>(fr.firsts[k] - static_cast<GLint>(start)) << 32 |
              static_cast<std::uint32_t>(fr.counts[k]));
    e.key = h.h;
    // A line or dot reaches half its width beyond its points; a pixel of margin besides.
    const float m = e.pieceCount ? e.size / 2 + 1 : 0;
    e.bounds = e.pieceCount ? ImVec4(x0 - m, y0 - m, x1 + m, y1 + m) : ImVec4(0, 0, 0, 0);
    add(list, e, clip);
}

void addImage(ImDrawList* list, ImTextureID texture, ImVec2 p0, ImVec2 p1, ImVec2 uv0, ImVec2 uv1,
              std::uint64_t version, ImU32 tint) {
    if (!list || !texture || !finite(p0) || !finite(p1) || p1.x <= p0.x || p1.y <= p0.y) return;
    Frame& fr = frame();
    Entry& e = fr.entries.emplace_back();
    e.kind = Kind::image;
    e.texture = texture;
    e.firstPiece = fr.firsts.size();
    fr.firsts.push_back(static_cast<GLint>(fr.vertices.size()));
    fr.counts.push_back(4);
    fr.vertices.push_back({p0, uv0, tint});
    fr.vertices.push_back({{p1.x, p0.y}, {uv1.x, uv0.y}, tint});
    fr.vertices.push_back({{p0.x, p1.y}, {uv0.x, uv1.y}, tint});
    fr.vertices.push_back({p1, uv1, tint});
    e.pieceCount = 1;
    ++fr.generation;
    Hash h;
    h.add(static_cast<std::uint64_t>(Kind::image));
    h.add(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(texture)));
    h.add(version);
    h.bytes(fr.vertices.data() + fr.vertices.size() - 4, 4 * sizeof(ImDrawVert));
    e.key = h.h;
    e.bounds = ImVec4(p0.x - 1, p0.y - 1, p1.x + 1, p1.y + 1);
    add(list, e, ImVec4(p0.x, p0.y, p1.x, p1.y));
}

void addFill(ImDrawList* list, ImVec2 p0, ImVec2 p1, ImU32 color) {
    if (!list || !finite(p0) || !finite(p1) || p1.x <= p0.x || p1.y <= p0.y) return;
    if (((color >> IM_COL32_A_SHIFT) & 0xFF) != 0xFF) {
        list->AddRectFilled(p0, p1, color);
        return;
    }
    // A clear fills whole pixels: the same ones as the rectangle's own clip.
    Frame& fr = frame();
    Entry& e = fr.entries.emplace_back();
    e.kind = Kind::clear;
    e.color = color;
    Hash h;
    h.add(static_cast<std::uint64_t>(Kind::clear));
    h.add(color);
    e.key = h.h;
    e.bounds = ImVec4(p0.x, p0.y, p1.x, p1.y);
    add(list, e, ImVec4(p0.x, p0.y, p1.x, p1.y));
}

bool plotCommand(const ImDrawCmd& cmd, PlotCommand* out) {
    if (cmd.UserCallback != drawEntry) return false;
    const auto* e = static_cast<const Entry*>(cmd.UserCallbackData);
    if (out) *out = e ? PlotCommand{e->key, e->bounds, e->kind == Kind::clear} : PlotCommand{};
    return true;
}

void releasePlotGL() {
    Gl& g = gl();
    if (g.context != SDL_GL_GetCurrentContext()) {
        g = Gl{};
        return;
    }
    for (GLuint& p : g.programs)
        if (p) glDeleteProgram(p), p = 0;
    for (FillImage& f : g.fills) deleteFill(f);
    if (g.vbo) glDeleteBuffers(1, &g.vbo), g.vbo = 0;
    if (g.vao) glDeleteVertexArrays(1, &g.vao), g.vao = 0;
    g = Gl{};
}

}  // namespace bm::ImGuiDraw
