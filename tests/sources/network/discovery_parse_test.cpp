// Discovery replies judged without sockets: well-formed, malformed and hostile datagrams.
#include "sources/network/kolvane_discovery.h"
#include "sources/network/tesmer_discovery.h"
#include "support/log_capture.h"


#include <gtest/gtest.h>

namespace bm {
namespace {

// Feeds hand-made datagrams straight to the reply parsers of both discovery protocols and checks
// the resulting device together with the log lines. A reply is judged in two stages: a datagram
// that is not a valid reply gives no device, while a bad field inside a valid one is replaced by a
// default or an empty value and the device stays. The address in the result is the sender's,
// whatever the body says. Collectors sit on top of the parsers, drop repeats and write to the log,
// so their tests capture it.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The text is passed on byte for byte, so cases can carry invalid UTF-8 or a NUL. The default
// sender matches the ps_ip of the full reply, which keeps address warnings out of cases that are
// about something else.
TesmerDiscovery::ParsedReply parseJson(const std::string& text, const std::string& from = "192.0.2.10") {
    const auto b = bytes(text);
    return TesmerDiscovery::parseReply(b, from);
}

TEST(TesmerDiscoveryParse, FullReply) {
    const auto r = parseJson(R"({"device":"TESMER-SDR","serial":"TS0001","hostname":"tesmer-lab",
        "ps_ip":"192.0.2.10","control_port":50010,"sfp_ip":"198.51.100.4","channels":1,
        "modes":["1CH","4CH"],"pl_version":"2.3.1","sfp_link":"up","extra":{"x":1}})");
    ASSERT_TRUE(r.device.has_value());
    const auto& d = *r.device;
    EXPECT_EQ(d.device, "TESMER-SDR");
    EXPECT_EQ(d.serial, "TS0001");
    EXPECT_EQ(d.hostname, "tesmer-lab");
    EXPECT_EQ(d.psIP, "192.0.2.10");
    EXPECT_EQ(d.controlPort, 50010);
    EXPECT_EQ(d.sfpIP, "198.51.100.4");
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.modes, (std::vector<std::string>{"1CH", "4CH"}));
    EXPECT_EQ(d.plVersion, "2.3.1");
    EXPECT_EQ(d.sfpLink, "up");
    // The id is not in the reply; it is generated, and 36 characters is the length of a UUID in
    // text form.
    EXPECT_EQ(d.id.size(), 36u);
    // The unknown "extra" member is skipped without a log line.
    EXPECT_TRUE(r.logLines.empty());
}

TEST(TesmerDiscoveryParse, MinimalReplyTakesDefaults) {
    const auto r = parseJson(R"({"device":"TESMER-SDR"})");
    ASSERT_TRUE(r.device.has_value());
    const auto& d = *r.device;
    EXPECT_EQ(d.serial, "");
    EXPECT_EQ(d.hostname, "");
    EXPECT_EQ(d.psIP, "192.0.2.10");  // the sender, even when the body names none
    EXPECT_EQ(d.sfpIP, "");
    EXPECT_EQ(d.plVersion, "");
    EXPECT_EQ(d.controlPort, 50000);
    EXPECT_EQ(d.channels, 4);
    // A missing list stays empty, so a device that names no modes can be told from one that does.
    EXPECT_TRUE(d.modes.empty());
    EXPECT_EQ(d.sfpLink, "unknown");
}

