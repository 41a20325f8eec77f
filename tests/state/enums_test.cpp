// Raw values, labels and per-case tables of the settings enums, checked against the
// documented tables; lookups are whole-text and case-sensitive.
#include "state/processing_enums.h"
#include "state/settings_enums.h"
#include "values/doa_scan_mode.h"
#include "values/window_type.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace bm {
namespace {

// Each expected list is in declaration order: position i is case number i.
template <typename E>
void expectRawValues(const std::vector<std::pair<E, EnumRaw<E>>>& expected) {
    // A case added to the enum without a table row fails here. ASSERT leaves only this helper, so
    // the calling test still runs its remaining checks.
    ASSERT_EQ(caseCount<E>(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [value, raw] = expected[i];
        // Adds the case number to any failure in this iteration, since the shared helper's own
        // source position does not tell which row was wrong.
        SCOPED_TRACE(::testing::Message() << "case " << i);
        // Ties the numeric value to the table position, so inserting or reordering cases in the
        // enum fails even when every text is still right.
        EXPECT_EQ(static_cast<std::size_t>(value), i);
        EXPECT_EQ(rawValue(value), raw);
        // Together with the check above this is a round trip: value to raw and back to the same
        // value. Two cases sharing one raw value could not both pass.
        EXPECT_EQ(fromRaw<E>(raw), value);
    }
    // Decided at compile time, so allCases is not instantiated for an enum that is marked as not
    // listable, such as TuningMode.
    if constexpr (EnumTraits<E>::listable) {
        const auto cases = allCases<E>();
        // The sizes must agree before the loop, because it indexes expected by positions taken
        // from cases.
        ASSERT_EQ(cases.size(), expected.size());
        for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i], expected[i].first);
    }
    // Only for text raw values. An enum with integer raw values, such as NBMode, could not compile
    // the string concatenations below.
    if constexpr (std::is_same_v<EnumRaw<E>, std::string_view>) {
        EXPECT_FALSE(fromRaw<E>(""));
        for (const auto& [value, raw] : expected) {
            // Copied into a std::string because a string_view cannot be joined to a literal with
            // +.
            const std::string s(raw);
            // A single space before or after the text must be enough to reject it, which shows
            // that the lookup does not trim its input.
            EXPECT_FALSE(fromRaw<E>(" " + s)) << s;
            EXPECT_FALSE(fromRaw<E>(s + " ")) << s;
        }
    }
}

TEST(SettingsEnums, SourceTypeRawValuesAndDisplayNames) {
    using S = SourceType;
    // These are the texts that fromRaw accepts, and they are separate from the display names
    // below. Changing one of them makes text written with the old value unreadable to fromRaw.
    expectRawValues<S>({{S::testSignal, "Test Signal"},
                        {S::tesmer, "Tesmer"},
                        {S::tesmer4CH, "Tesmer 4CH Coherent"},
                        {S::tesmer4CHInterleaved, "Tesmer 4CH Interleaved"},
                        {S::pavlix, "Pavlix"},
                        {S::pavlix2CH, "Pavlix 2CH"},
                        {S::wenhart, "Wenhart"},
                        {S::trummock, "Trummock"},
                        {S::wavFile, "IQ File (WAV / SigMF / .wv)"},
                        {S::hollowquest, "Hollowquest"},
                        {S::plutoSDR, "PlutoSDR"},
                        {S::b210, "USRP B210"},
                        {S::rtlSDR, "RTL-SDR"},
                        {S::icR8600, "IC-R8600"},
                        {S::krelby, "Krelby"},
                        {S::vrtReceiver, "VRT Receiver"}});
    // A display name may differ from the raw value: tesmer has raw "Tesmer" but is shown as
    // "Tesmer 1CH", and b210 gains "(UHD)". The two tables therefore have to be maintained
    // separately.
    const std::vector<std::pair<S, std::string_view>> names{
        {S::testSignal, "Test Signal"},
        {S::tesmer, "Tesmer 1CH"},
        {S::tesmer4CH, "Tesmer 4CH Coherent"},
        {S::tesmer4CHInterleaved, "Tesmer 4CH Interleaved"},
        {S::pavlix, "Pavlix"},
        {S::pavlix2CH, "Pavlix 2CH"},
        {S::wenhart, "Wenhart"},
        {S::trummock, "Trummock"},
        {S::wavFile, "IQ File (WAV/SigMF/.wv)"},
        {S::hollowquest, "Hollowquest"},
        {S::plutoSDR, "PlutoSDR (CDC-NCM mode)"},
        {S::b210, "USRP B210 (UHD)"},
        {S::rtlSDR, "RTL-SDR (RTL2832U)"},
        {S::icR8600, "Icom IC-R8600 (I/Q)"},
        {S::krelby, "Krelby (direct sampling)"},
        {S::vrtReceiver, "VRT Receiver"}};
    for (const auto& [s, name] : names) EXPECT_EQ(displayName(s), name);
    // The display name of the file source is not its raw value.
    EXPECT_FALSE(fromRaw<S>("IQ File (WAV/SigMF/.wv)"));
}

