// Number texts: the fixed and shortest forms the program prints, and strict parsing of typed text.
#include "platform/number_format.h"
#include "platform/tune_frequency.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace {

// The plain form runs from 0.0001 up to 2^53; the next double above that, 9007199254740994, and
// 1e-05 already take an exponent. A plain whole number keeps its ".0", while an exponent form gets
// none ("1e+16") and has at least two exponent digits.
TEST(FormatDescription, DoublesPrintAsTheLanguageDoes) {
    const std::pair<double, const char*> cases[] = {
        {48000.0, "48000.0"},
        {0.1, "0.1"},
        {-0.1, "-0.1"},
        {1.0, "1.0"},
        {-85.5, "-85.5"},
        {100e6, "100000000.0"},
        {2.4e9, "2400000000.0"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1.5e-05, "1.5e-05"},
        {-2.5e-07, "-2.5e-07"},
        {0.001234, "0.001234"},
        {9007199254740992.0, "9007199254740992.0"},  // 2^53: still plain
        {9007199254740994.0, "9.007199254740994e+15"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.2345678901234568e16, "1.2345678901234568e+16"},
        {1e100, "1e+100"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {0.30000000000000004, "0.30000000000000004"},
        {123.456, "123.456"},
        {0.0, "0.0"},
        {-0.0, "0.0"},  // negative zero is never printed
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(bm::formatDescription(value), text) << text;
}

TEST(FormatDescription, FloatsUseTheirOwnShortestDigits) {
    // 1.5707962f is stored as about 1.57079625130. Both 1.5707962 and 1.5707963 read back as that
    // float, and the second lies nearer (4.9e-8 away against 5.1e-8). 0.1f has to reach the float
    // overload: widened to double it would need 0.10000000149011612.
    const std::pair<float, const char*> cases[] = {
        {0.985f, "0.985"},
        {0.1f, "0.1"},
        {10.0f, "10.0"},
        {-200.0f, "-200.0"},
        {1.5707962f, "1.5707963"},  // the closest of the two shortest candidates
        {16777216.0f, "16777216.0"},  // 2^24: still plain
        {16777218.0f, "1.6777218e+07"},
        {123456789.0f, "1.2345679e+08"},
        {1e-05f, "1e-05"},
        {FLT_MAX, "3.4028235e+38"},
        {1e-45f, "1e-45"},
        {-0.0f, "0.0"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(bm::formatDescription(value), text) << text;
}

TEST(FormatDescription, EveryTextReadsBackAsTheSameValue) {
    // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = rng();
        double d;
        // Raw bits spread the values over the whole exponent range, subnormals included, which a
        // uniform draw between two limits would hardly reach.
        std::memcpy(&d, &bits, sizeof d);
        // A NaN never equals itself, so the comparison below would fail on it. The float half of
        // this round is skipped as well.
        if (!std::isfinite(d)) continue;
        const std::string text = bm::formatDescription(d);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
        float f;
        const auto fbits = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &fbits, sizeof f);
        if (!std::isfinite(f)) continue;
        const std::string ftext = bm::formatDescription(f);
        // Read with strtof, since going through a double first could round twice and land on a
        // neighbouring float.
        ASSERT_EQ(std::strtof(ftext.c_str(), nullptr), f) << ftext;
    }
}

TEST(FormatFixed, MatchesPrintfInTheCLocale) {
    // Exact ties go to the even digit: 2.5 gives "2", 3.5 gives "4" and 0.125 gives "0.12". -1.005
    // is no tie, because the stored double lies slightly nearer zero, so it gives "-1.00".
    const std::pair<double, int> cases[] = {
        {3.14159, 2}, {2.5, 0},    {3.5, 0},    {0.125, 2},          {-2.5, 0},  {-1.005, 2}, {1e20, 3},
        {123.456, 0}, {0.000001, 3}, {-85.25, 1}, {1234567.891, 6}, {1e-300, 4}, {DBL_MAX, 1}, {7.0, 10}};
    for (const auto& [value, decimals] : cases) {
        // DBL_MAX with one decimal is the longest row: 309 digits, the point, one digit and the
        // terminator.
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
        EXPECT_EQ(bm::formatFixed(value, decimals), buf) << value << " " << decimals;
    }
    EXPECT_EQ(bm::formatFixed(std::nan(""), 2), "nan");
    EXPECT_EQ(bm::formatFixed(-std::numeric_limits<double>::infinity(), 1), "-inf");
    // Not a row of the table above: printf takes a negative precision as none given and would
    // print 1.250000.
    EXPECT_EQ(bm::formatFixed(1.25, -3), "1");  // negative decimals: none
}

TEST(FormatFixed, NeverPrintsNegativeZero) {
    struct Case {
        double value;
        int decimals;
        const char* text;
        const char* signedText;
    };
    // The sign is decided after rounding. -0.04 at one decimal rounds to zero and loses its minus,
    // while -0.05, stored slightly beyond the tie, becomes "-0.1" and keeps it. The signed form
    // gives a zero result a plus.
    const Case cases[] = {
        {-0.0, 0, "0", "+0"},          {-0.0, 2, "0.00", "+0.00"},      {-0.4, 0, "0", "+0"},
        {-0.04, 1, "0.0", "+0.0"},     {-0.0049, 2, "0.00", "+0.00"},   {-1e-300, 3, "0.000", "+0.000"},
        {0.0, 1, "0.0", "+0.0"},       {-0.5, 0, "0", "+0"},           {-0.05, 1, "-0.1", "-0.1"},
        {-0.6, 0, "-1", "-1"},         {-10.04, 1, "-10.0", "-10.0"},  {2.5, 1, "2.5", "+2.5"},
        {-std::numeric_limits<double>::infinity(), 1, "-inf", "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bm::formatFixed(c.value, c.decimals), c.text) << c.value << " " << c.decimals;
        EXPECT_EQ(bm::formatSignedFixed(c.value, c.decimals), c.signedText) << c.value << " " << c.decimals;
    }
}

TEST(ParseDouble, TakesOnlyWholeFiniteNumbers) {
    const std::pair<const char*, double> good[] = {
        {"12", 12.0},      {"-3.5", -3.5}, {"+7", 7.0},       {".5", 0.5},         {"5.", 5.0},
        {"1e-3", 1e-3},    {"1E3", 1000.0}, {"-0", -0.0},     {"100000000", 1e8},  {"0.985", 0.985},
        {"2.5e+9", 2.5e9}, {"4.9e-324", 4.9e-324}, {"1.7976931348623157e308", DBL_MAX}};
    for (const auto& [text, value] : good) {
        const auto v = bm::parseDouble(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(*v, value) << text;
    }
    // Overflow and underflow are both refused: 1e400 does not become infinity, nor 1e-400 zero,
    // though the subnormal 4.9e-324 above is taken.
    const char* bad[] = {"",     " 1",  "1 ",   "1.2.3", "abc",  "1e",   "e5",    "--1", "+-1", "++1",  "+",
                         "-",    ".",   "inf",  "-inf",  "nan",  "NaN",  "infinity", "0x10", "1e400", "-1e400",
                         "1e-400", "1,5", "12abc", "1_000", "\t1",  "1\n"};
    for (const char* text : bad) EXPECT_FALSE(bm::parseDouble(text)) << '"' << text << '"';
    // The length is given because a view made from the bare literal would end at the NUL and hold
    // a valid "1".
    EXPECT_FALSE(bm::parseDouble(std::string_view("1\0", 2)));
}

TEST(ParseDouble, ChecksTheRange) {
    EXPECT_EQ(bm::parseDouble("10", 0, 10), 10.0);
    EXPECT_EQ(bm::parseDouble("0", 0, 10), 0.0);
    EXPECT_FALSE(bm::parseDouble("10.000001", 0, 10));
    EXPECT_FALSE(bm::parseDouble("-0.5", 0, 10));
}

// 3.4028235e38 is slightly more than FLT_MAX and is accepted because it rounds to it, so the range
// has to be judged on the rounded float. 1e-50 would round to zero and is refused.
TEST(ParseFloat, RoundsOnceAndRefusesOutOfRange) {
    EXPECT_EQ(bm::parseFloat("0.985"), 0.985f);
    EXPECT_EQ(bm::parseFloat("3.4028235e38"), FLT_MAX);
    EXPECT_FALSE(bm::parseFloat("1e39"));
    EXPECT_FALSE(bm::parseFloat("1e-50"));
    EXPECT_FALSE(bm::parseFloat("nan"));
    EXPECT_EQ(bm::parseFloat("-20", -30.0f, 0.0f), -20.0f);
    EXPECT_FALSE(bm::parseFloat("5", -30.0f, 0.0f));
}

TEST(ParseInt, TakesOnlyWholeDecimalIntegers) {
    // Leading zeros stay decimal. INT64_MIN has a magnitude one above INT64_MAX, so a parser that
    // builds the positive number first and then negates it would overflow on the last row.
    const std::pair<const char*, std::int64_t> good[] = {{"42", 42},
                                                          {"-7", -7},
                                                          {"+3", 3},
                                                          {"007", 7},
                                                          {"0", 0},
                                                          {"9223372036854775807", INT64_MAX},
                                                          {"-9223372036854775808", INT64_MIN}};
    for (const auto& [text, value] : good) EXPECT_EQ(bm::parseInt(text), value) << text;
    const char* bad[] = {"",   "4.0", "1e3", " 1", "1 ", "0x10", "9223372036854775808", "-9223372036854775809",
                         "+",  "-",   "+-1", "abc", "12a"};
    for (const char* text : bad) EXPECT_FALSE(bm::parseInt(text)) << '"' << text << '"';
    EXPECT_EQ(bm::parseInt("65535", 1, 65535), 65535);
    EXPECT_FALSE(bm::parseInt("65536", 1, 65535));
    EXPECT_FALSE(bm::parseInt("0", 1, 65535));
}

// One rule for every route that tunes (web API, rigctld, typed entry): finite, 1 Hz … 100 GHz.
TEST(TuneFrequency, FiniteFromOneHertzToOneHundredGigahertz) {
    // 1e-320 is positive and finite, so a test for "above zero" alone would let it through; the
    // lower limit of 1 refuses it.
    const std::pair<const char*, std::optional<double>> rows[] = {
        {"1", 1.0},          {"1e11", 1e11},          {"14074000.7", 14074000.7}, {"0.999", std::nullopt},
        {"0", std::nullopt}, {"-5", std::nullopt},    {"1e-320", std::nullopt},   {"1e12", std::nullopt},
        {"100000000000.5", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e400", std::nullopt},
        {"0x10", std::nullopt}, {"", std::nullopt}};
    for (const auto& [text, hz] : rows) EXPECT_EQ(bm::parseTuneFrequency(text), hz) << text;
    // These go in as numbers, past the text parser. A NaN is neither below the lower limit nor
    // above the upper one, so a check written only as those two refusals would accept it.
    EXPECT_FALSE(bm::checkTuneFrequency(std::numeric_limits<double>::denorm_min()));
    EXPECT_FALSE(bm::checkTuneFrequency(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(bm::checkTuneFrequency(std::nan("")));
}

// What a receiver's frequency item carries: whole hertz, never a wrapped or negative value.
TEST(TuneFrequency, WholeHertzForAReceiver) {
    // The fraction is cut off, not rounded: 14074000.7 gives 14074000. Without the ceiling, 2e12
    // in 40 bits would turn into 900488372224. Infinity gives 0 rather than the ceiling, and
    // converting a negative or NaN double straight to an unsigned integer is undefined in C++.
    const std::pair<double, std::uint64_t> rows[] = {
        {14074000.7, 14074000}, {1, 1}, {0.5, 0}, {0, 0}, {-5e6, 0}, {1e11, 100000000000},
        {2e12, 100000000000},  // beyond the 40-bit item, which would wrap it
        {std::numeric_limits<double>::infinity(), 0}, {std::nan(""), 0}};
    for (const auto& [hz, whole] : rows) EXPECT_EQ(bm::wholeHz(hz), whole) << hz;
}

}  // namespace