TEST(TesmerDiscoveryParse, IgnoredReplies) {
    const std::string deep(3000, '[');
    const struct {
        const char* name;
        // A std::string rather than a C string because the last case contains a NUL: 23 bytes of
        // valid JSON, the NUL and 7 more bytes make the 31 given there. A C string would end at
        // the NUL and turn the case into a valid reply.
        std::string text;
        const char* logged;  // expected log line fragment, or nullptr for none
    } cases[] = {
        {"notJson", "TESMER_DISCOVER", nullptr},
        {"truncatedJson", R"({"device":"TESMER-SDR")", nullptr},
        {"array", R"(["TESMER-SDR"])", nullptr},
        {"noDevice", R"({"serial":"X"})", nullptr},
        {"deviceNotText", R"({"device":42})", nullptr},
        {"otherDevice", R"({"device":"OTHER-SDR"})", "ignoring non-Tesmer device: OTHER-SDR"},
        {"otherDeviceHostileText", "{\"device\":\"X\\u001b[2J\"}", "ignoring non-Tesmer device: X?[2J"},
        {"deepNesting", deep, nullptr},
        {"badUtf8", "{\"device\":\"TESMER-SDR\",\"serial\":\"\xff\xfe\"}", nullptr},
        {"empty", "", nullptr},
        // The parser would stop at the NUL and take the reply before it.
        {"textAfterANul", std::string("{\"device\":\"TESMER-SDR\"}\0{\"x\":1}", 31), nullptr},
    };
    for (const auto& c : cases) {
        const auto r = parseJson(c.text);
        EXPECT_FALSE(r.device.has_value()) << c.name;
        if (c.logged != nullptr) {
            ASSERT_EQ(r.logLines.size(), 1u) << c.name;
            // The whole line is compared, not a fragment. It shows that the escape character from
            // the foreign device name reaches the log as "?", so a reply cannot send control
            // sequences to a terminal.
            EXPECT_EQ(r.logLines[0], c.logged) << c.name;
        } else {
            // Silence is part of the contract: only a readable reply from a different device is
            // worth a line, and stray datagrams leave none.
            EXPECT_TRUE(r.logLines.empty()) << c.name;
        }
    }
    // Oversized datagrams and a sender that is not an IPv4 address are not looked at.
    EXPECT_FALSE(parseJson(R"({"device":"TESMER-SDR","pad":")" + std::string(5000, 'a') + "\"}").device);
    // The sender's address becomes the device address, so without a usable one there is nothing to
    // report.
    EXPECT_FALSE(parseJson(R"({"device":"TESMER-SDR"})", "not-an-address").device);
}