TEST(SettingsEnums, DisplayModeRawValues) {
    using D = DisplayMode;
    // The raw text cannot be derived from the case name: spectrum is "2D", tesmer4ch is "4CH" and
    // pavlix2ch is "2CH".
    expectRawValues<D>({{D::combo, "COMBO"},
                        {D::spectrum, "2D"},
                        {D::waterfall, "WATERFALL"},
                        {D::waterfall3D, "WATERFALL 3D"},
                        {D::sphericalWF, "SPHERICAL WF"},
                        {D::continuum, "CONTINUUM"},
                        {D::audio, "AUDIO"},
                        {D::iq, "IQ"},
                        {D::chirp, "CHIRP"},
                        {D::doppler, "DOPPLER"},
                        {D::tesmer4ch, "4CH"},
                        {D::xcorr, "XCORR"},
                        {D::df, "DF"},
                        {D::pavlix2ch, "2CH"}});
}

TEST(SettingsEnums, SettingsPanelRawValuesAndShortcuts) {
    using P = SettingsPanel;
    // Rows read left to right and then down, in declaration order. The twelve keys are all
    // different, so the key is not always the first letter: DISP has D, DEMOD has M and DF has F.
    // A new panel needs a key that is still free.
    const std::vector<std::tuple<P, std::string_view, std::string_view>> rows{
        {P::src, "SRC", "S"},   {P::ampt, "AMPT", "A"}, {P::bw, "BW", "B"},        {P::disp, "DISP", "D"},
        {P::demod, "DEMOD", "M"}, {P::mkr, "MKR", "K"}, {P::rec, "REC", "R"},      {P::adsb, "ADSB", "T"},
        {P::ais, "AIS", "V"},   {P::iqout, "IQout", "I"}, {P::df, "DF", "F"},      {P::settings, "SET", "G"}};
    std::vector<std::pair<P, std::string_view>> raws;
    for (const auto& [p, raw, key] : rows) {
        // Collects the raw values from the same rows, so the shortcut check and the raw value
        // check cannot drift apart.
        raws.emplace_back(p, raw);
        EXPECT_EQ(shortcut(p), key);
    }
    expectRawValues<P>(raws);
}

TEST(SettingsEnums, WindowTypeRawValues) {
    using W = WindowType;
    expectRawValues<W>({{W::rectangular, "Rectangular"},
                        {W::hann, "Hann"},
                        {W::hamming, "Hamming"},
                        {W::blackman, "Blackman"},
                        {W::blackmanHarris, "Blackman-Harris"},
                        {W::blackmanNuttall, "Blackman-Nuttall"},
                        {W::nuttall, "Nuttall"},
                        {W::flatTop, "Flat Top"},
                        {W::kaiser, "Kaiser"},
                        {W::gaussian, "Gaussian"}});
    // Differs from the raw value "Hann" only in the case of its first letter, and that is enough
    // for no match.
    EXPECT_FALSE(fromRaw<W>("hann"));
}

