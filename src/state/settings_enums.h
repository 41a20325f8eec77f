/*
 * Gives each settings enum a constexpr table with one row per case, so that the raw value and any
 * extra columns of a case stand side by side. BM_ENUM_TRAITS links enum and table, after which the
 * functions at the end return single columns by way of enumRow. shaderValue is the exception: it
 * passes on the enum's own number and reads no table. Raw texts are what saved settings contain,
 * so renaming a case is harmless while editing its raw text changes the saved form.
 */
#pragma once
// The settings enums of the source, display page, FFT window, colormap, persistence, waterfall,
// settings panels and cursor readout. Each is saved by its raw value; per-case columns are
// read through the free functions below (pure, any thread).

#include "values/enum_traits.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace bm {

// The order counts beyond this header: kIQRingTable is indexed by these numbers and a
// static_assert compares its rows with them. A new source therefore needs a row here and one at
// the same position there, or the build stops.
enum class SourceType {
    testSignal, tesmer, tesmer4CH, tesmer4CHInterleaved, pavlix, pavlix2CH, wenhart, trummock,
    wavFile, hollowquest, plutoSDR, b210, rtlSDR, icR8600, krelby, vrtReceiver,
};

// Saved text and shown text are kept apart so that the shown one can be reworded without touching
// stored settings: tesmer is saved as "Tesmer" but shown as "Tesmer 1CH".
struct SourceTypeRow {
    SourceType value;
    std::string_view raw;
    std::string_view displayName;
};

// This table's size also sets the length of kIQRingTable. If a row is added only here, the other
// table ends in a zeroed row whose kind is testSignal, which its order check refuses.
inline constexpr std::array<SourceTypeRow, 16> kSourceTypeTable{{
    {SourceType::testSignal, "Test Signal", "Test Signal"},
    {SourceType::tesmer, "Tesmer", "Tesmer 1CH"},
    {SourceType::tesmer4CH, "Tesmer 4CH Coherent", "Tesmer 4CH Coherent"},
    {SourceType::tesmer4CHInterleaved, "Tesmer 4CH Interleaved", "Tesmer 4CH Interleaved"},
    {SourceType::pavlix, "Pavlix", "Pavlix"},
    {SourceType::pavlix2CH, "Pavlix 2CH", "Pavlix 2CH"},
    {SourceType::wenhart, "Wenhart", "Wenhart"},
    {SourceType::trummock, "Trummock", "Trummock"},
    {SourceType::wavFile, "IQ File (WAV / SigMF / .wv)", "IQ File (WAV/SigMF/.wv)"},
    {SourceType::hollowquest, "Hollowquest", "Hollowquest"},
    {SourceType::plutoSDR, "PlutoSDR", "PlutoSDR (CDC-NCM mode)"},
    {SourceType::b210, "USRP B210", "USRP B210 (UHD)"},
    {SourceType::rtlSDR, "RTL-SDR", "RTL-SDR (RTL2832U)"},
    {SourceType::icR8600, "IC-R8600", "Icom IC-R8600 (I/Q)"},
    {SourceType::krelby, "Krelby", "Krelby (direct sampling)"},
    {SourceType::vrtReceiver, "VRT Receiver", "VRT Receiver"},
}};

enum class DisplayMode {
    combo, spectrum, waterfall, waterfall3D, sphericalWF, continuum, audio, iq, chirp, doppler,
    tesmer4ch, xcorr, df, pavlix2ch,
};

struct DisplayModeRow {
    DisplayMode value;
    std::string_view raw;
};

// Raw texts do not always follow the case names: spectrum is saved as "2D", tesmer4ch as "4CH" and
// pavlix2ch as "2CH".
inline constexpr std::array<DisplayModeRow, 14> kDisplayModeTable{{
    {DisplayMode::combo, "COMBO"},
    {DisplayMode::spectrum, "2D"},
    {DisplayMode::waterfall, "WATERFALL"},
    {DisplayMode::waterfall3D, "WATERFALL 3D"},
    {DisplayMode::sphericalWF, "SPHERICAL WF"},
    {DisplayMode::continuum, "CONTINUUM"},
    {DisplayMode::audio, "AUDIO"},
    {DisplayMode::iq, "IQ"},
    {DisplayMode::chirp, "CHIRP"},
    {DisplayMode::doppler, "DOPPLER"},
    {DisplayMode::tesmer4ch, "4CH"},
    {DisplayMode::xcorr, "XCORR"},
    {DisplayMode::df, "DF"},
    {DisplayMode::pavlix2ch, "2CH"},
}};