TEST(TesmerDiscoveryParse, HostileFieldsAreCheckedNotTrusted) {
    // A value of the wrong type falls back to the default silently, whereas an integer port
    // outside the valid range is also logged. Cut to 16 bits, 70000 would become 4464 and look
    // valid, and 18446744073709551615 would turn into -1 as a signed 64-bit number. An
    // out-of-range channel count takes the default of 4 without a line.
    const struct {
        const char* name;
        std::string text;
        std::function<void(const TesmerDiscoveredDevice&)> check;
        const char* logged;
    } cases[] = {
        {"claimsOtherAddress", R"({"device":"TESMER-SDR","ps_ip":"203.0.113.66"})",
         [](const auto& d) { EXPECT_EQ(d.psIP, "192.0.2.10"); },
         "⚠️ reply from 192.0.2.10 names ps_ip 203.0.113.66; using the sender's address"},
        {"portAsText", R"({"device":"TESMER-SDR","control_port":"50001"})",
         [](const auto& d) { EXPECT_EQ(d.controlPort, 50000); }, nullptr},
        {"portTooLarge", R"({"device":"TESMER-SDR","control_port":70000})",
         [](const auto& d) { EXPECT_EQ(d.controlPort, 50000); },
         "⚠️ control_port 70000 from 192.0.2.10 is out of range; using 50000"},
        {"portZero", R"({"device":"TESMER-SDR","control_port":0})",
         [](const auto& d) { EXPECT_EQ(d.controlPort, 50000); }, "out of range"},
        {"portNegative", R"({"device":"TESMER-SDR","control_port":-1})",
         [](const auto& d) { EXPECT_EQ(d.controlPort, 50000); }, "out of range"},
        {"portHuge", R"({"device":"TESMER-SDR","control_port":18446744073709551615})",
         [](const auto& d) { EXPECT_EQ(d.controlPort, 50000); }, "out of range"},
        {"portFloat", R"({"device":"TESMER-SDR","control_port":5000.5})",
         [](const auto& d) { EXPECT_EQ(d.controlPort, 50000); }, nullptr},
        {"channelsOutOfRange", R"({"device":"TESMER-SDR","channels":100000})",
         [](const auto& d) { EXPECT_EQ(d.channels, 4); }, nullptr},
        {"serialWithEscape", "{\"device\":\"TESMER-SDR\",\"serial\":\"A\\u001b]0;x\\u0007\"}",
         [](const auto& d) { EXPECT_EQ(d.serial, ""); }, "⚠️ ignoring unprintable or overlong \"serial\""},
        {"overlongHostname", R"({"device":"TESMER-SDR","hostname":")" + std::string(200, 'h') + "\"}",
         [](const auto& d) { EXPECT_EQ(d.hostname, ""); }, "\"hostname\""},
        {"sfpIpNotAnAddress", R"({"device":"TESMER-SDR","sfp_ip":"; rm -rf /"})",
         [](const auto& d) { EXPECT_EQ(d.sfpIP, ""); }, nullptr},
        {"modesMixed", R"({"device":"TESMER-SDR","modes":["1CH",7,null,"4CH",{"a":1}]})",
         [](const auto& d) { EXPECT_EQ(d.modes, (std::vector<std::string>{"1CH", "4CH"})); }, nullptr},
        {"modesNotArray", R"({"device":"TESMER-SDR","modes":"1CH"})",
         [](const auto& d) { EXPECT_TRUE(d.modes.empty()); }, nullptr},
        {"tooManyModes", R"({"device":"TESMER-SDR","modes":[)" + [] {
             std::string s;
             // Writes "m0","m1" up to "m99", with a comma before each entry but the first. Of
             // these 100 names the parser keeps 16, which bounds what one reply can make the
             // client store.
             for (int i = 0; i < 100; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
             return s;
         }() + "]}",
         [](const auto& d) { EXPECT_EQ(d.modes.size(), 16u); }, nullptr},
    };
    for (const auto& c : cases) {
        // The checks are lambdas shared by one loop, so their failures would not say which row
        // they belong to without this trace.
        SCOPED_TRACE(c.name);
        const auto r = parseJson(c.text);
        // Must be fatal, because the next step dereferences the optional.
        ASSERT_TRUE(r.device.has_value());
        c.check(*r.device);
        if (c.logged != nullptr) {
            // Exactly one line is expected, so a row also fails when its bad field triggers a
            // second warning.
            ASSERT_EQ(r.logLines.size(), 1u);
            EXPECT_NE(r.logLines[0].find(c.logged), std::string::npos) << r.logLines[0];
        } else {
            EXPECT_TRUE(r.logLines.empty());
        }
    }
}

TEST(TesmerDiscoveryParse, CollectorKeepsFirstReplyPerSerial) {
    bmtest::LogCapture log;
    TesmerDiscovery::ReplyCollector c;
    EXPECT_TRUE(c.add(bytes(R"({"device":"TESMER-SDR","serial":"S1","pl_version":"1.0","sfp_link":"up"})"), "192.0.2.1"));
    // The serial decides, not the address: the first reply wins, and the entry keeps 192.0.2.1.
    EXPECT_FALSE(c.add(bytes(R"({"device":"TESMER-SDR","serial":"S1"})"), "192.0.2.2"));
    EXPECT_TRUE(c.add(bytes(R"({"device":"TESMER-SDR"})"), "192.0.2.3"));
    // All devices without a serial share the empty key, so only the first of them is listed.
    EXPECT_FALSE(c.add(bytes(R"({"device":"TESMER-SDR"})"), "192.0.2.4"));  // no serial: keyed by ""
    ASSERT_EQ(c.devices().size(), 2u);
    EXPECT_EQ(c.devices()[0].psIP, "192.0.2.1");
    EXPECT_EQ(c.devices()[1].psIP, "192.0.2.3");
    EXPECT_NE(c.devices()[0].id, c.devices()[1].id);
    // The reply gave no control port, so the line shows the default of 50000.
    EXPECT_TRUE(log.contains("TesmerDiscovery: found TESMER-SDR serial=S1 at 192.0.2.1:50000 v1.0 SFP=up"));
    // Equality is serial and address only.
    TesmerDiscoveredDevice a = c.devices()[0];
    a.hostname = "changed";
    // The id differs between two parses of the same device, so a comparison that included it would
    // never match across searches.
    a.id = "other";
    EXPECT_EQ(a, c.devices()[0]);
}