TEST(SettingsEnums, ColormapTypeRawValues) {
    using C = ColormapType;
    // Case numbers run across each row before moving down, so hot is case 3 and greenPhosphor is
    // case 5. Some texts are not the case name: magentaBMW is "BMW" and lofar is "Lofar".
    expectRawValues<C>({{C::pyMarrowlite, "Marrowlite"}, {C::plasma, "Plasma"},       {C::viridis, "Viridis"},
                        {C::hot, "Hot"},                 {C::grayscale, "Grayscale"}, {C::greenPhosphor, "Green P1"},
                        {C::amberPhosphor, "Amber P12"}, {C::bluePhosphor, "Blue P7"}, {C::magma, "Magma"},
                        {C::inferno, "Inferno"},         {C::cyanHot, "Cyan-Hot"},    {C::fire, "Fire"},
                        {C::gnu, "GNU"},                 {C::ion, "Ion"},             {C::lofar, "Lofar"},
                        {C::zorv, "Zorv"},               {C::space, "Space"},         {C::cividis, "Cividis"},
                        {C::turbo, "Turbo"},             {C::mako, "Mako"},           {C::rainbowK, "Rainbow K"},
                        {C::magentaBMW, "BMW"},          {C::embersK, "Embers"},      {C::tarnwick, "Tarnwick"},
                        {C::monoK, "Mono K"},            {C::pellbrook, "Pellbrook"}, {C::outdoorAlert, "Outdoor Alert"}});
}

TEST(SettingsEnums, PersistenceLevelPhosphorConstants) {
    using L = PersistenceLevel;
    struct Row {
        L level;
        std::string_view raw;
        float decay, rise, riseTarget;
    };
    // From low to max the decay factor grows from 0.9 to 0.995 while rise falls from 0.7 to 0.15.
    // CRT does not continue that progression: its decay lies between medium and high, and it is
    // the only level with a rise target of 0.5 instead of 1.0.
    const std::vector<Row> rows{{L::off, "OFF", 0.0f, 0.0f, 1.0f},     {L::low, "LOW", 0.9f, 0.7f, 1.0f},
                                {L::medium, "MED", 0.97f, 0.5f, 1.0f}, {L::high, "HIGH", 0.99f, 0.3f, 1.0f},
                                {L::max, "MAX", 0.995f, 0.15f, 1.0f},  {L::crt, "CRT", 0.985f, 0.25f, 0.5f}};
    std::vector<std::pair<L, std::string_view>> raws;
    for (const auto& r : rows) {
        raws.emplace_back(r.level, r.raw);
        // Exact float comparison works because both sides are expected to be the same float
        // constant. A value computed at run time could differ in its last bit.
        EXPECT_EQ(decay(r.level), r.decay) << r.raw;
        EXPECT_EQ(rise(r.level), r.rise) << r.raw;
        EXPECT_EQ(riseTarget(r.level), r.riseTarget) << r.raw;
    }
    expectRawValues<L>(raws);
}

TEST(SettingsEnums, WaterfallSpeedRowsPerFrame) {
    using S = WaterfallSpeed;
    expectRawValues<S>({{S::slow, "1x"}, {S::medium, "4x"}, {S::fast, "8x"}, {S::max, "MAX"}});
    EXPECT_EQ(rowsPerFrame(S::slow), 1);
    EXPECT_EQ(rowsPerFrame(S::medium), 4);
    EXPECT_EQ(rowsPerFrame(S::fast), 8);
    // The other labels state their row count, "4x" being 4 rows. MAX does not, and it stands for a
    // fixed 32 rows, not an unlimited number.
    EXPECT_EQ(rowsPerFrame(S::max), 32);
}

TEST(SettingsEnums, FlickerModeShaderValueIsCaseNumber) {
    using F = WFFlickerMode;
    expectRawValues<F>({{F::off, "OFF"}, {F::max, "MAX"}, {F::avg, "AVG"}});
    // Counts along with the case list, so off, max and avg must give 0, 1 and 2. Reordering the
    // enum would change the number handed to the shader.
    std::uint32_t n = 0;
    for (F f : allCases<F>()) EXPECT_EQ(shaderValue(f), n++);
}

TEST(SettingsEnums, CursorReadoutModeRawValues) {
    using C = CursorReadoutMode;
    expectRawValues<C>({{C::off, "OFF"}, {C::box, "BOX"}, {C::line, "LINE"}});
}

