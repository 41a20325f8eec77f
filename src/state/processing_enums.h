/*
 * Pairs each enum with a constexpr table that holds one row per case: its raw value and, for some
 * enums, the settings that go with the case. BM_ENUM_TRAITS ties an enum to its table, and the
 * short functions at the end fetch a row through enumRow and return one column. Everything here is
 * constant, so there is no state to guard. A new case needs its row in the table, and those
 * functions then serve it without change.
 */
#pragma once
// The enums of demodulation, tuning, noise blanking, Doppler, direction finding, IQ forwarding
// and recording, with the per-mode tables that the demodulator controls and the recorders read.

#include "values/enum_traits.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace bm {

// A passband or its edge limits, Hz relative to the demodulator frequency.
struct FilterLimits {
    // The lower edge may move within loMin … loMax and the upper within hiMin … hiMax. For NFM
    // that is -15000 … -5000 and 5000 … 15000, so its passband is at least 10 kHz wide.
    double loMin, loMax, hiMin, hiMax;
    constexpr bool operator==(const FilterLimits&) const = default;
};

// Edges are signed offsets in Hz: LSB's -2700 … -300 lies wholly below the demodulator frequency,
// USB's 300 … 2700 above it.
struct Passband {
    double lo, hi;
    constexpr bool operator==(const Passband&) const = default;
};

enum class DemodMode { off, am, usb, lsb, cw, nfm, wfm, sam };

enum class TuneStepGroup { off, am, ssb, cw, nfm, wfm, sam };

struct DemodModeRow {
    DemodMode value;
    std::string_view raw;
    FilterLimits filterLimits;
    // Hz. The default edges in the table are whole multiples of it, such as 100000 = 20 × 5000 for
    // WFM; keep that when changing either.
    double filterStep;
    Passband defaultPassband;
    bool isFM;
    // USB and LSB share the ssb group, so eight modes map onto seven groups.
    TuneStepGroup tuneStepGroup;
};

// Outside OFF, each default passband lies within its row's limits. OFF has limits of 0 throughout
// but still carries USB's passband, so its two columns cannot be used together.
inline constexpr std::array<DemodModeRow, 8> kDemodModeTable{{
    {DemodMode::off, "OFF", {0, 0, 0, 0}, 50, {300, 2700}, false, TuneStepGroup::off},
    {DemodMode::am, "AM", {-10000, 0, 0, 10000}, 50, {-5000, 5000}, false, TuneStepGroup::am},
    {DemodMode::usb, "USB", {0, 20000, 0, 20000}, 50, {300, 2700}, false, TuneStepGroup::ssb},
    {DemodMode::lsb, "LSB", {-20000, 0, -20000, 0}, 50, {-2700, -300}, false, TuneStepGroup::ssb},
    {DemodMode::cw, "CW", {-2500, 0, 0, 2500}, 50, {-250, 250}, false, TuneStepGroup::cw},
    {DemodMode::nfm, "NFM", {-15000, -5000, 5000, 15000}, 1000, {-5000, 5000}, true, TuneStepGroup::nfm},
    {DemodMode::wfm, "WFM", {-200000, -50000, 50000, 200000}, 5000, {-100000, 100000}, true,
     TuneStepGroup::wfm},
    {DemodMode::sam, "SAM", {-10000, 0, 0, 10000}, 50, {-5000, 5000}, false, TuneStepGroup::sam},
}};

// A tuning step belongs to the group, not the mode, so a change to the ssb row reaches both USB
// and LSB.
struct TuneStepGroupRow {
    TuneStepGroup value;
    std::string_view raw;
    double defaultStep;  // Hz
};

inline constexpr std::array<TuneStepGroupRow, 7> kTuneStepGroupTable{{
    {TuneStepGroup::off, "OFF", 5000},
    {TuneStepGroup::am, "AM", 5000},
    {TuneStepGroup::ssb, "SSB", 25},
    {TuneStepGroup::cw, "CW", 10},
    {TuneStepGroup::nfm, "NFM", 5000},
    {TuneStepGroup::wfm, "WFM", 100000},
    {TuneStepGroup::sam, "SAM", 5000},
}};

enum class TuningMode { center, demod };

struct TuningModeRow {
    TuningMode value;
    std::string_view raw;
};

inline constexpr std::array<TuningModeRow, 2> kTuningModeTable{{
    {TuningMode::center, "center"},
    {TuningMode::demod, "demod"},
}};

// The one enum with integer raw values (saved as an integer).
enum class NBMode { off, nb1, nb2 };

// Since raw is a number here, the text to show needs a column of its own.
struct NBModeRow {
    NBMode value;
    std::int64_t raw;
    std::string_view label;
};

// The off row is labelled "NB" rather than "OFF", so the label alone names the function even while
// it is disabled.
inline constexpr std::array<NBModeRow, 3> kNBModeTable{{
    {NBMode::off, 0, "NB"},
    {NBMode::nb1, 1, "NB1"},
    {NBMode::nb2, 2, "NB2"},
}};

enum class DopplerSource { off, fixed, ramp, file, rigctld };

struct DopplerSourceRow {
    DopplerSource value;
    std::string_view raw;
};