// ---------------------------------------------------------------------------------------------
// SNDP

using Packet = std::vector<std::uint8_t>;

// Builds a reply of any size from 4 bytes up; the first four bytes are written unchecked, the
// other fields only as far as they fit. Text is cut to 16 bytes, and shorter text is followed by
// the zeros the packet starts with. The address is given in wire order, last byte first. The
// length byte stays 0x38 whatever the real size.
Packet sndpReply(const std::string& name, const std::string& serial, std::array<std::uint8_t, 4> ipLastFirst,
                 std::uint16_t port, std::size_t size = 56, std::uint8_t op = 0x01) {
    Packet p(size, 0);
    p[0] = 0x38;
    p[2] = 0x5A;
    p[3] = 0xA5;
    if (size > 4) p[4] = op;
    for (std::size_t i = 0; i < name.size() && i < 16 && 5 + i < size; ++i) p[5 + i] = static_cast<std::uint8_t>(name[i]);
    for (std::size_t i = 0; i < serial.size() && i < 16 && 21 + i < size; ++i)
        p[21 + i] = static_cast<std::uint8_t>(serial[i]);
    for (std::size_t i = 0; i < 4 && 37 + i < size; ++i) p[37 + i] = ipLastFirst[i];
    // The port takes bytes 53 and 54, so both must exist; a 55-byte packet still carries a port
    // and is refused for its size alone.
    if (size > 54) {
        p[53] = static_cast<std::uint8_t>(port & 0xFF);
        p[54] = static_cast<std::uint8_t>(port >> 8);
    }
    return p;
}