TEST(ProcessingEnums, DemodModePerModeTable) {
    using M = DemodMode;
    using G = TuneStepGroup;
    // One row holds everything that depends on the mode, so a new mode needs a value in each
    // column.
    struct Row {
        M mode;
        std::string_view raw;
        FilterLimits limits;
        double step;
        Passband passband;
        bool fm;
        G group;
    };
    // Outside OFF, the first edge of each default passband lies between the first two limits and
    // the second edge between the last two. For USB, 300 and 2700 both lie in 0 to 20000; for NFM,
    // -5000 and 5000 sit exactly on the inner limits. OFF has all limits at zero but still carries
    // the USB passband of 300 to 2700.
    const std::vector<Row> rows{
        {M::off, "OFF", {0, 0, 0, 0}, 50, {300, 2700}, false, G::off},
        {M::am, "AM", {-10000, 0, 0, 10000}, 50, {-5000, 5000}, false, G::am},
        {M::usb, "USB", {0, 20000, 0, 20000}, 50, {300, 2700}, false, G::ssb},
        {M::lsb, "LSB", {-20000, 0, -20000, 0}, 50, {-2700, -300}, false, G::ssb},
        {M::cw, "CW", {-2500, 0, 0, 2500}, 50, {-250, 250}, false, G::cw},
        {M::nfm, "NFM", {-15000, -5000, 5000, 15000}, 1000, {-5000, 5000}, true, G::nfm},
        {M::wfm, "WFM", {-200000, -50000, 50000, 200000}, 5000, {-100000, 100000}, true, G::wfm},
        {M::sam, "SAM", {-10000, 0, 0, 10000}, 50, {-5000, 5000}, false, G::sam}};
    std::vector<std::pair<M, std::string_view>> raws;
    for (const auto& r : rows) {
        // Names the mode in every failure of this iteration. The view is copied into a std::string
        // to form the message.
        SCOPED_TRACE(std::string(r.raw));
        raws.emplace_back(r.mode, r.raw);
        // Unlike the source types, a demodulation mode is displayed under its raw value, so one
        // column serves both checks.
        EXPECT_EQ(displayName(r.mode), r.raw);
        EXPECT_EQ(filterLimits(r.mode), r.limits);
        EXPECT_EQ(filterStep(r.mode), r.step);
        EXPECT_EQ(defaultPassband(r.mode), r.passband);
        EXPECT_EQ(isFM(r.mode), r.fm);
        // The mapping is not one to one: USB and LSB share the ssb group, which is why there are
        // eight modes but seven groups.
        EXPECT_EQ(tuneStepGroupForMode(r.mode), r.group);
    }
    expectRawValues<M>(raws);
}

TEST(ProcessingEnums, TuneStepGroupDefaultSteps) {
    using G = TuneStepGroup;
    expectRawValues<G>({{G::off, "OFF"}, {G::am, "AM"}, {G::ssb, "SSB"}, {G::cw, "CW"},
                        {G::nfm, "NFM"}, {G::wfm, "WFM"}, {G::sam, "SAM"}});
    // These are tuning steps, distinct from the filter steps of the modes: USB tunes by 25 through
    // its group, while its filter step is 50.
    const std::vector<std::pair<G, double>> steps{{G::off, 5000}, {G::am, 5000},     {G::ssb, 25}, {G::cw, 10},
                                                  {G::nfm, 5000}, {G::wfm, 100000}, {G::sam, 5000}};
    for (const auto& [g, step] : steps) EXPECT_EQ(defaultStep(g), step);
}

TEST(ProcessingEnums, TuningModeHasRawValuesButNoCaseList) {
    // With no case list, the helper checks the count, the numbering and both raw value directions,
    // and skips the comparison with allCases.
    expectRawValues<TuningMode>({{TuningMode::center, "center"}, {TuningMode::demod, "demod"}});
    // Making the enum listable stops the build here, so that change cannot happen without this
    // test being updated.
    static_assert(!EnumTraits<TuningMode>::listable);
    EXPECT_FALSE(fromRaw<TuningMode>("Center"));
}

TEST(ProcessingEnums, NBModeIntegerRawValuesAndLabels) {
    // The raw values are integers equal to the case numbers, so reordering the cases would break
    // both checks in the helper.
    expectRawValues<NBMode>({{NBMode::off, 0}, {NBMode::nb1, 1}, {NBMode::nb2, 2}});
    // The off label is plain "NB", not "OFF" or "NB0".
    EXPECT_EQ(label(NBMode::off), "NB");
    EXPECT_EQ(label(NBMode::nb1), "NB1");
    EXPECT_EQ(label(NBMode::nb2), "NB2");
    // -1 and 3 are the nearest integers outside the valid range 0 to 2. They must give no value
    // instead of being clamped or cast to a case.
    for (std::int64_t bad : {-1, 3, 100}) EXPECT_FALSE(fromRaw<NBMode>(bad)) << bad;
}

