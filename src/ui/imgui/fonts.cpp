/*
 * Loads the DejaVu faces into ImGui's font atlas, and measures and draws text with them. load()
 * comes first: it bakes each table entry at its point size times the scale and stores the font
 * pointer there, where get() looks for the nearest match. measure() and draw() both step through a
 * text with walk(), which splits it into runs for the font and symbols drawn as shapes, so the two
 * agree on the width.
 */
#include "ui/imgui/fonts.h"

#include "platform/log.h"

#include <cmath>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace bm::Fonts {
namespace {

constexpr const char* kDir = "/usr/share/fonts/truetype/dejavu/";

struct Face {
    float size;
    FontWeight weight;
    bool mono;
    bool digitsOnly = false;  // the big frequency readouts: digits and separators only
    ImFont* font = nullptr;
};

// Every size the views ask for; a request takes the nearest entry of its kind.
std::vector<Face> gFaces = {
    {7, FontWeight::regular, true},  {8, FontWeight::regular, true},  {12, FontWeight::bold, true},
    {16, FontWeight::bold, true},
    {8, FontWeight::bold, true},     {9, FontWeight::regular, true},  {9, FontWeight::bold, true},
    {10, FontWeight::regular, true}, {10, FontWeight::bold, true},    {11, FontWeight::regular, true},
    {11, FontWeight::bold, true},    {13, FontWeight::regular, true}, {14, FontWeight::bold, true},
    {10, FontWeight::regular, false}, {11, FontWeight::regular, false}, {13, FontWeight::regular, false},
    {13, FontWeight::bold, false},   {16, FontWeight::bold, false},
    {44, FontWeight::regular, true, true}, {54, FontWeight::regular, true, true},
};
bool gLoaded = false;

// Latin-1 (± ° µ ×), Greek (λ φ π Δ), punctuation (— •), arrows (↑ ↓), minus sign, ≤ ≥, technical
// symbols (⏺), geometric shapes (■ ▲ ▶ ▾ ◀) and dingbats (✓ ❚).
const ImWchar kRanges[] = {0x0020, 0x00FF, 0x0370, 0x03FF, 0x2010, 0x205E, 0x2190, 0x21FF, 0x2212, 0x2212, 0x2264, 0x2265,
                           0x2300, 0x23FF, 0x25A0, 0x25FF, 0x2700, 0x27BF, 0};
// ImGui keeps a pointer to a range table instead of copying it, so these tables must still exist
// when the atlas is built; the 0 ends the list.
const ImWchar kDigitRanges[] = {0x0020, 0x003F, 0};

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::string fileOf(FontWeight w, bool mono) {
    const bool bold = w == FontWeight::bold;
    if (mono) return std::string(kDir) + (bold ? "DejaVuSansMono-Bold.ttf" : "DejaVuSansMono.ttf");
    return std::string(kDir) + (bold ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf");
}

// Decodes one UTF-8 sequence and moves i past it; i must be below s.size(). The lead byte gives
// the length and the top bits, and each further byte adds six: E2 96 B6 gives 2, then 0x96, then
// 0x25B6.
uint32_t nextCodepoint(std::string_view s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, so nothing past the view
    // is touched and i still advances.
    if (i + n > s.size()) n = 1;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

// FontSize holds baked pixels, so the size in points comes from the table: at scale 2 the 13-point
// face has a FontSize of 26.
float pointSizeOf(ImFont* font) {
    for (const Face& f : gFaces)
        if (f.font == font) return f.size;
    return font ? font->FontSize : 13.0f;
}

// Keep this in step with drawPrimitive(): a code point added only here would take up width but
// could leave a blank.
bool isPrimitive(uint32_t cp) {
    switch (cp) {
        case 0x23FA: case 0x25B6: case 0x25C0: case 0x25A0: case 0x275A: case 0x25B2: case 0x25BE: case 0x2713:
            return true;
        default: return false;
    }
}

// p is the top-left corner of a cell 0.8 of the size wide, the same advance measure() and draw()
// add for a symbol. At size 10 the centre lies 4 right and 5.5 down, with r = 3.2.
void drawPrimitive(ImDrawList* list, uint32_t cp, ImVec2 p, float size, ImU32 col) {
    const float w = size * 0.8f, cx = p.x + w / 2, cy = p.y + size * 0.55f, r = size * 0.32f;
    switch (cp) {
        case 0x23FA: list->AddCircleFilled({cx, cy}, r, col); break;
        case 0x25B6: list->AddTriangleFilled({cx - r, cy - r}, {cx + r, cy}, {cx - r, cy + r}, col); break;
        case 0x25C0: list->AddTriangleFilled({cx + r, cy - r}, {cx - r, cy}, {cx + r, cy + r}, col); break;
        case 0x25A0: list->AddRectFilled({cx - r, cy - r}, {cx + r, cy + r}, col); break;
        case 0x275A:
            list->AddRectFilled({cx - r, cy - r}, {cx - r / 3, cy + r}, col);
            list->AddRectFilled({cx + r / 3, cy - r}, {cx + r, cy + r}, col);
            break;
        case 0x25B2: list->AddTriangleFilled({cx, cy - r}, {cx + r, cy + r}, {cx - r, cy + r}, col); break;
        case 0x25BE: list->AddTriangleFilled({cx - r * 0.7f, cy - r * 0.4f}, {cx + r * 0.7f, cy - r * 0.4f}, {cx, cy + r * 0.5f}, col); break;
        case 0x2713:
            list->AddLine({cx - r, cy}, {cx - r / 3, cy + r * 0.7f}, col, size * 0.12f);
            list->AddLine({cx - r / 3, cy + r * 0.7f}, {cx + r, cy - r}, col, size * 0.12f);
            break;
        default: break;
    }
}

// Walks the text in runs the font can draw and single symbols it cannot.
template <typename Run, typename Symbol>
void walk(ImFont* font, std::string_view text, Run run, Symbol symbol) {
    size_t start = 0, i = 0;
    while (i < text.size()) {
        const size_t at = i;
        const uint32_t cp = nextCodepoint(text, i);
        // A glyph in the face wins over the shape. FindGlyph would hide a missing one by returning
        // the fallback glyph, while this variant returns null.
        if (isPrimitive(cp) && (!font || !font->FindGlyphNoFallback(static_cast<ImWchar>(cp)))) {
            if (at > start) run(text.substr(start, at - start));
            symbol(cp);
            start = i;
        }
    }
    if (start < text.size()) run(text.substr(start));
}

}  // namespace

bool load(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    const std::string merge = std::string(kDir) + "DejaVuSans.ttf";
    bool ok = exists(merge);
    for (Face& f : gFaces) {
        const std::string file = fileOf(f.weight, f.mono);
        // Checked before loading because ImGui asserts on a font file it cannot open. One missing
        // file gives up the whole set.
        if (!ok || !exists(file)) {
            ok = false;
            break;
        }
        ImFontConfig cfg;
        cfg.OversampleH = 2;
        f.font = io.Fonts->AddFontFromFileTTF(file.c_str(), f.size * scale, &cfg, f.digitsOnly ? kDigitRanges : kRanges);
        if (f.digitsOnly) continue;
        // Symbols the face lacks come from DejaVu Sans.
        ImFontConfig m;
        // Merging adds glyphs to the font added last, so this must directly follow the face's own
        // load.
        m.MergeMode = true;
        io.Fonts->AddFontFromFileTTF(merge.c_str(), f.size * scale, &m, kRanges);
    }
    if (!ok) {
        logLine("Brindlemoor: ⚠️ DejaVu fonts not found (fonts-dejavu-core); using the built-in font");
        // Clear() destroys the fonts the loop has already added, so every table entry is then
        // repointed; otherwise get() could return a dangling pointer.
        io.Fonts->Clear();
        ImFont* fallback = io.Fonts->AddFontDefault();
        for (Face& f : gFaces) f.font = fallback;
    }
    // Undoes the baking scale for ImGui's own text: 13 points at scale 2 is baked at 26 pixels and
    // laid out at 13.
    io.FontGlobalScale = 1.0f / scale;
    io.FontDefault = get(13, FontWeight::regular, false);
    gLoaded = ok;
    return ok;
}

bool loaded() { return gLoaded; }

ImFont* get(float size, FontWeight weight, bool mono) {
    // Medium is drawn with the regular face (DejaVu has no medium weight).
    const FontWeight w = weight == FontWeight::bold ? FontWeight::bold : FontWeight::regular;
    const Face* best = nullptr;
    for (const Face& f : gFaces) {
        if (f.weight != w || f.mono != mono) continue;
        // The strict comparison keeps the earlier entry on a tie: a regular monospaced request for
        // 12 is 1 away from both 11 and 13 and gets 11, which is listed first.
        if (!best || std::fabs(f.size - size) < std::fabs(best->size - size)) best = &f;
    }
    if (!best)
        for (const Face& f : gFaces)
            if (!best || std::fabs(f.size - size) < std::fabs(best->size - size)) best = &f;
    return best && best->font ? best->font : ImGui::GetFont();
}

// The height is the point size whatever the text holds; the huge width limit and the wrap width of
// 0 keep runs from being cut or wrapped.
ImVec2 measure(ImFont* font, std::string_view text) {
    const float size = pointSizeOf(font);
    float w = 0;
    walk(font, text,
         [&](std::string_view run) { w += font->CalcTextSizeA(size, 1e9f, 0, run.data(), run.data() + run.size()).x; },
         [&](uint32_t) { w += size * 0.8f; });
    return {w, size};
}

float draw(ImDrawList* list, ImFont* font, ImVec2 pos, ImU32 col, std::string_view text) {
    const float size = pointSizeOf(font);
    float x = pos.x;
    walk(font, text,
         [&](std::string_view run) {
             list->AddText(font, size, {x, pos.y}, col, run.data(), run.data() + run.size());
             x += font->CalcTextSizeA(size, 1e9f, 0, run.data(), run.data() + run.size()).x;
         },
         [&](uint32_t cp) {
             drawPrimitive(list, cp, {x, pos.y}, size, col);
             x += size * 0.8f;
         });
    return x - pos.x;
}

bool canDraw(ImFont* font, char32_t cp) {
    return isPrimitive(cp) || (font && font->FindGlyphNoFallback(static_cast<ImWchar>(cp)) != nullptr);
}

// The conversion clamps each channel to 0..1 before packing it.
ImU32 color(const ThemeColor& c) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4(static_cast<float>(c.red), static_cast<float>(c.green),
                                                 static_cast<float>(c.blue), static_cast<float>(c.opacity)));
}

}  // namespace bm::Fonts