TEST(KolvaneDiscoveryParse, RequestLayout) {
    const auto r = KolvaneDiscovery::buildRequest("Pavlix");
    EXPECT_EQ(r.size(), 56u);
    EXPECT_EQ(r[0], 0x38);
    EXPECT_EQ(r[1], 0x00);
    EXPECT_EQ(r[2], 0x5A);
    EXPECT_EQ(r[3], 0xA5);
    EXPECT_EQ(r[4], 0x00);
    EXPECT_EQ(std::string(r.begin() + 5, r.begin() + 12), std::string("Pavlix\0", 7));
    // Serial, address and port have no meaning in a request and must go out as zeros.
    for (std::size_t i = 12; i < 56; ++i) EXPECT_EQ(r[i], 0) << i;
    // A 20-character name is cut to 16 bytes, leaving no NUL.
    const auto longName = KolvaneDiscovery::buildRequest("ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(std::string(longName.begin() + 5, longName.begin() + 21), "ABCDEFGHIJKLMNOP");
    // Byte 21 lies just past the name field. A copy that ran on would leave the 17th letter, Q,
    // here.
    EXPECT_EQ(longName[21], 0);
}

TEST(KolvaneDiscoveryParse, Replies) {
    const auto ok = KolvaneDiscovery::parseReply(sndpReply("Pavlix", "PV123", {0x07, 0x00, 0x00, 0x0A}, 50000), "10.0.0.7");
    ASSERT_TRUE(ok.device.has_value());
    EXPECT_EQ(ok.device->name, "Pavlix");
    EXPECT_EQ(ok.device->serial, "PV123");
    EXPECT_EQ(ok.device->ip, "10.0.0.7");
    EXPECT_EQ(ok.device->port, 50000);
    EXPECT_TRUE(ok.logLines.empty());

    // The body names another host: the sender's address is used, and said so.
    const auto hostile = KolvaneDiscovery::parseReply(sndpReply("Pavlix", "PV123", {0x01, 0x02, 0x00, 0xC0}, 50000), "10.0.0.7");
    ASSERT_TRUE(hostile.device.has_value());
    EXPECT_EQ(hostile.device->ip, "10.0.0.7");
    ASSERT_EQ(hostile.logLines.size(), 1u);
    EXPECT_EQ(hostile.logLines[0], "⚠️ reply from 10.0.0.7 names address 192.0.2.1; using the sender's address");

    // Fields that fill all 16 bytes end there; unprintable ones become empty, the reply stays.
    const auto full = KolvaneDiscovery::parseReply(sndpReply("ABCDEFGHIJKLMNOP", "Q\x1b[2J", {7, 0, 0, 10}, 1), "10.0.0.7");
    ASSERT_TRUE(full.device.has_value());
    EXPECT_EQ(full.device->name, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(full.device->serial, "");
    const auto nonAscii = KolvaneDiscovery::parseReply(sndpReply("W\xc3\xa9nhart", "", {7, 0, 0, 10}, 1), "10.0.0.7");
    ASSERT_TRUE(nonAscii.device.has_value());
    // The two UTF-8 bytes of the accented letter are outside printable ASCII, so the whole name is
    // dropped and not just those bytes.
    EXPECT_EQ(nonAscii.device->name, "");

    // Apart from the empty packet, each row breaks one thing in an otherwise good reply, so a
    // failure points at the check that let it through.
    const struct {
        const char* name;
        Packet packet;
    } ignored[] = {
        {"55 bytes", sndpReply("Pavlix", "S", {7, 0, 0, 10}, 50000, 55)},
        {"a request", sndpReply("Pavlix", "S", {7, 0, 0, 10}, 50000, 56, 0x00)},
        {"other operation", sndpReply("Pavlix", "S", {7, 0, 0, 10}, 50000, 56, 0x02)},
        {"no mark", [] {
             auto p = sndpReply("Pavlix", "S", {7, 0, 0, 10}, 50000);
             // Spoils only the second of the two mark bytes, so both have to be compared.
             p[3] = 0x00;
             return p;
         }()},
        {"port 0", sndpReply("Pavlix", "S", {7, 0, 0, 10}, 0)},
        {"empty", Packet{}},
    };
    for (const auto& c : ignored) {
        EXPECT_FALSE(KolvaneDiscovery::parseReply(c.packet, "10.0.0.7").device.has_value()) << c.name;
    }
    // As with the JSON protocol, a reply without a sender address cannot be listed.
    EXPECT_FALSE(KolvaneDiscovery::parseReply(sndpReply("Pavlix", "S", {7, 0, 0, 10}, 1), "").device.has_value());
    // A longer datagram is fine: only the known fields are read.
    EXPECT_TRUE(KolvaneDiscovery::parseReply(sndpReply("Pavlix", "S", {7, 0, 0, 10}, 1, 300), "10.0.0.7").device);
}

TEST(KolvaneDiscoveryParse, CollectorKeysOnNameSerialAndAddress) {
    bmtest::LogCapture log;
    // The key has three parts here, while the other collector uses the serial alone, so a device
    // that answers from two addresses appears twice.
    KolvaneDiscovery::ReplyCollector c;
    const auto p = sndpReply("Pavlix", "PV1", {7, 0, 0, 10}, 50000);
    EXPECT_TRUE(c.add(p, "10.0.0.7"));
    EXPECT_FALSE(c.add(p, "10.0.0.7"));  // broadcast and interface request both answered
    EXPECT_TRUE(c.add(p, "10.0.0.8"));   // same serial elsewhere: listed again
    ASSERT_EQ(c.devices().size(), 2u);
    EXPECT_TRUE(log.contains("KolvaneDiscovery: found Pavlix serial=PV1 at 10.0.0.7:50000"));
    EXPECT_EQ(log.count("names address 10.0.0.7"), 1);  // only the taken reply from .8 is flagged
}

}  // namespace
}  // namespace bm
