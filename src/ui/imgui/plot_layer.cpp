#include "ui/imgui/plot_layer.h"

#include "platform/log.h"
#include "ui/imgui/redraw_region.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace bm::ImGuiDraw {
namespace {

enum class Kind { lineStrip, points, roundPoints, fill, image, clear, scrolled, picture };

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

struct Gl {
    SDL_GLContext context = nullptr;  // the objects' own
    GLuint programs[4] = {0, 0, 0, 0};  // plain, round dots, textured, scrolled lines
    GLint proj[4] = {-1, -1, -1, -1}, pointSize[4] = {-1, -1, -1, -1};
    GLint stretch = -1, pick = -1;  // the scrolled lines' (see drawScrolled)
    GLuint vao = 0, vbo = 0;
    std::uint64_t uploaded = 0;
    bool failed = false;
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
                                       "uniform vec3 stretch;\nuniform vec2 pick;\n"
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

// Pixels drawn from textures by shading in the frame being rendered (see shadedImagePixels).
struct Shaded {
    const ImGuiContext* context = nullptr;
    int frame = -1;
    std::int64_t pixels = 0;
};
Shaded& shaded() {
    static Shaded s;  // the render thread's
    return s;
}
void countShaded(std::int64_t pixels) {
    Shaded& s = shaded();
    const ImGuiContext* context = ImGui::GetCurrentContext();
    const int now = context ? ImGui::GetFrameCount() : 0;
    if (s.context != context || s.frame != now) s = {context, now, 0};
    s.pixels += pixels;
}
std::int64_t area(const PixelRect& r) {
    return r.empty() ? 0 : static_cast<std::int64_t>(r.x1 - r.x0) * static_cast<std::int64_t>(r.y1 - r.y0);
}

bool ready() {
    Gl& g = gl();
    if (g.context != SDL_GL_GetCurrentContext()) g = Gl{};  // names of another context mean nothing here
    if (g.vao) return true;
    if (g.failed) return false;
    g.context = SDL_GL_GetCurrentContext();
    // Programs, not one with a branch: a software rasteriser runs both sides of a branch on
    // every pixel of a textured quad.
    const char* bodies[4] = {
        "outColor = vCol;\n",
        "vec2 d = gl_PointCoord * 2.0 - 1.0;\nif (dot(d, d) > 1.0) discard;\noutColor = vCol;\n",
        "outColor = vCol * texture(tex, vUv);\n",
        // A scrolled picture's lines: the texel across the stretch from the pixel's centre alone
        // (`stretch`: texels a pixel in x and y, and at pixel 0), the line's own from vUv;
        // `pick` says which of the two is across.
        "ivec2 n = textureSize(tex, 0);\n"
        "float across = floor(dot(gl_FragCoord.xy, stretch.xy) + stretch.z);\n"
        "vec2 at = mix(floor(vUv * vec2(n)), vec2(across), pick);\n"
        "outColor = texelFetch(tex, clamp(ivec2(at), ivec2(0), n - 1), 0);\n",
    };
    for (int k = 0; k < 4; ++k) {
        g.programs[k] = link(bodies[k]);
        if (!g.programs[k]) {
            g.failed = true;
            return false;
        }
        g.proj[k] = glGetUniformLocation(g.programs[k], "proj");
        g.pointSize[k] = glGetUniformLocation(g.programs[k], "pointSize");
    }
    g.stretch = glGetUniformLocation(g.programs[3], "stretch");
    g.pick = glGetUniformLocation(g.programs[3], "pick");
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

void drawScrolled(const ImDrawData& data, const Entry& e, const PixelRect& clip);
void drawPicture(const ImDrawData& data, const Entry& e, const PixelRect& clip);
bool fillByCopy(const PixelRect& rect, ImU32 color, int fbHeight);

void drawEntry(const ImDrawList*, const ImDrawCmd* cmd) {
    const auto* e = static_cast<const Entry*>(cmd->UserCallbackData);
    const ImDrawData* data = ImGui::GetDrawData();
    if (!e || !data) return;
    const PixelRect clip = scissorOf(*data, cmd->ClipRect);
    if (clip.empty()) return;
    const int fbHeight = static_cast<int>(data->DisplaySize.y * data->FramebufferScale.y);
    if (e->kind == Kind::clear) {
        // The rectangle is the command's clip (see addFill).
        if (fillByCopy(clip, e->color, fbHeight)) return;
        GLfloat previous[4];
        glGetFloatv(GL_COLOR_CLEAR_VALUE, previous);
        const ImVec4 c = ImGui::ColorConvertU32ToFloat4(e->color);
        glScissor(clip.x0, fbHeight - clip.y1, clip.x1 - clip.x0, clip.y1 - clip.y0);
        glClearColor(c.x, c.y, c.z, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(previous[0], previous[1], previous[2], previous[3]);
        return;
    }
    if (e->kind == Kind::scrolled) {
        drawScrolled(*data, *e, clip);
        return;
    }
    if (e->kind == Kind::picture) {
        drawPicture(*data, *e, clip);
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
        countShaded(area(clip));  // the command's clip is the image's rectangle (see addImage)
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


// --- Scrolling images -------------------------------------------------------------------------

struct ScrollEntry {
    Entry base;  // first: what the callback gets
    ScrollingImage image;
    ImVec2 p0, p1;
};
static_assert(std::is_standard_layout_v<ScrollEntry>);

struct PictureEntry {
    Entry base;  // first: what the callback gets
    Picture picture;
    ImVec2 p0;
};
static_assert(std::is_standard_layout_v<PictureEntry>);

struct ScrollFrame {
    const ImGuiContext* context = nullptr;
    int frame = -1;
    std::deque<ScrollEntry> entries;
    std::deque<PictureEntry> pictures;
};
ScrollFrame& scrollFrame() {
    static ScrollFrame f;  // the render thread's; lives as long as the frame's lists, as Frame's
    const ImGuiContext* context = ImGui::GetCurrentContext();
    const int now = context ? ImGui::GetFrameCount() : 0;
    if (f.frame != now || f.context != context) {
        f.frame = now;
        f.context = context;
        f.entries.clear();
        f.pictures.clear();
    }
    return f;
}

// The picture of one texture as it was last shown, in two buffers of its size on the screen:
// the rows kept are copied from one to the other, so a copy never overlaps itself.
struct Kept {
    GLuint color[2] = {0, 0}, fbo[2] = {0, 0};
    int current = 0;
    int w = 0, h = 0;
    bool topDown = false;  // rows kept top down in the window's byte order (see newKeptTexture)
    bool valid = false;    // the buffers hold the picture of `shown` at p0 … p1
    ScrollingImage shown;
    ImVec2 p0, p1, displayPos, scale;
    int lastAdded = -10;  // the ImGui frame that last showed it
};

struct ScrollGl {
    SDL_GLContext context = nullptr;
    GLuint vao = 0, vbo = 0;
    std::map<ImTextureID, Kept> kept;
    std::vector<ImDrawVert> vertices;
    // Opaque colours kept as images, copied into a fill's rectangle (see fillByCopy).
    struct Tile {
        GLuint color = 0, fbo = 0;
        int w = 0, h = 0;
    };
    std::map<std::pair<ImU32, bool>, Tile> tiles;
    // Pictures' textures, by owner, with the version they hold.
    struct PictureGl {
        GLuint color = 0, fbo = 0;
        int w = 0, h = 0;
        bool topDown = false, loaded = false;
        std::uint64_t version = 0;
        int lastAdded = -10;
    };
    std::map<std::uint64_t, PictureGl> pictures;
};
ScrollGl& scrollGl() {
    static ScrollGl g;
    return g;
}
bool scrollingOn = true;

// The current context's scrolled-picture state (another context's names are forgotten), with
// its vertex array in ImGui's layout made. Binds that array when it makes it: the caller saves
// what it restores first.
ScrollGl& scrollGlWithVertices() {
    ScrollGl& sg = scrollGl();
    if (sg.context != SDL_GL_GetCurrentContext()) sg = ScrollGl{};
    sg.context = SDL_GL_GetCurrentContext();
    if (!sg.vao) {
        glGenVertexArrays(1, &sg.vao);
        glGenBuffers(1, &sg.vbo);
        glBindVertexArray(sg.vao);
        glBindBuffer(GL_ARRAY_BUFFER, sg.vbo);
        for (GLuint a = 0; a < 3; ++a) glEnableVertexAttribArray(a);
        const auto stride = static_cast<GLsizei>(sizeof(ImDrawVert));
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
        glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
    }
    return sg;
}

void releaseKept(Kept& k) {
    for (int i = 0; i < 2; ++i) {
        if (k.fbo[i]) glDeleteFramebuffers(1, &k.fbo[i]);
        if (k.color[i]) glDeleteTextures(1, &k.color[i]);
        k.fbo[i] = k.color[i] = 0;
    }
    k.valid = false;
}

// Mesa keeps a window's rows top down and a texture's bottom up: a copy between the two is a
// flip, which a software rasteriser shades pixel by pixel. A buffer made from BGRA bytes and
// drawn top down copies into the window as a plain memory copy (as the engine's panes do).
GLuint newKeptTexture(int w, int h, bool topDown) {
    GLuint t = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &t);
    if (!t) return 0;
    if (topDown) {
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    } else {
        glTextureStorage2D(t, 1, GL_RGBA8, w, h);
    }
    return t;
}

bool makeKept(Kept& k, int w, int h, bool topDown) {
    releaseKept(k);
    k.w = w, k.h = h, k.topDown = topDown;
    for (int i = 0; i < 2; ++i) {
        k.color[i] = newKeptTexture(w, h, topDown);
        glCreateFramebuffers(1, &k.fbo[i]);
        if (!k.color[i] || !k.fbo[i]) break;
        glNamedFramebufferTexture(k.fbo[i], GL_COLOR_ATTACHMENT0, k.color[i], 0);
    }
    if (!k.fbo[1] || glCheckNamedFramebufferStatus(k.fbo[0], GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE ||
        glCheckNamedFramebufferStatus(k.fbo[1], GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        releaseKept(k);
        return false;
    }
    return true;
}

// The first pixel whose centre lies at or past an edge (in framebuffer pixels): the pixels an
// image covers, from its left (top) edge's to its right (bottom) edge's, as GL fills them.
int firstCovered(double edge) { return static_cast<int>(std::clamp(std::ceil(edge - 0.5), -1e8, 1e8)); }

// Where an image over p0 … p1 lands: the framebuffer pixels whose centres it covers.
struct ImagePixels {
    double x0, y0, x1, y1;  // its edges in framebuffer pixels
    PixelRect px;
};
ImagePixels imagePixels(const ImDrawData& data, ImVec2 p0, ImVec2 p1) {
    const ImVec2 off = data.DisplayPos, s = data.FramebufferScale;
    ImagePixels r{(p0.x - off.x) * s.x, (p0.y - off.y) * s.y, (p1.x - off.x) * s.x, (p1.y - off.y) * s.y, {}};
    r.px = {firstCovered(r.x0), firstCovered(r.y0), firstCovered(r.x1), firstCovered(r.y1)};
    return r;
}

// A picture on fewer pixel lines than its texture has lines: moved by a copy it breaks into a
// piece a pixel line, and drawn a pixel line at a time llvmpipe shades four times the pixels
// (its 4 x 4 stamps): it is drawn as a stretched image, under which its colour does not show.
bool shrunk(const ImagePixels& ip, const ScrollingImage& im) {
    return im.newestRight ? ip.px.x1 - ip.px.x0 < im.width : ip.px.y1 - ip.px.y0 < im.height;
}

// Rows [from, to) of the kept picture's pixels, where GL counts them (from the bottom unless
// kept top down).
GLint glRow(const Kept& k, int from, int to) { return k.topDown ? from : k.h - to; }

// A scissored clear is drawn by a software rasteriser as a quad, pixel by pixel; a copy of an
// image of the colour is a memory copy, several times cheaper. The image is a band as wide as
// the window, copied in as many times as the rectangle is tall; made by a clear of part of it,
// which rounds the colour as the scissored clear did. False where it cannot be made.
bool fillByCopy(const PixelRect& rect, ImU32 color, int fbHeight) {
    constexpr int kTileRows = 128;
    if (rect.empty()) return true;
    ScrollGl& sg = scrollGl();
    if (sg.context != SDL_GL_GetCurrentContext()) sg = ScrollGl{};
    sg.context = SDL_GL_GetCurrentContext();
    GLint target = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
    const bool topDown = target == 0;
    color |= IM_COL32_A_MASK;
    ScrollGl::Tile& t = sg.tiles[{color, topDown}];
    if (t.w < rect.x1) {
        if (t.fbo) glDeleteFramebuffers(1, &t.fbo);
        if (t.color) glDeleteTextures(1, &t.color);
        t = {};
        const int w = std::max(rect.x1, 64);
        t.color = newKeptTexture(w, kTileRows + 1, topDown);
        glCreateFramebuffers(1, &t.fbo);
        if (!t.color || !t.fbo) return false;
        glNamedFramebufferTexture(t.fbo, GL_COLOR_ATTACHMENT0, t.color, 0);
        if (glCheckNamedFramebufferStatus(t.fbo, GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
        GLfloat previous[4];
        glGetFloatv(GL_COLOR_CLEAR_VALUE, previous);
        const ImVec4 c = ImGui::ColorConvertU32ToFloat4(color);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.fbo);
        glScissor(0, 0, w, kTileRows);
        glClearColor(c.x, c.y, c.z, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(previous[0], previous[1], previous[2], previous[3]);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(target));
        t.w = w, t.h = kTileRows;
    }
    if (!t.fbo) return false;
    glDisable(GL_SCISSOR_TEST);  // a scissored copy is drawn, not copied
    for (int y = rect.y0; y < rect.y1; y += t.h) {
        const int n = std::min(t.h, rect.y1 - y);
        const GLint dstFrom = fbHeight - (y + n), dstTo = fbHeight - y;
        // Kept top down: its rows go into the window's reversed (a plain copy in memory).
        glBlitNamedFramebuffer(t.fbo, static_cast<GLuint>(target), rect.x0, topDown ? n : 0, rect.x1, topDown ? 0 : n,
                               rect.x0, dstFrom, rect.x1, dstTo, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    glEnable(GL_SCISSOR_TEST);
    return true;
}

// The two triangles of the rectangle a … b showing texture coordinates ua … ub.
void appendQuad(std::vector<ImDrawVert>& v, ImVec2 a, ImVec2 b, ImVec2 ua, ImVec2 ub) {
    const ImDrawVert q[6] = {{a, ua, IM_COL32_WHITE}, {{b.x, a.y}, {ub.x, ua.y}, IM_COL32_WHITE},
                             {{a.x, b.y}, {ua.x, ub.y}, IM_COL32_WHITE}, {{b.x, a.y}, {ub.x, ua.y}, IM_COL32_WHITE},
                             {b, ub, IM_COL32_WHITE}, {{a.x, b.y}, {ua.x, ub.y}, IM_COL32_WHITE}};
    v.insert(v.end(), q, q + 6);
}

// Textured quads (ImGui's vertices, in screen points) drawn with the image program into the
// bound framebuffer, within `show`.
void drawTextured(const ImDrawData& data, GLuint tex, const std::vector<ImDrawVert>& v, const PixelRect& show) {
    if (!ready()) return;
    GLint program = 0, vao = 0, buffer = 0, texture = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    ScrollGl& sg0 = scrollGlWithVertices();
    Gl& g = gl();
    const float l = data.DisplayPos.x, r = data.DisplayPos.x + data.DisplaySize.x;
    const float tp = data.DisplayPos.y, b = data.DisplayPos.y + data.DisplaySize.y;
    const float m[16] = {2.0f / (r - l), 0, 0, 0, 0, 2.0f / (tp - b), 0, 0, 0, 0, -1, 0, (r + l) / (l - r), (tp + b) / (b - tp), 0, 1};
    const int fbH = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
    glScissor(show.x0, fbH - show.y1, show.x1 - show.x0, show.y1 - show.y0);
    countShaded(area(show));
    glUseProgram(g.programs[2]);
    glUniformMatrix4fv(g.proj[2], 1, GL_FALSE, m);
    glBindVertexArray(sg0.vao);
    glBindBuffer(GL_ARRAY_BUFFER, sg0.vbo);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(v.size() * sizeof(ImDrawVert)), v.data(), GL_STREAM_DRAW);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(v.size()));
    glUseProgram(static_cast<GLuint>(program));
    glBindVertexArray(static_cast<GLuint>(vao));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
}

void drawScrolled(const ImDrawData& data, const Entry& e, const PixelRect& clip) {
    const auto& se = reinterpret_cast<const ScrollEntry&>(e);
    const ScrollingImage& im = se.image;
    const ImagePixels ip = imagePixels(data, se.p0, se.p1);
    const int w = ip.px.x1 - ip.px.x0, h = ip.px.y1 - ip.px.y0;
    const PixelRect show = intersect(clip, ip.px);
    if (w <= 0 || h <= 0 || show.empty()) return;
    if (shrunk(ip, im) && ready()) {
        // The ring's two parts stretched over the rectangle, as an image with a version draws.
        const float W = static_cast<float>(im.width), H = static_cast<float>(im.height), t = static_cast<float>(im.top);
        const ImVec2 p0 = se.p0, p1 = se.p1;
        std::vector<ImDrawVert> v;
        const auto quad = [&](ImVec2 a, ImVec2 b, ImVec2 ua, ImVec2 ub) { appendQuad(v, a, b, ua, ub); };
        if (im.newestRight) {
            const float split = p0.x + (p1.x - p0.x) * (W - 1 - t) / W, u = (t + 1) / W;
            if (im.top + 1 < im.width) quad(p0, {split, p1.y}, {u, 0}, {1, 1});
            quad({split, p0.y}, p1, {0, 0}, {u, 1});
        } else {
            const float split = p0.y + (p1.y - p0.y) * (H - t) / H, vv = t / H;
            quad(p0, {p1.x, split}, {0, vv}, {1, 1});
            if (im.top > 0) quad({p0.x, split}, p1, {0, 0}, {1, vv});
        }
        drawTextured(data, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(im.texture)), v, show);
        scrollGl().kept[im.texture].valid = false;
        return;
    }
    if (!ready()) {
        // Nothing else is drawn under it: at least its colour.
        const int fbH = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
        const ImVec4 c = ImGui::ColorConvertU32ToFloat4(im.under);
        GLfloat was[4];
        glGetFloatv(GL_COLOR_CLEAR_VALUE, was);
        glScissor(show.x0, fbH - show.y1, show.x1 - show.x0, show.y1 - show.y0);
        glClearColor(c.x, c.y, c.z, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(was[0], was[1], was[2], was[3]);
        return;
    }
    GLint program = 0, vao = 0, buffer = 0, texture = 0, drawFb = 0, readFb = 0, viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFb);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFb);
    glGetIntegerv(GL_VIEWPORT, viewport);
    ScrollGl& sg = scrollGlWithVertices();
    // Pictures of textures no longer shown are let go.
    const int now = ImGui::GetFrameCount();
    for (auto it = sg.kept.begin(); it != sg.kept.end();) {
        if (it->first != im.texture && it->second.lastAdded < now - 2) {
            releaseKept(it->second);
            it = sg.kept.erase(it);
        } else {
            ++it;
        }
    }
    Kept& k = sg.kept[im.texture];
    k.lastAdded = std::max(k.lastAdded, now);
    const bool topDown = drawFb == 0;
    bool direct = false;  // no buffer of its own: drawn whole into the window, as an image is
    if (!k.fbo[0] || k.w != w || k.h != h || k.topDown != topDown) direct = !makeKept(k, w, h, topDown);

    // Lines: pixel rows from the top, or with newestRight pixel columns from the right.
    const bool across = im.newestRight;
    const int linesOfTexture = across ? im.width : im.height;
    const int lines = across ? w : h;
    const std::int64_t added = im.rows - k.shown.rows;
    const int fresh = static_cast<int>(std::min<std::int64_t>(added + std::max(0, im.redraw), linesOfTexture));
    const auto wrap = [&](std::int64_t v) { return static_cast<int>((v % linesOfTexture + linesOfTexture) % linesOfTexture); };
    const bool sameLook = k.valid && scrollingOn && !direct && k.shown.texture == im.texture &&
                          k.shown.owner == im.owner &&
                          k.shown.width == im.width && k.shown.height == im.height && k.shown.under == im.under &&
                          k.shown.newestRight == im.newestRight &&
                          k.p0.x == se.p0.x && k.p0.y == se.p0.y && k.p1.x == se.p1.x && k.p1.y == se.p1.y &&
                          k.displayPos.x == data.DisplayPos.x && k.displayPos.y == data.DisplayPos.y &&
                          k.scale.x == data.FramebufferScale.x && k.scale.y == data.FramebufferScale.y;
    const bool scroll = sameLook && added >= 0 && added < linesOfTexture &&
                        im.top == wrap(across ? k.shown.top + added : k.shown.top - added);
    const bool whole = !scroll;

    // The picture line (0 = newest) that pixel line j shows: the one its centre falls in.
    const double span = across ? ip.x1 - ip.x0 : ip.y1 - ip.y0;
    const auto lineOf = [&](int j) {
        const double t = across ? (ip.x1 - (ip.px.x1 - j - 0.5)) / span : (ip.px.y0 + j + 0.5 - ip.y0) / span;
        return std::clamp(static_cast<int>(std::floor(t * linesOfTexture)), 0, linesOfTexture - 1);
    };
    // Copies (to, from, count) of pixel lines kept, and pixel lines to draw from the texture.
    struct Copy {
        int to, from, n;
    };
    std::vector<Copy> copies;
    std::vector<std::pair<int, int>> drawn;  // [from, to) pixel lines
    const auto drawLine = [&](int j) {
        if (!drawn.empty() && drawn.back().second == j)
            ++drawn.back().second;
        else
            drawn.push_back({j, j + 1});
    };
    if (whole || direct) {
        drawn.push_back({0, lines});
    } else if (fresh > 0) {
        // The first pixel line of each picture line (−1: none; a picture longer than its
        // pixels shows some lines in no pixel).
        std::vector<int> firstPixel(static_cast<size_t>(linesOfTexture), -1);
        std::vector<int> lineAt(static_cast<size_t>(lines));
        for (int j = lines - 1; j >= 0; --j) {
            lineAt[static_cast<size_t>(j)] = lineOf(j);
            firstPixel[static_cast<size_t>(lineAt[static_cast<size_t>(j)])] = j;
        }
        for (int j = 0; j < lines; ++j) {
            const int r = lineAt[static_cast<size_t>(j)];
            if (r < fresh) {
                drawLine(j);
                continue;
            }
            const int was = r - static_cast<int>(added);
            // Any pixel line that showed the same picture line will do: the one after the last
            // copied keeps the copy one run.
            int from = -1;
            if (!copies.empty() && copies.back().to + copies.back().n == j) {
                const int next = copies.back().from + copies.back().n;
                if (next < lines && lineAt[static_cast<size_t>(next)] == was) from = next;
            }
            if (from < 0) from = firstPixel[static_cast<size_t>(was)];
            if (from < 0) {
                drawLine(j);
            } else if (!copies.empty() && copies.back().to + copies.back().n == j &&
                       copies.back().from + copies.back().n == from) {
                ++copies.back().n;
            } else {
                copies.push_back({j, from, 1});
            }
        }
    }

    // Pixel lines [a, b) as a rectangle of the kept picture in GL's terms (x, y, width, height).
    const auto keptRect = [&](int a, int b) {
        return across ? std::array<GLint, 4>{w - b, 0, b - a, h} : std::array<GLint, 4>{0, glRow(k, a, b), w, b - a};
    };
    if (!direct && (!copies.empty() || !drawn.empty())) {
        // Into the other buffer when lines are copied. A picture drawn whole starts from one
        // clear of its buffer (a fill of memory; a clear of part of it is drawn), new lines from
        // clears of their own.
        const int into = copies.empty() ? k.current : 1 - k.current;
        const ImVec4 u = ImGui::ColorConvertU32ToFloat4(im.under);
        GLfloat was[4];
        glGetFloatv(GL_COLOR_CLEAR_VALUE, was);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, k.fbo[into]);
        glClearColor(u.x, u.y, u.z, 1);
        if (drawn.size() == 1 && drawn[0].first == 0 && drawn[0].second == lines) {
            glDisable(GL_SCISSOR_TEST);
            glClear(GL_COLOR_BUFFER_BIT);
            glEnable(GL_SCISSOR_TEST);
        } else {
            for (const auto& [from, to] : drawn) {
                const auto r = keptRect(from, to);
                glScissor(r[0], r[1], r[2], r[3]);
                glClear(GL_COLOR_BUFFER_BIT);
            }
        }
        glClearColor(was[0], was[1], was[2], was[3]);
        for (const Copy& c : copies) {
            const auto from = keptRect(c.from, c.from + c.n), to = keptRect(c.to, c.to + c.n);
            glCopyImageSubData(k.color[k.current], GL_TEXTURE_2D, 0, from[0], from[1], 0, k.color[into], GL_TEXTURE_2D, 0,
                               to[0], to[1], 0, from[2], from[3], 1);
        }
        k.current = into;
    }

    // The lines drawn from the texture: a quad a picture line, its texels' centre line sampled,
    // over the colour under the picture. Across the stretch each pixel shows the texel its
    // centre falls in, worked out from that centre alone: interpolated over the quad, a centre
    // on a texel's edge took either texel by the triangle and the run of lines around it, so a
    // line copied to another pixel line did not show what drawing it there did.
    Gl& g = gl();
    // The picture's edges where the kept picture (or the window) has them.
    const double ex0 = direct ? ip.x0 : ip.x0 - ip.px.x0, ex1 = direct ? ip.x1 : ip.x1 - ip.px.x0;
    const double ey0 = direct ? ip.y0 : ip.y0 - ip.px.y0, ey1 = direct ? ip.y1 : ip.y1 - ip.px.y0;
    const int dx = direct ? ip.px.x0 : 0, dy = direct ? ip.px.y0 : 0;
    sg.vertices.clear();
    for (const auto& [from, to] : drawn) countShaded(static_cast<std::int64_t>(to - from) * (across ? h : w));
    for (const auto& [from, to] : drawn)
        for (int j = from; j < to;) {
            const int r = lineOf(j);
            int end = j + 1;
            while (end < to && lineOf(end) == r) ++end;
            const int texLine = wrap(across ? im.top - r : im.top + r);
            const float c = (static_cast<float>(texLine) + 0.5f) / static_cast<float>(linesOfTexture);
            float xa, xb, ya, yb;
            ImVec2 uv00, uv10, uv01, uv11;  // at (xa, ya), (xb, ya), (xa, yb), (xb, yb)
            if (across) {
                xa = static_cast<float>(w - end + dx), xb = static_cast<float>(w - j + dx);
                ya = static_cast<float>(ey0), yb = static_cast<float>(ey1);
                uv00 = uv10 = {c, 0}, uv01 = uv11 = {c, 1};
            } else {
                xa = static_cast<float>(ex0), xb = static_cast<float>(ex1);
                ya = static_cast<float>(j + dy), yb = static_cast<float>(end + dy);
                uv00 = uv01 = {0, c}, uv10 = uv11 = {1, c};
            }
            const ImDrawVert q[6] = {{{xa, ya}, uv00, IM_COL32_WHITE}, {{xb, ya}, uv10, IM_COL32_WHITE},
                                     {{xa, yb}, uv01, IM_COL32_WHITE}, {{xb, ya}, uv10, IM_COL32_WHITE},
                                     {{xb, yb}, uv11, IM_COL32_WHITE}, {{xa, yb}, uv01, IM_COL32_WHITE}};
            sg.vertices.insert(sg.vertices.end(), q, q + 6);
            j = end;
        }
    const int fbHeight = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
    const ImVec4 under = ImGui::ColorConvertU32ToFloat4(im.under);
    GLfloat clearWas[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clearWas);
    glClearColor(under.x, under.y, under.z, 1);
    if (!sg.vertices.empty()) {
        float sx, sy, tx, ty;
        if (direct) {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFb));
            glViewport(0, 0, static_cast<GLsizei>(data.DisplaySize.x * data.FramebufferScale.x), fbHeight);
            sx = 2.0f / (data.DisplaySize.x * data.FramebufferScale.x), tx = -1;
            sy = -2.0f / static_cast<float>(fbHeight), ty = 1;
            glScissor(show.x0, fbHeight - show.y1, show.x1 - show.x0, show.y1 - show.y0);
            glClear(GL_COLOR_BUFFER_BIT);
        } else {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, k.fbo[k.current]);
            glViewport(0, 0, w, h);
            sx = 2.0f / static_cast<float>(w), tx = -1;
            sy = (topDown ? 2.0f : -2.0f) / static_cast<float>(h), ty = topDown ? -1 : 1;
            glScissor(0, 0, w, h);
        }
        const float m[16] = {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, -1, 0, tx, ty, 0, 1};
        // Texels a framebuffer pixel across the stretch; a picture row's pixel y from the top is
        // `top` + `down` × the framebuffer's y.
        const double perPixel = static_cast<double>(across ? im.height : im.width) / (across ? ey1 - ey0 : ex1 - ex0);
        const double top = direct ? fbHeight : topDown ? 0 : h, down = direct || !topDown ? -1 : 1;
        const float stretch[3] = {across ? 0.0f : static_cast<float>(perPixel),
                                  across ? static_cast<float>(down * perPixel) : 0.0f,
                                  static_cast<float>(across ? (top - ey0) * perPixel : -ex0 * perPixel)};
        glUseProgram(g.programs[3]);
        glUniformMatrix4fv(g.proj[3], 1, GL_FALSE, m);
        glUniform3fv(g.stretch, 1, stretch);
        glUniform2f(g.pick, across ? 0.0f : 1.0f, across ? 1.0f : 0.0f);
        glBindVertexArray(sg.vao);
        glBindBuffer(GL_ARRAY_BUFFER, sg.vbo);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(sg.vertices.size() * sizeof(ImDrawVert)),
                     sg.vertices.data(), GL_STREAM_DRAW);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(im.texture)));
        glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(sg.vertices.size()));
    }
    glClearColor(clearWas[0], clearWas[1], clearWas[2], clearWas[3]);
    if (!direct) {
        // Into the window by a copy (no scissor: a scissored blit is drawn, not copied).
        glDisable(GL_SCISSOR_TEST);
        const int a = show.y0 - ip.px.y0, b = show.y1 - ip.px.y0;
        const int sx0 = show.x0 - ip.px.x0, sx1 = show.x1 - ip.px.x0;
        const GLint srcFrom = topDown ? a : h - b, srcTo = topDown ? b : h - a;
        const GLint dstFrom = fbHeight - show.y1, dstTo = fbHeight - show.y0;
        // Kept top down, its rows go into the window's reversed (a plain copy in memory).
        glBlitNamedFramebuffer(k.fbo[k.current], static_cast<GLuint>(drawFb), sx0, topDown ? srcTo : srcFrom, sx1,
                               topDown ? srcFrom : srcTo, show.x0, dstFrom, show.x1, dstTo, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glEnable(GL_SCISSOR_TEST);
        k.shown = im;
        k.p0 = se.p0, k.p1 = se.p1;
        k.displayPos = data.DisplayPos, k.scale = data.FramebufferScale;
        k.valid = true;
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFb));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFb));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glUseProgram(static_cast<GLuint>(program));
    glBindVertexArray(static_cast<GLuint>(vao));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
}