enum class SettingsPanel { src, ampt, bw, disp, demod, mkr, rec, adsb, ais, iqout, df, settings };

struct SettingsPanelRow {
    SettingsPanel value;
    std::string_view raw;
    // One letter per panel, with no letter used twice. It need not be the first of the name: DEMOD
    // has M because D belongs to DISP.
    std::string_view shortcut;
};

inline constexpr std::array<SettingsPanelRow, 12> kSettingsPanelTable{{
    {SettingsPanel::src, "SRC", "S"},
    {SettingsPanel::ampt, "AMPT", "A"},
    {SettingsPanel::bw, "BW", "B"},
    {SettingsPanel::disp, "DISP", "D"},
    {SettingsPanel::demod, "DEMOD", "M"},
    {SettingsPanel::mkr, "MKR", "K"},
    {SettingsPanel::rec, "REC", "R"},
    {SettingsPanel::adsb, "ADSB", "T"},
    {SettingsPanel::ais, "AIS", "V"},
    {SettingsPanel::iqout, "IQout", "I"},
    {SettingsPanel::df, "DF", "F"},
    {SettingsPanel::settings, "SET", "G"},
}};

enum class ColormapType {
    pyMarrowlite, plasma, viridis, hot, grayscale, greenPhosphor, amberPhosphor, bluePhosphor, magma,
    inferno, cyanHot, fire, gnu, ion, lofar, zorv, space, cividis, turbo, mako, rainbowK, magentaBMW,
    embersK, tarnwick, monoK, pellbrook, outdoorAlert,
};

struct ColormapTypeRow {
    ColormapType value;
    std::string_view raw;
};

// Some case names carry a prefix or suffix that the raw text lacks: pyMarrowlite is saved as
// "Marrowlite", embersK as "Embers" and magentaBMW as "BMW". Look a saved name up here rather than
// deriving it from the case.
inline constexpr std::array<ColormapTypeRow, 27> kColormapTypeTable{{
    {ColormapType::pyMarrowlite, "Marrowlite"},
    {ColormapType::plasma, "Plasma"},
    {ColormapType::viridis, "Viridis"},
    {ColormapType::hot, "Hot"},
    {ColormapType::grayscale, "Grayscale"},
    {ColormapType::greenPhosphor, "Green P1"},
    {ColormapType::amberPhosphor, "Amber P12"},
    {ColormapType::bluePhosphor, "Blue P7"},
    {ColormapType::magma, "Magma"},
    {ColormapType::inferno, "Inferno"},
    {ColormapType::cyanHot, "Cyan-Hot"},
    {ColormapType::fire, "Fire"},
    {ColormapType::gnu, "GNU"},
    {ColormapType::ion, "Ion"},
    {ColormapType::lofar, "Lofar"},
    {ColormapType::zorv, "Zorv"},
    {ColormapType::space, "Space"},
    {ColormapType::cividis, "Cividis"},
    {ColormapType::turbo, "Turbo"},
    {ColormapType::mako, "Mako"},
    {ColormapType::rainbowK, "Rainbow K"},
    {ColormapType::magentaBMW, "BMW"},
    {ColormapType::embersK, "Embers"},
    {ColormapType::tarnwick, "Tarnwick"},
    {ColormapType::monoK, "Mono K"},
    {ColormapType::pellbrook, "Pellbrook"},
    {ColormapType::outdoorAlert, "Outdoor Alert"},
}};

enum class PersistenceLevel { off, low, medium, high, max, crt };

// Phosphor kernel constants of one level (32-bit floats nearest to the decimals).
struct PersistenceLevelRow {
    PersistenceLevel value;
    std::string_view raw;
    float decay;
    float rise;
    float riseTarget;
};