TEST(ProcessingEnums, SmallEnumsRawValues) {
    using D = DopplerSource;
    expectRawValues<D>({{D::off, "OFF"}, {D::fixed, "FIXED"}, {D::ramp, "RAMP"}, {D::file, "FILE"},
                        {D::rigctld, "RIGCTLD"}});
    expectRawValues<DOAScanMode>({{DOAScanMode::azimuthOnly, "AZ"}, {DOAScanMode::fullSky, "AZ+EL"}});
    // The accepted text is "AZ+EL" without spaces. Inner spaces are not covered by the helper,
    // which only pads the ends.
    EXPECT_FALSE(fromRaw<DOAScanMode>("AZ + EL"));
    expectRawValues<ForwardTransport>({{ForwardTransport::udp, "UDP"}, {ForwardTransport::zmq, "ZMQ"}});
}

TEST(ProcessingEnums, RecordingFormatTable) {
    using F = RecordingFormat;
    // The size limit and the extension belong to the format, so a new format needs its own row
    // here as well as a case in the enum.
    struct Row {
        F format;
        std::string_view raw, ext, sub;
        double maxGB;
        bool spectrogram;
    };
    // The size limit varies widely: plain WAV stops at 2 GB while RF64, also 16-bit IQ, goes to
    // 100 GB. The extension may differ from the raw text as well, as with "sigmf-data" for SigMF
    // and "cs16" for Raw IQ.
    const std::vector<Row> rows{
        {F::wav, "WAV", "wav", "16-bit IQ, auxi metadata, 2 GB max", 2, false},
        {F::sigmf, "SigMF", "sigmf-data", "16-bit IQ, JSON metadata", 100, false},
        {F::rawIQ, "Raw IQ", "cs16", "16-bit IQ, no header (.cs16)", 100, false},
        {F::rf64, "RF64", "rf64", "WAV >4 GB, 16-bit IQ", 100, false},
        {F::rsWV, "R&S .wv", "wv", "16-bit IQ, not normalized", 8, false},
        {F::biq, "BIQ", "biq", "Block floating point, 2–4× smaller", 100, false},
        {F::strf, "strf", "bin", "Power spectrogram, rolling files (.bin)", 64, true},
        {F::sigproc, "SIGPROC", "fil", "Filterbank, radio astronomy (.fil)", 64, true}};
    std::vector<std::pair<F, std::string_view>> raws;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.raw));
        raws.emplace_back(r.format, r.raw);
        EXPECT_EQ(fileExtension(r.format), r.ext);
        EXPECT_EQ(subtitle(r.format), r.sub);
        EXPECT_EQ(hardMaxGB(r.format), r.maxGB);
        EXPECT_EQ(isSpectrogram(r.format), r.spectrogram);
        // Every format is exactly one of IQ or spectrogram, so the expected value is the negated
        // column, not a column of its own.
        EXPECT_EQ(isIQ(r.format), !r.spectrogram);
        // BIQ is left out because its size depends on the second argument. Its values are checked
        // after the loop.
        if (r.format != F::biq) {
            // 6 and 16 must both give 4.0, which shows that the second argument has no effect
            // here. This holds for the two spectrogram formats as well.
            EXPECT_EQ(bytesPerSample(r.format, 6), 4.0);
            EXPECT_EQ(bytesPerSample(r.format, 16), 4.0);
        }
    }
    expectRawValues<F>(raws);
    // The raw value is lower-case "strf", so the upper-case spelling finds nothing.
    EXPECT_FALSE(fromRaw<F>("STRF"));
    // The result is the second argument divided by 4, plus 1/256: for 6 that is 1.5 + 0.00390625 =
    // 1.50390625, and 4 and 8 give 1.00390625 and 2.00390625. These sums are exact in binary, so
    // comparing doubles for equality works.
    EXPECT_EQ(bytesPerSample(F::biq, 6), 1.50390625);
    EXPECT_EQ(bytesPerSample(F::biq, 4), 1.00390625);
    EXPECT_EQ(bytesPerSample(F::biq, 8), 2.00390625);
}

}  // namespace
}  // namespace bm
