// SigMF metadata: what a recording writes (checked against the SigMF schema too) and what the
// player accepts.
#include "files/sigmf_metadata.h"

#include "files/file_fixtures.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace bm;
using nlohmann::json;

namespace {

SigMFRecordingInfo sampleInfo() {
    SigMFRecordingInfo i;
    i.sampleRate = 2'000'000;
    i.centerFrequency = 14.2e6;
    i.hardware = "tesmer";
    i.captureStart = std::chrono::system_clock::time_point(std::chrono::milliseconds(1710512701123));
    return i;
}

// Validates metadata texts against tests/data/sigmf-schema.json with python3-jsonschema, all in
// one run of the interpreter.
void expectSchemaValid(const std::vector<std::string>& metaTexts) {
    bmtest::TempDir dir;
    std::vector<std::string> args{"/usr/bin/python3", "-c",
                                  "import json,sys,jsonschema\n"
                                  "s=json.load(open(sys.argv[1]))\n"
                                  "for m in sys.argv[2:]: jsonschema.validate(json.load(open(m)),s,cls=jsonschema.Draft7Validator)\n"
                                  "print('valid')",
                                  std::string(BM_SOURCE_DIR) + "/tests/data/sigmf-schema.json"};
    for (size_t i = 0; i < metaTexts.size(); ++i) {
        const std::string meta = dir.path() + "/m" + std::to_string(i) + ".sigmf-meta";
        bmtest::writeText(meta, metaTexts[i]);
        args.push_back(meta);
    }
    const auto r = bmtest::runPeer(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("valid"), std::string::npos) << r.output;
}

}  // namespace