// From LOW to MAX, decay climbs from 0.9 to 0.995 while rise falls from 0.7 to 0.15. CRT stands
// outside that sequence despite coming last: its decay lies between MED and HIGH, its rise between
// HIGH and MAX, and it alone has a target of 0.5 instead of 1.
inline constexpr std::array<PersistenceLevelRow, 6> kPersistenceLevelTable{{
    {PersistenceLevel::off, "OFF", 0.0f, 0.0f, 1.0f},
    {PersistenceLevel::low, "LOW", 0.9f, 0.7f, 1.0f},
    {PersistenceLevel::medium, "MED", 0.97f, 0.5f, 1.0f},
    {PersistenceLevel::high, "HIGH", 0.99f, 0.3f, 1.0f},
    {PersistenceLevel::max, "MAX", 0.995f, 0.15f, 1.0f},
    {PersistenceLevel::crt, "CRT", 0.985f, 0.25f, 0.5f},
}};

enum class WaterfallSpeed { slow, medium, fast, max };

struct WaterfallSpeedRow {
    WaterfallSpeed value;
    std::string_view raw;
    // The rate follows the display: at 60 frames per second, 1 gives 60 rows a second and 32 gives
    // 1920. As each row costs a transform, this number also scales the work per frame.
    int rowsPerFrame;  // waterfall rows (and transforms) per display frame
};

// The first three raw texts state their row count; "MAX" stands for 32.
inline constexpr std::array<WaterfallSpeedRow, 4> kWaterfallSpeedTable{{
    {WaterfallSpeed::slow, "1x", 1},
    {WaterfallSpeed::medium, "4x", 4},
    {WaterfallSpeed::fast, "8x", 8},
    {WaterfallSpeed::max, "MAX", 32},
}};

// The order is part of the shader interface, because shaderValue hands out these numbers: off is
// 0, max 1, avg 2. Reordering would silently select another mode in the shader, though saved
// settings would still load by text.
enum class WFFlickerMode { off, max, avg };

struct WFFlickerModeRow {
    WFFlickerMode value;
    std::string_view raw;
};

inline constexpr std::array<WFFlickerModeRow, 3> kWFFlickerModeTable{{
    {WFFlickerMode::off, "OFF"},
    {WFFlickerMode::max, "MAX"},
    {WFFlickerMode::avg, "AVG"},
}};

enum class CursorReadoutMode { off, box, line };

struct CursorReadoutModeRow {
    CursorReadoutMode value;
    std::string_view raw;
};

inline constexpr std::array<CursorReadoutModeRow, 3> kCursorReadoutModeTable{{
    {CursorReadoutMode::off, "OFF"},
    {CursorReadoutMode::box, "BOX"},
    {CursorReadoutMode::line, "LINE"},
}};

// Each line needs its table already defined, and the functions below need these lines before them.
BM_ENUM_TRAITS(SourceType, kSourceTypeTable, true);
BM_ENUM_TRAITS(DisplayMode, kDisplayModeTable, true);
BM_ENUM_TRAITS(SettingsPanel, kSettingsPanelTable, true);
BM_ENUM_TRAITS(ColormapType, kColormapTypeTable, true);
BM_ENUM_TRAITS(PersistenceLevel, kPersistenceLevelTable, true);
BM_ENUM_TRAITS(WaterfallSpeed, kWaterfallSpeedTable, true);
BM_ENUM_TRAITS(WFFlickerMode, kWFFlickerModeTable, true);
BM_ENUM_TRAITS(CursorReadoutMode, kCursorReadoutModeTable, true);

// An overload of the displayName for DemodMode; the argument's type picks the table. Here it
// returns a separate column, while the demodulator modes show their raw text.
constexpr std::string_view displayName(SourceType s) { return enumRow(s).displayName; }
constexpr std::string_view shortcut(SettingsPanel p) { return enumRow(p).shortcut; }
// The three phosphor constants of a level belong together, so take all of them from the same
// level.
constexpr float decay(PersistenceLevel l) { return enumRow(l).decay; }
constexpr float rise(PersistenceLevel l) { return enumRow(l).rise; }
constexpr float riseTarget(PersistenceLevel l) { return enumRow(l).riseTarget; }
constexpr int rowsPerFrame(WaterfallSpeed s) { return enumRow(s).rowsPerFrame; }
// Unsigned 32-bit, to match a shader's uint.
constexpr std::uint32_t shaderValue(WFFlickerMode m) { return static_cast<std::uint32_t>(m); }

}  // namespace bm
