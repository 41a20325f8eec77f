// AIVDM armouring of payloads.

#include "decoders/ais/ais_armor.h"
#include "decoders/ais/ais_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the sentence text that AISArmor builds from payload bytes: layout, six-bit characters,
// fill count and checksum. nmeaChecksum XORs everything between the leading "!" and the "*", which
// gives the tests a second computation to hold the printed hex digits against. Expected positions
// follow from a 14-character prefix, the payload characters, then a comma, the fill digit, "*" and
// two digits.
uint8_t nmeaChecksum(const std::string& s) {
    uint8_t x = 0;
    for (size_t i = 1; i < s.find('*'); ++i) x ^= static_cast<uint8_t>(s[i]);
    return x;
}

TEST(AisArmor, PositionReportLayout) {
    std::vector<uint8_t> payload(21);
    // The step of 37 is odd, so all 21 bytes differ modulo 256 and a swapped or shifted byte
    // shows.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string s = bm::AISArmor::sentence(payload, 168, 'A');
    ASSERT_EQ(s.size(), 47u);
    EXPECT_EQ(s.substr(0, 14), "!AIVDM,1,1,,A,");
    EXPECT_EQ(s.substr(42, 3), ",0*");
    EXPECT_EQ(std::stoi(s.substr(45), nullptr, 16), nmeaChecksum(s));
    EXPECT_EQ(bmtest::unarmor(s.substr(14, 28), 0), payload);
}

TEST(AisArmor, SixBitBoundaryCharacters) {
    // 39 → "W" (87), 40 → "`" (96), 0 → "0", 63 → "w".
    const std::vector<uint8_t> payload = {0b100111'10, 0b1000'0000, 0b00'111111};
    const std::string s = bm::AISArmor::sentence(payload, 24, 'B');
    EXPECT_EQ(s.substr(14, 4), "W`0w");
}

TEST(AisArmor, FillBitsAndPadding) {
    // 424 bits → 71 characters and fill 2; 8 bits → 2 characters, fill 4, last group padded with 0s.
    const std::vector<uint8_t> big(53, 0xFF);
    const std::string s = bm::AISArmor::sentence(big, 424, 'A');
    EXPECT_EQ(s.size(), 90u);
    EXPECT_EQ(s.substr(14 + 71, 3), ",2*");
    EXPECT_EQ(s[14 + 70], 't');  // last four 1s padded to 111100 = 60 → "t"
    const std::string one = bm::AISArmor::sentence(std::vector<uint8_t>{0xFF}, 8, 'A');
    EXPECT_EQ(one.substr(14, 5), "wh,4*");  // 11 padded to 110000 = 48
}

TEST(AisArmor, ChannelLetterChangesChecksum) {
    const std::vector<uint8_t> p = {0x10, 0x20, 0x30, 0x40, 0x50};
    const std::string a = bm::AISArmor::sentence(p, 40, 'A');
    const std::string b = bm::AISArmor::sentence(p, 40, 'B');
    // The channel letters differ by 0x41 ^ 0x42 = 3 and the rest is equal, so the two XOR
    // checksums differ by 3 as well.
    EXPECT_NE(a.substr(a.size() - 2), b.substr(b.size() - 2));
    EXPECT_EQ(nmeaChecksum(a), std::stoi(a.substr(a.size() - 2), nullptr, 16));
}

}  // namespace