TEST(SigMFMetadata, DateTimeIsUtcWithMilliseconds) {
    EXPECT_EQ(sigmfDateTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(1710512701123))),
              "2024-03-15T14:25:01.123Z");
    EXPECT_EQ(sigmfDateTime(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(SigMFMetadata, MinimalRecordingHasSortedMembers) {
    const std::string text = makeSigMFMetadata(sampleInfo());
    const json j = json::parse(text);
    EXPECT_EQ(j["annotations"], json::array());
    ASSERT_EQ(j["captures"].size(), 1u);
    const json& c = j["captures"][0];
    EXPECT_EQ(c["core:datetime"], "2024-03-15T14:25:01.123Z");
    EXPECT_EQ(c["core:frequency"].get<double>(), 14.2e6);
    EXPECT_TRUE(c["core:global_index"].is_number_integer());
    EXPECT_EQ(c["core:global_index"], 0);
    EXPECT_EQ(c["core:sample_start"], 0);
    const json& g = j["global"];
    EXPECT_EQ(g["core:datatype"], "ci16_le");
    EXPECT_EQ(g["core:hw"], "tesmer");
    EXPECT_EQ(g["core:recorder"], "KOLVANE Brindlemoor");
    EXPECT_EQ(g["core:sample_rate"].get<double>(), 2e6);
    EXPECT_EQ(g["core:version"], "1.0.0");
    EXPECT_FALSE(g.contains("core:author"));
    EXPECT_FALSE(g.contains("core:description"));
    EXPECT_FALSE(g.contains("core:geolocation"));
    // Members appear in ascending key order in the text itself.
    EXPECT_LT(text.find("\"annotations\""), text.find("\"captures\""));
    EXPECT_LT(text.find("\"captures\""), text.find("\"global\""));
    EXPECT_LT(text.find("\"core:datatype\""), text.find("\"core:hw\""));
    EXPECT_LT(text.find("\"core:sample_rate\""), text.find("\"core:version\""));
    EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed
    expectSchemaValid({text});
}

TEST(SigMFMetadata, OptionalMembers) {
    struct Case {
        std::string name;
        std::string hardware, author, description;
        std::optional<GeoPosition> position;
        json expectedGeo;  // null: absent
    };
    const std::vector<Case> cases = {
        {"no hardware", "", "", "", std::nullopt, nullptr},
        {"author and description", "pluto", "Ada", "40 m band", std::nullopt, nullptr},
        {"position without altitude", "x", "", "", GeoPosition{52.5, 13.4, 0},
         json{{"coordinates", {13.4, 52.5}}, {"type", "Point"}}},
        {"position with altitude", "x", "", "", GeoPosition{-33.9, 18.4, 120.5},
         json{{"coordinates", {18.4, -33.9, 120.5}}, {"type", "Point"}}},
        {"position at 0,0 is no position", "x", "", "", GeoPosition{0, 0, 10}, nullptr},
        {"position out of range", "x", "", "", GeoPosition{95, 10, 0}, nullptr},
        {"position not finite", "x", "", "", GeoPosition{std::nan(""), 10, 0}, nullptr},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        SigMFRecordingInfo info = sampleInfo();
        info.hardware = c.hardware;
        info.author = c.author;
        info.description = c.description;
        info.position = c.position;
        const std::string text = makeSigMFMetadata(info);
        const json g = json::parse(text)["global"];
        EXPECT_EQ(g["core:hw"], c.hardware.empty() ? "Unknown" : c.hardware) << c.name;
        EXPECT_EQ(g.contains("core:author"), !c.author.empty()) << c.name;
        EXPECT_EQ(g.contains("core:description"), !c.description.empty()) << c.name;
        if (c.expectedGeo.is_null()) {
            EXPECT_FALSE(g.contains("core:geolocation")) << c.name;
        } else {
            EXPECT_EQ(g["core:geolocation"], c.expectedGeo) << c.name;
        }
        texts.push_back(text);
    }
    expectSchemaValid(texts);
}

TEST(SigMFMetadata, InvalidUtf8InUserTextDoesNotThrow) {
    SigMFRecordingInfo info = sampleInfo();
    info.author = std::string("bad \xff byte");
    std::string text;
    EXPECT_NO_THROW(text = makeSigMFMetadata(info));
    EXPECT_TRUE(json::accept(text));
}

TEST(SigMFMetadata, ParseReadsRateAndFirstCaptureFrequency) {
    const auto r = parseSigMFMetadata(makeSigMFMetadata(sampleInfo()));
    ASSERT_TRUE(r.fields) << r.error;
    EXPECT_EQ(r.fields->sampleRate, 2e6);
    EXPECT_EQ(r.fields->centerFrequency, 14.2e6);
}

TEST(SigMFMetadata, ParseRejections) {
    struct Case { std::string text; std::string error; double centerFrequency; };
    const std::vector<Case> cases = {
        {"", "Failed to parse SigMF metadata", 0},
        {"not json", "Failed to parse SigMF metadata", 0},
        {"{}", "Failed to parse SigMF metadata", 0},
        {"[1]", "Failed to parse SigMF metadata", 0},
        {R"({"global": 3})", "Failed to parse SigMF metadata", 0},
        {R"({"global": {}})", "Missing core:datatype in SigMF", 0},
        {R"({"global": {"core:datatype": 5}})", "Missing core:datatype in SigMF", 0},
        {R"({"global": {"core:datatype": "cf32_le", "core:sample_rate": 1e6}})",
         "Unsupported datatype 'cf32_le' (only ci16_le supported)", 0},
        {R"({"global": {"core:datatype": "CI16_LE", "core:sample_rate": 1e6}})",
         "Unsupported datatype 'CI16_LE' (only ci16_le supported)", 0},
        {R"({"global": {"core:datatype": "ci16_le"}})", "Missing or invalid core:sample_rate", 0},
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": "1e6"}})", "Missing or invalid core:sample_rate", 0},
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 0}})", "Missing or invalid core:sample_rate", 0},
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": -48000}})", "Missing or invalid core:sample_rate", 0},
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 1e308}})", "Missing or invalid core:sample_rate", 0},
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 1e-300}})", "Missing or invalid core:sample_rate", 0},
        // Beyond a double: refused while parsing, before any rate arithmetic.
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 1e400}})", "Failed to parse SigMF metadata", 0},
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 2e10}})", "Missing or invalid core:sample_rate", 0},
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 48000}})", "", 0},
        // What follows a NUL byte is text after the document, as any other.
        {std::string(R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 48000}})") + '\0' + "junk",
         "Failed to parse SigMF metadata", 0},
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 48000}, "captures": []})", "", 0},
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 48000}, "captures": [{"core:frequency": "x"}]})", "", 0},
        {R"({"global": {"core:datatype": "ci16_le", "core:sample_rate": 48000}, "captures": [{"core:frequency": 7.1e6}, {"core:frequency": 1}]})", "", 7.1e6},
    };
    for (const auto& c : cases) {
        const auto r = parseSigMFMetadata(c.text);
        EXPECT_EQ(r.error, c.error) << c.text;
        EXPECT_EQ(r.fields.has_value(), c.error.empty()) << c.text;
        if (r.fields) {
            EXPECT_EQ(r.fields->centerFrequency, c.centerFrequency) << c.text;
        }
    }
}

TEST(SigMFMetadata, SchemaCheckIsNotVacuous) {
    bmtest::TempDir dir;
    const std::string meta = dir.path() + "/bad.sigmf-meta";
    json j = json::parse(makeSigMFMetadata(sampleInfo()));
    j["global"]["core:datatype"] = "ci17_le";
    j["captures"][0].erase("core:sample_start");
    bmtest::writeText(meta, j.dump());
    const auto r = bmtest::runPeer({"/usr/bin/python3", "-c",
                                    "import json,sys,jsonschema\n"
                                    "s=json.load(open(sys.argv[1]));d=json.load(open(sys.argv[2]))\n"
                                    "jsonschema.validate(d,s,cls=jsonschema.Draft7Validator)",
                                    std::string(BM_SOURCE_DIR) + "/tests/data/sigmf-schema.json", meta});
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("ValidationError"), std::string::npos) << r.output;
}