inline constexpr std::array<DopplerSourceRow, 5> kDopplerSourceTable{{
    {DopplerSource::off, "OFF"},
    {DopplerSource::fixed, "FIXED"},
    {DopplerSource::ramp, "RAMP"},
    {DopplerSource::file, "FILE"},
    {DopplerSource::rigctld, "RIGCTLD"},
}};

enum class ForwardTransport { udp, zmq };

struct ForwardTransportRow {
    ForwardTransport value;
    std::string_view raw;
};

inline constexpr std::array<ForwardTransportRow, 2> kForwardTransportTable{{
    {ForwardTransport::udp, "UDP"},
    {ForwardTransport::zmq, "ZMQ"},
}};

enum class RecordingFormat { wav, sigmf, rawIQ, rf64, rsWV, biq, strf, sigproc };

struct RecordingFormatRow {
    RecordingFormat value;
    std::string_view raw;
    // Without the leading dot, and not derivable from raw: strf files end in "bin", SIGPROC files
    // in "fil".
    std::string_view fileExtension;
    std::string_view subtitle;
    // Decimal units: WAV's 2 means 2,000,000,000 bytes, which stays below 2^31 and so fits the
    // 32-bit size fields of a WAV header.
    double hardMaxGB;  // largest per-file limit, units of 10^9 bytes
    bool isSpectrogram;
};

inline constexpr std::array<RecordingFormatRow, 8> kRecordingFormatTable{{
    {RecordingFormat::wav, "WAV", "wav", "16-bit IQ, auxi metadata, 2 GB max", 2, false},
    {RecordingFormat::sigmf, "SigMF", "sigmf-data", "16-bit IQ, JSON metadata", 100, false},
    {RecordingFormat::rawIQ, "Raw IQ", "cs16", "16-bit IQ, no header (.cs16)", 100, false},
    {RecordingFormat::rf64, "RF64", "rf64", "WAV >4 GB, 16-bit IQ", 100, false},
    {RecordingFormat::rsWV, "R&S .wv", "wv", "16-bit IQ, not normalized", 8, false},
    {RecordingFormat::biq, "BIQ", "biq", "Block floating point, 2–4× smaller", 100, false},
    {RecordingFormat::strf, "strf", "bin", "Power spectrogram, rolling files (.bin)", 64, true},
    {RecordingFormat::sigproc, "SIGPROC", "fil", "Filterbank, radio astronomy (.fil)", 64, true},
}};

// These stand after the tables they name and before the functions below, which look rows up by
// enum type.
BM_ENUM_TRAITS(DemodMode, kDemodModeTable, true);
BM_ENUM_TRAITS(TuneStepGroup, kTuneStepGroupTable, true);
BM_ENUM_TRAITS(TuningMode, kTuningModeTable, false);
BM_ENUM_TRAITS(NBMode, kNBModeTable, true);
BM_ENUM_TRAITS(DopplerSource, kDopplerSourceTable, true);
BM_ENUM_TRAITS(ForwardTransport, kForwardTransportTable, true);
BM_ENUM_TRAITS(RecordingFormat, kRecordingFormatTable, true);

constexpr std::string_view displayName(DemodMode m) { return enumRow(m).raw; }
constexpr FilterLimits filterLimits(DemodMode m) { return enumRow(m).filterLimits; }
constexpr double filterStep(DemodMode m) { return enumRow(m).filterStep; }
constexpr Passband defaultPassband(DemodMode m) { return enumRow(m).defaultPassband; }
constexpr bool isFM(DemodMode m) { return enumRow(m).isFM; }

// Chain this with defaultStep to get a mode's step: usb gives ssb, and ssb gives 25 Hz.
constexpr TuneStepGroup tuneStepGroupForMode(DemodMode m) { return enumRow(m).tuneStepGroup; }
constexpr double defaultStep(TuneStepGroup g) { return enumRow(g).defaultStep; }

constexpr std::string_view label(NBMode m) { return enumRow(m).label; }

constexpr std::string_view fileExtension(RecordingFormat f) { return enumRow(f).fileExtension; }
constexpr std::string_view subtitle(RecordingFormat f) { return enumRow(f).subtitle; }
constexpr double hardMaxGB(RecordingFormat f) { return enumRow(f).hardMaxGB; }
constexpr bool isSpectrogram(RecordingFormat f) { return enumRow(f).isSpectrogram; }
// The complement of isSpectrogram, so a format is exactly one of the two and needs a single flag
// in its row.
constexpr bool isIQ(RecordingFormat f) { return !enumRow(f).isSpectrogram; }

// File bytes per complex sample. BIQ: blocks of 256 samples hold an I and a Q plane of b bits
// per value plus one exponent byte, so b/4 + 1/256.
constexpr double bytesPerSample(RecordingFormat f, std::int64_t biqMantissaBits) {
    if (f != RecordingFormat::biq) return 4.0;
    // With 8 mantissa bits a block takes 512 + 1 bytes, so 513 / 256 = 2.00390625 per sample; with
    // 4 bits it is 257 / 256 = 1.00390625. The arithmetic is in doubles because integer division
    // would lose the exponent byte's share.
    return (2.0 * 256.0 * static_cast<double>(biqMantissaBits) / 8.0 + 1.0) / 256.0;
}

}  // namespace bm
