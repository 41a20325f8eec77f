// Trimming and the UTF-8 check that every reader of user, peer and file text shares.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace bm {
namespace {

TEST(Text, TrimTakesTheGivenCharactersOffBothEnds) {
    const struct {
        std::string text;
        std::string chars;
        std::string trimmed;
    } cases[] = {
        {" \t a b \r\n", std::string(kWhiteSpace), "a b"},
        {"\v\fx\f", std::string(kWhiteSpace), "x"},
        {"   ", std::string(kWhiteSpace), ""},
        {"", std::string(kWhiteSpace), ""},
        {" text\n", " \t", "text\n"},  // line breaks stay when only blanks are asked for
        {"\tkey = value ", " \t", "key = value"},
        {std::string("\0 a", 3), " ", std::string("\0 a", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.chars), c.trimmed) << c.text;
    EXPECT_EQ(trim("  9 "), "9");
}

TEST(Text, ValidUtf8AcceptsWellFormedTextOnly) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"\xC3\xA9t\xC3\xA9", true},              // é
        {"\xE2\x82\xAC", true},                   // €
        {"\xF0\x9F\x93\xA1", true},               // U+1F4E1
        {"\xF4\x8F\xBF\xBF", true},               // U+10FFFF
        {std::string("a\0b", 3), true},
        {"\x80", false},                           // a lone continuation byte
        {"\xC3", false},                           // cut short at the end
        {"\xE2\x82", false},
        {"\xC3(", false},                          // no continuation byte
        {"\xC0\xAF", false},                       // overlong '/'
        {"\xE0\x80\xAF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xED\xA0\x80", false},                   // a surrogate, U+D800
        {"\xED\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},               // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFE", false},
        {"\xFF\xFE", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace bm
