#pragma once
// Which reader of the file player opens an IQ recording: chosen by the last extension of the
// file name in any letter case. The engine's open and the source panel's picker both use this
// one table. Header-only above platform/ so the state model can name the kinds too.

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace bm {

enum class IQFileKind { wav, sigmf, rsWV, biq };

struct IQFileExtension {
    std::string_view extension;  // lower case, without the dot
    IQFileKind kind;
};

// The extensions the picker offers; anything else is refused there.
inline constexpr std::array<IQFileExtension, 5> kIQFileExtensions{{
    {"wav", IQFileKind::wav},
    {"sigmf-meta", IQFileKind::sigmf},
    {"sigmf-data", IQFileKind::sigmf},
    {"wv", IQFileKind::rsWV},
    {"biq", IQFileKind::biq},
}};

// The text after the last dot of the file name (not of a folder), lower-cased; empty without one.
inline std::string iqFileExtension(std::string_view path) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// True for the extensions of kIQFileExtensions (any case).
inline bool isIQFileSupported(std::string_view path) {
    const std::string ext = iqFileExtension(path);
    return std::any_of(kIQFileExtensions.begin(), kIQFileExtensions.end(),
                       [&](const IQFileExtension& e) { return e.extension == ext; });
}

// The reader for a file; everything unknown, also no extension, goes to the WAV reader.
inline IQFileKind iqFileKindFor(std::string_view path) {
    const std::string ext = iqFileExtension(path);
    for (const auto& e : kIQFileExtensions)
        if (e.extension == ext) return e.kind;
    return IQFileKind::wav;
}

// "WAV", "SigMF", "R&S .wv" or ".biq", as an open failure names the reader.
inline std::string_view iqFileKindName(IQFileKind kind) {
    switch (kind) {
    case IQFileKind::wav: return "WAV";
    case IQFileKind::sigmf: return "SigMF";
    case IQFileKind::rsWV: return "R&S .wv";
    case IQFileKind::biq: return ".biq";
    }
    return "WAV";
}

}  // namespace bm