// --- Pictures ----------------------------------------------------------------------------------

void releasePicture(ScrollGl::PictureGl& t) {
    if (t.fbo) glDeleteFramebuffers(1, &t.fbo);
    if (t.color) glDeleteTextures(1, &t.color);
    t = {};
}

// Where the picture lands: its own size in framebuffer pixels from p0.
ImagePixels picturePixels(const ImDrawData& data, const PictureEntry& pe) {
    const ImVec2 s = data.FramebufferScale;
    const float sx = s.x > 0 ? s.x : 1, sy = s.y > 0 ? s.y : 1;
    return imagePixels(data, pe.p0, {pe.p0.x + static_cast<float>(pe.picture.width) / sx,
                                     pe.p0.y + static_cast<float>(pe.picture.height) / sy});
}

void drawPicture(const ImDrawData& data, const Entry& e, const PixelRect& clip) {
    const auto& pe = reinterpret_cast<const PictureEntry&>(e);
    const Picture& p = pe.picture;
    const ImagePixels ip = picturePixels(data, pe);
    const PixelRect show = intersect(clip, ip.px);
    if (show.empty()) return;
    GLint drawFb = 0, unpackAlignment = 4, unpackRowLength = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFb);
    const bool topDown = drawFb == 0;
    ScrollGl& sg = scrollGl();
    if (sg.context != SDL_GL_GetCurrentContext()) sg = ScrollGl{};
    sg.context = SDL_GL_GetCurrentContext();
    // Textures of pictures no longer shown are let go.
    const int now = ImGui::GetFrameCount();
    for (auto it = sg.pictures.begin(); it != sg.pictures.end();) {
        if (it->first != p.owner && it->second.lastAdded < now - 2) {
            releasePicture(it->second);
            it = sg.pictures.erase(it);
        } else {
            ++it;
        }
    }
    ScrollGl::PictureGl& t = sg.pictures[p.owner];
    t.lastAdded = std::max(t.lastAdded, now);
    if (!t.color || t.w != p.width || t.h != p.height || t.topDown != topDown) {
        releasePicture(t);
        t.lastAdded = now;
        t.w = p.width, t.h = p.height, t.topDown = topDown;
        // In the window's byte order and rows, so that the copy below is a plain memory copy.
        t.color = newKeptTexture(p.width, p.height, topDown);
        if (!t.color) return;
        glTextureParameteri(t.color, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTextureParameteri(t.color, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTextureParameteri(t.color, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTextureParameteri(t.color, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glCreateFramebuffers(1, &t.fbo);
        if (t.fbo) glNamedFramebufferTexture(t.fbo, GL_COLOR_ATTACHMENT0, t.color, 0);
    }
    if (!t.loaded || t.version != p.version) {
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &unpackRowLength);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        // Texture row k holds the picture's row k (top down).
        glTextureSubImage2D(t.color, 0, 0, 0, p.width, p.height, GL_BGRA, GL_UNSIGNED_BYTE, p.bgra);
        glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, unpackRowLength);
        t.version = p.version;
        t.loaded = true;
    }
    const bool ownSize = ip.px.x1 - ip.px.x0 == p.width && ip.px.y1 - ip.px.y0 == p.height &&
                         std::fabs(ip.x0 - ip.px.x0) < 1e-3 && std::fabs(ip.y0 - ip.px.y0) < 1e-3;
    if (ownSize && t.fbo && glCheckNamedFramebufferStatus(t.fbo, GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        const int fbHeight = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
        const int a = show.y0 - ip.px.y0, b = show.y1 - ip.px.y0;
        const int sx0 = show.x0 - ip.px.x0, sx1 = show.x1 - ip.px.x0;
        glDisable(GL_SCISSOR_TEST);  // a scissored copy is drawn, not copied
        // Rows top down into GL's bottom-up rows: flipped (into the window, a plain copy).
        glBlitNamedFramebuffer(t.fbo, static_cast<GLuint>(drawFb), sx0, b, sx1, a, show.x0, fbHeight - show.y1, show.x1,
                               fbHeight - show.y0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glEnable(GL_SCISSOR_TEST);
        return;
    }
    std::vector<ImDrawVert> v;
    const ImVec2 p1{pe.p0.x + static_cast<float>(ip.x1 - ip.x0) / data.FramebufferScale.x,
                    pe.p0.y + static_cast<float>(ip.y1 - ip.y0) / data.FramebufferScale.y};
    appendQuad(v, pe.p0, p1, {0, 0}, {1, 1});
    drawTextured(data, t.color, v, show);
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

void addScrollingImage(ImDrawList* list, const ScrollingImage& image, ImVec2 p0, ImVec2 p1) {
    if (!list || !image.texture || image.width <= 0 || image.height <= 0 || !finite(p0) || !finite(p1) ||
        p1.x <= p0.x || p1.y <= p0.y)
        return;
    ScrollEntry& se = scrollFrame().entries.emplace_back();
    se.base.kind = Kind::scrolled;
    se.image = image;
    const int lines = image.newestRight ? image.width : image.height;
    se.image.top = (image.top % lines + lines) % lines;
    se.p0 = p0, se.p1 = p1;
    Kept& k = scrollGl().kept[image.texture];
    k.lastAdded = std::max(k.lastAdded, ImGui::GetFrameCount());
    Hash h;
    h.add(static_cast<std::uint64_t>(Kind::scrolled));
    h.add(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(image.texture)));
    h.add(static_cast<std::uint64_t>(image.width) << 32 | static_cast<std::uint32_t>(image.height));
    h.add(static_cast<std::uint64_t>(se.image.top));
    h.add(static_cast<std::uint64_t>(image.rows));
    h.add(image.under);
    h.add(image.owner);
    h.add(static_cast<std::uint64_t>(image.newestRight) << 32 | static_cast<std::uint32_t>(image.redraw));
    h.f(p0.x), h.f(p0.y), h.f(p1.x), h.f(p1.y);
    se.base.key = h.h;
    se.base.bounds = ImVec4(p0.x - 1, p0.y - 1, p1.x + 1, p1.y + 1);
    add(list, se.base, ImVec4(p0.x, p0.y, p1.x, p1.y));
}

void addPicture(ImDrawList* list, const Picture& picture, ImVec2 p0) {
    if (!list || !picture.bgra || picture.width <= 0 || picture.height <= 0 || !finite(p0)) return;
    PictureEntry& pe = scrollFrame().pictures.emplace_back();
    // Shown, though a still picture may not be drawn: its texture is kept.
    ScrollGl::PictureGl& t = scrollGl().pictures[picture.owner];
    t.lastAdded = std::max(t.lastAdded, ImGui::GetFrameCount());
    pe.base.kind = Kind::picture;
    pe.picture = picture;
    pe.p0 = p0;
    const ImVec2 s = ImGui::GetIO().DisplayFramebufferScale;
    const ImVec2 p1{p0.x + static_cast<float>(picture.width) / (s.x > 0 ? s.x : 1),
                    p0.y + static_cast<float>(picture.height) / (s.y > 0 ? s.y : 1)};
    Hash h;
    h.add(static_cast<std::uint64_t>(Kind::picture));
    h.add(picture.owner);
    h.add(picture.version);
    h.add(static_cast<std::uint64_t>(picture.width) << 32 | static_cast<std::uint32_t>(picture.height));
    h.f(p0.x), h.f(p0.y);
    pe.base.key = h.h;
    pe.base.bounds = ImVec4(p0.x - 1, p0.y - 1, p1.x + 1, p1.y + 1);
    // Clipped two pixels wide of its own rectangle, which it covers exactly anyway: the
    // back-end's scissor truncates, and at a place that is a pixel over a scale other than 1
    // (not quite a whole float) the scissor lost the picture's first or last line.
    const float gx = 2 / (s.x > 0 ? s.x : 1), gy = 2 / (s.y > 0 ? s.y : 1);
    add(list, pe.base, ImVec4(p0.x - gx, p0.y - gy, p1.x + gx, p1.y + gy));
}

PicturePlace picturePlace(ImVec2 p0, ImVec2 p1, ImVec2 scale) {
    PicturePlace r;
    r.scaleX = std::isfinite(scale.x) && scale.x > 0 ? scale.x : 1;
    r.scaleY = std::isfinite(scale.y) && scale.y > 0 ? scale.y : 1;
    if (!finite(p0) || !finite(p1)) return r;
    r.x = firstCovered(static_cast<double>(p0.x) * r.scaleX);
    r.y = firstCovered(static_cast<double>(p0.y) * r.scaleY);
    r.width = std::max(0, firstCovered(static_cast<double>(p1.x) * r.scaleX) - r.x);
    r.height = std::max(0, firstCovered(static_cast<double>(p1.y) * r.scaleY) - r.y);
    r.at = {static_cast<float>(r.x / static_cast<double>(r.scaleX)), static_cast<float>(r.y / static_cast<double>(r.scaleY))};
    return r;
}

PicturePlace picturePlace(ImVec2 p0, ImVec2 p1) { return picturePlace(p0, p1, ImGui::GetIO().DisplayFramebufferScale); }

std::uint64_t pictureOwner() {
    static std::uint64_t next = 0;  // main thread
    return ++next;
}

void setImageScrolling(bool on) { scrollingOn = on; }

std::int64_t shadedImagePixels() {
    const Shaded& s = shaded();
    const ImGuiContext* context = ImGui::GetCurrentContext();
    return s.context == context && context && s.frame == ImGui::GetFrameCount() ? s.pixels : 0;
}

bool opaqueArea(const ImDrawData& data, const ImDrawCmd& cmd, int out[4]) {
    if (cmd.UserCallback != drawEntry || !cmd.UserCallbackData) return false;
    const auto* e = static_cast<const Entry*>(cmd.UserCallbackData);
    if (e->kind == Kind::clear) {
        // A fill covers its clip rectangle (see addFill).
        const PixelRect r = scissorOf(data, cmd.ClipRect);
        out[0] = r.x0, out[1] = r.y0, out[2] = r.x1, out[3] = r.y1;
        return !r.empty();
    }
    if (e->kind == Kind::picture) {
        const PixelRect r = intersect(scissorOf(data, cmd.ClipRect), picturePixels(data, reinterpret_cast<const PictureEntry&>(*e)).px);
        out[0] = r.x0, out[1] = r.y0, out[2] = r.x1, out[3] = r.y1;
        return !r.empty();
    }
    if (e->kind != Kind::scrolled) return false;
    const auto& se = reinterpret_cast<const ScrollEntry&>(*e);
    const ImagePixels ip = imagePixels(data, se.p0, se.p1);
    if (shrunk(ip, se.image)) return false;
    const PixelRect r = intersect(scissorOf(data, cmd.ClipRect), ip.px);
    out[0] = r.x0, out[1] = r.y0, out[2] = r.x1, out[3] = r.y1;
    return !r.empty();
}

bool plotCommand(const ImDrawCmd& cmd, PlotCommand* out) {
    if (cmd.UserCallback != drawEntry) return false;
    const auto* e = static_cast<const Entry*>(cmd.UserCallbackData);
    if (out) *out = e ? PlotCommand{e->key, e->bounds} : PlotCommand{};
    return true;
}

void releasePlotGL() {
    shaded() = {};
    ScrollGl& sg = scrollGl();
    if (sg.context && sg.context == SDL_GL_GetCurrentContext()) {
        for (auto& [id, k] : sg.kept) releaseKept(k);
        for (auto& [owner, t] : sg.pictures) releasePicture(t);
        for (auto& [key, t] : sg.tiles) {
            if (t.fbo) glDeleteFramebuffers(1, &t.fbo);
            if (t.color) glDeleteTextures(1, &t.color);
        }
        if (sg.vbo) glDeleteBuffers(1, &sg.vbo);
        if (sg.vao) glDeleteVertexArrays(1, &sg.vao);
    }
    sg = ScrollGl{};
    Gl& g = gl();
    if (g.context != SDL_GL_GetCurrentContext()) {
        g = Gl{};
        return;
    }
    for (GLuint& p : g.programs)
        if (p) glDeleteProgram(p), p = 0;
    if (g.vbo) glDeleteBuffers(1, &g.vbo), g.vbo = 0;
    if (g.vao) glDeleteVertexArrays(1, &g.vao), g.vao = 0;
    g = Gl{};
}

}  // namespace bm::ImGuiDraw
