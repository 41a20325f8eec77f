// The real program keeps its settings across runs: a first start on an empty configuration
// folder uses the defaults and saves them at exit; the next start loads them.
#include "support/child_process.h"
#include "support/colliding_keys.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// On a loaded machine the program's start (shaders, FFT plans, the first software-rendered frame)
// and its shutdown can each take well over the helper's default 20 s.
constexpr std::chrono::seconds kProgramBound{90};

class SettingsE2E : public ::testing::TestWithParam<int> {};

nlohmann::json readSettings(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

TEST_P(SettingsE2E, FirstLaunchSavesDefaultsAndTheNextStartLoadsThem) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::map<std::string, std::string> env{{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}};
    const std::string file = config + "/brindlemoor/settings.json";
    {
        bmtest::Program program(env);
        ASSERT_TRUE(program.waitForLine("first frame drawn", kProgramBound)) << program.output();
        program.signal(GetParam());
        EXPECT_EQ(program.wait(kProgramBound), 0) << program.output();
        EXPECT_NE(program.output().find("First launch — using defaults"), std::string::npos) << program.output();
        // The last line at exit, after the frame-time summary.
        EXPECT_EQ(program.afterExitSummary(), "Settings saved\n") << program.output();
    }
    const nlohmann::json saved = readSettings(file);
    ASSERT_TRUE(saved.is_object()) << file;
    EXPECT_EQ(saved.value("settingsSaved", false), true);
    EXPECT_EQ(saved.value("centerFrequency", 0.0), 10000000.0);
    EXPECT_EQ(saved.value("fftSize", 0), 4096);
    EXPECT_EQ(saved.value("colormap", ""), "Magma");
    EXPECT_EQ(saved.value("demodAGCOn", false), true);
    {
        bmtest::Program program(env);
        ASSERT_TRUE(program.waitForLine("Settings loaded — CF: 10.0 MHz, FFT: 4096, Colormap: Magma", kProgramBound))
            << program.output();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(kProgramBound), 0) << program.output();
        EXPECT_EQ(program.output().find("⚠️"), std::string::npos) << program.output();
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SettingsE2E, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(SettingsE2E, ChangedSettingsSurviveARestart) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::map<std::string, std::string> env{{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}};
    {
        bmtest::Program program(env);
        ASSERT_TRUE(program.waitForLine("first frame drawn", kProgramBound)) << program.output();
        program.signal(SIGTERM);
        ASSERT_EQ(program.wait(kProgramBound), 0) << program.output();
    }
    // Edit the saved file as a user would, with one value out of its range.
    const std::string file = config + "/brindlemoor/settings.json";
    nlohmann::ordered_json j;
    {
        std::ifstream in(file);
        j = nlohmann::ordered_json::parse(in);
    }
    j["centerFrequency"] = 145500000.0;
    j["colormap"] = "Viridis";
    j["fftSize"] = 1000;
    std::ofstream(file) << j.dump(2);

    bmtest::Program program(env);
    ASSERT_TRUE(program.waitForLine("Settings loaded — CF: 145.5 MHz, FFT: 4096, Colormap: Viridis", kProgramBound)) << program.output();
    EXPECT_NE(program.output().find("⚠️ ignoring stored \"fftSize\""), std::string::npos) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(kProgramBound), 0);
}

// A stored centre no receiver tunes to (1e300 Hz) is refused at load like any other bad value:
// the program starts on the default, shows it on /api/status (read by curl) and saves it back.
TEST(SettingsE2E, AStoredCentreFrequencyOfNoReceiverFallsBackToTheDefault) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::string file = config + "/brindlemoor/settings.json";
    std::filesystem::create_directories(config + "/brindlemoor");
    const int web = bmtest::freeTcpPort();
    std::ofstream(file) << "{\"settingsSaved\": true, \"centerFrequency\": 1e300, \"demodFrequency\": 1e-320, "
                           "\"webServerEnabled\": true, \"webServerPort\": "
                        << web << "}";

    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(program.waitForLine("Settings loaded — CF: 10.0 MHz", kProgramBound)) << program.output();
    EXPECT_NE(program.output().find("⚠️ ignoring stored \"centerFrequency\""), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("⚠️ ignoring stored \"demodFrequency\""), std::string::npos) << program.output();
    ASSERT_TRUE(program.waitForLine("WebServer: Listening on port " + std::to_string(web), kProgramBound))
        << program.output();
    bmtest::ChildProcess curl({"curl", "-s", "--max-time", "30", "http://127.0.0.1:" + std::to_string(web) + "/api/status"});
    EXPECT_EQ(curl.waitExit(std::chrono::seconds(40)), 0) << curl.output();
    const auto status = nlohmann::json::parse(curl.output(), nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(status.is_object()) << curl.output();
    EXPECT_EQ(status.value("centerFrequency", 0.0), 10000000.0) << curl.output();
    EXPECT_EQ(status.value("demodFrequency", 0.0), 10000000.0) << curl.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(kProgramBound), 0) << program.output();

    const nlohmann::json saved = readSettings(file);
    ASSERT_TRUE(saved.is_object()) << file;
    EXPECT_EQ(saved.value("centerFrequency", 0.0), 10000000.0);
    EXPECT_EQ(saved.value("demodFrequency", 0.0), 10000000.0);
}

// Values their own rules refuse, some only once narrowed to the float they become, and hosts in
// the resolver's numeric forms: the program warns about each, runs on the defaults and saves those.
TEST(SettingsE2E, StoredValuesTheirRulesRefuseGiveTheDefaults) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::string file = config + "/brindlemoor/settings.json";
    std::filesystem::create_directories(config + "/brindlemoor");
    std::ofstream(file) << R"({"settingsSaved": true, "wf3DHeightScale": 1e-320, "dfDbRange": 1e-50,
        "wf3DDistance": 0.5000000000000001, "tesmerIP": "127.1", "pavlixIP": "0x7f.0.0.1",
        "wenhartIP": "2130706433", "plutoIP": "0177.0.0.1", "hollowquestIP": "127.1", "forwardIP": "127.1"})";
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(program.waitForLine("Settings loaded — CF: ", kProgramBound)) << program.output();
    for (const char* key : {"wf3DHeightScale", "dfDbRange", "wf3DDistance", "tesmerIP", "pavlixIP", "wenhartIP",
                            "plutoIP", "hollowquestIP", "forwardIP"})
        EXPECT_NE(program.output().find("⚠️ ignoring stored \"" + std::string(key) + "\""), std::string::npos)
            << key << "\n" << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(kProgramBound), 0) << program.output();

    const nlohmann::json saved = readSettings(file);
    ASSERT_TRUE(saved.is_object()) << file;
    EXPECT_EQ(saved.value("wf3DHeightScale", 0.0), 0.25);
    EXPECT_EQ(saved.value("dfDbRange", 0.0), 30.0);
    EXPECT_EQ(saved.value("wf3DDistance", 0.0), 2.5);
    EXPECT_EQ(saved.value("tesmerIP", ""), "192.168.1.100");
    EXPECT_EQ(saved.value("pavlixIP", ""), "192.168.1.101");
    EXPECT_EQ(saved.value("wenhartIP", ""), "192.168.1.102");
    EXPECT_EQ(saved.value("hollowquestIP", "x"), "");
    EXPECT_NE(saved.value("plutoIP", "0177.0.0.1"), "0177.0.0.1");
    EXPECT_EQ(saved.value("forwardIP", ""), "127.0.0.1");
}

// A settings file of 100,000 keys loads (in linear time: the store's benchmark shows it) with its
// values, the last of a repeated key, and every key kept in its place when the program saves.
TEST(SettingsE2E, AHundredThousandKeysLoadAndKeepTheirOrder) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::string file = config + "/brindlemoor/settings.json";
    std::filesystem::create_directories(config + "/brindlemoor");
    constexpr int kKeys = 100000;
    {
        std::ofstream out(file);
        out << "{\"settingsSaved\": true, \"fftSize\": 1024";
        for (int i = 0; i < kKeys; ++i) out << ",\n\"extra" << i << "\": " << i;
        out << ",\n\"fftSize\": 8192, \"centerFrequency\": 14074000.0}";
    }
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(program.waitForLine("Settings loaded — CF: 14.074 MHz, FFT: 8192", kProgramBound)) << program.output();
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait(kProgramBound), 0) << program.output();

    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const nlohmann::json saved = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(saved.is_object()) << file;
    EXPECT_EQ(saved.value("fftSize", 0), 8192);
    EXPECT_EQ(saved.value("extra99999", -1), 99999);
    // Every extra key once, in the file's order, between the first keys and the ones saved anew.
    std::size_t at = text.find("\"fftSize\"");
    for (int i = 0; i < kKeys && at != std::string::npos; ++i) {
        const std::string key = "\"extra" + std::to_string(i) + "\": " + std::to_string(i);
        const std::size_t next = text.find(key, at);
        ASSERT_NE(next, std::string::npos) << key << " missing or out of order";
        at = next + key.size();
    }
    EXPECT_EQ(text.find("\"fftSize\"", text.find("\"fftSize\"") + 1), std::string::npos) << "fftSize saved twice";
    EXPECT_GT(text.find("\"centerFrequency\""), at);
}

// Keys crafted to share one value of an unkeyed hash, and as many keys inside one nested object:
// the program loads them (both once took minutes) and keeps every one when it saves.
TEST(SettingsE2E, HostileKeysLoadAndAreKeptWhenTheProgramSaves) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::string file = config + "/brindlemoor/settings.json";
    std::filesystem::create_directories(config + "/brindlemoor");
    constexpr std::size_t kKeys = 100000;
    const std::vector<std::string> colliding = bmtest::collidingKeys(kKeys);
    {
        std::ofstream out(file);
        out << "{\"settingsSaved\": true, \"fftSize\": 8192, \"nested\": {";
        for (std::size_t i = 0; i < kKeys; ++i) out << (i ? ",\n\"k" : "\"k") << i << "\": " << i;
        out << "}";
        for (std::size_t i = 0; i < kKeys; ++i) out << ",\n\"" << colliding[i] << "\": " << i;
        out << ", \"centerFrequency\": 14074000.0}";
    }
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(program.waitForLine("Settings loaded — CF: 14.074 MHz, FFT: 8192", kProgramBound))
        << program.output().substr(0, 4000);
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait(kProgramBound), 0) << program.output().substr(0, 4000);

    const nlohmann::json saved = readSettings(file);
    ASSERT_TRUE(saved.is_object()) << file;
    ASSERT_TRUE(saved.contains("nested"));
    EXPECT_EQ(saved["nested"].size(), kKeys);
    for (std::size_t i = 0; i < kKeys; i += 997) {
        EXPECT_EQ(saved["nested"].value("k" + std::to_string(i), -1), static_cast<int>(i));
        EXPECT_EQ(saved.value(colliding[i], -1), static_cast<int>(i));
    }
}

// Text after a NUL byte is trailing text like any other: the file is kept aside as it is, the
// program says why and starts on defaults.
TEST(SettingsE2E, SettingsWithANulByteAreKeptAsideAndStartUsesDefaults) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::string folder = config + "/brindlemoor";
    std::filesystem::create_directories(folder);
    const std::string text = std::string("{\"settingsSaved\": true, \"fftSize\": 8192}\0", 41) + "{\"garbage\": [[[";
    std::ofstream(folder + "/settings.json", std::ios::binary) << text;
    bmtest::Program program({{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
    ASSERT_TRUE(program.waitForLine("first frame drawn", kProgramBound)) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(kProgramBound), 0) << program.output();
    EXPECT_NE(program.output().find("a NUL byte at offset 40"), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("First launch — using defaults"), std::string::npos) << program.output();
    std::vector<std::string> backups;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) backups.push_back(e.path().string());
    ASSERT_EQ(backups.size(), 1u);
    std::ifstream in(backups[0], std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text);
}

// Damaged or odd settings files: the program starts on defaults, says why, and ends on SIGTERM.
TEST(SettingsE2E, DeeplyNestedSettingsAreKeptAsideAndStartUsesDefaults) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::map<std::string, std::string> env{{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}};
    const std::string folder = config + "/brindlemoor";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/settings.json") << "{\"x\": " << std::string(200000, '[') << std::string(200000, ']')
                                              << "}";
    bmtest::Program program(env);
    ASSERT_TRUE(program.waitForLine("first frame drawn", kProgramBound)) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(kProgramBound), 0) << program.output().substr(0, 4000);
    EXPECT_NE(program.output().find("nested deeper"), std::string::npos) << program.output().substr(0, 4000);
    EXPECT_NE(program.output().find("First launch — using defaults"), std::string::npos);
    int backups = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        backups += e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0;
    EXPECT_EQ(backups, 1);
}

TEST(SettingsE2E, FifoInPlaceOfSettingsIsRefusedAndSigtermEndsTheProgram) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::map<std::string, std::string> env{{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}};
    const std::string folder = config + "/brindlemoor";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder + "/settings.json").c_str(), 0600), 0);
    bmtest::Program program(env);
    // Generous bounds: a program that waits on the FIFO never gets there at all, while a loaded
    // machine can take many seconds to open the window and later to shut the engine down.
    const bool started = program.waitForLine("first frame drawn", kProgramBound);
    program.signal(SIGTERM);
    const int code = program.wait(kProgramBound);
    EXPECT_TRUE(started) << program.output();
    EXPECT_EQ(code, 0) << program.output();
    EXPECT_NE(program.output().find("not a regular file"), std::string::npos) << program.output();
    EXPECT_TRUE(std::filesystem::is_fifo(folder + "/settings.json"));
}

TEST(SettingsE2E, FifoInPlaceOfTheEarlierApplicationsSettingsDoesNotHoldStartUp) {
    // The migration step reads the earlier application's settings at start: a FIFO there must
    // not stall start-up, so a SIGTERM sent right away ends the program.
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::map<std::string, std::string> env{{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}};
    std::filesystem::create_directories(config + "/metalmarrowlite");
    ASSERT_EQ(::mkfifo((config + "/metalmarrowlite/settings.json").c_str(), 0600), 0);
    bmtest::Program program(env);
    program.signal(SIGTERM);
    // A stalled start never ends; a loaded machine may need many seconds to get through the
    // window's and the engine's set-up to the point where the signal is acted on.
    EXPECT_NE(program.wait(kProgramBound), -1000) << program.output();
    program.signal(SIGKILL);  // only if it is still stuck
}

}  // namespace

// Two programs on one settings folder: the second says so at start, runs, and leaves the file
// alone at exit, so the first one's settings are never overwritten behind its back. Once the
// first has gone, the next program owns the folder again.
TEST(SettingsE2E, ASecondProgramOnTheSameSettingsRunsWithoutSaving) {
    bmtest::TempDir home;
    const std::string config = home.path() + "/config";
    const std::map<std::string, std::string> env{{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}};
    const std::string folder = config + "/brindlemoor";
    const std::string file = folder + "/settings.json";
    std::filesystem::create_directories(folder);
    const std::string stored = "{\"centerFrequency\": 145500000.0}";
    std::ofstream(file) << stored;
    auto contents = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string warning = "another Brindlemoor is using the settings in " + folder;

    bmtest::Program first(env);
    ASSERT_TRUE(first.waitForLine("first frame drawn", kProgramBound)) << first.output();
    const std::string held = contents();  // as the first program left it at its start
    {
        bmtest::Program second(env);
        ASSERT_TRUE(second.waitForLine(warning + "; this one runs without saving settings", kProgramBound))
            << second.output();
        ASSERT_TRUE(second.waitForLine("first frame drawn", kProgramBound)) << second.output();
        // It loaded the same settings, and shows them.
        EXPECT_NE(second.output().find("Settings loaded — CF: 145.5 MHz"), std::string::npos) << second.output();
        second.signal(SIGTERM);
        EXPECT_EQ(second.wait(kProgramBound), 0) << second.output();
        EXPECT_EQ(second.output().find("\nSettings saved\n"), std::string::npos) << second.output();
        EXPECT_EQ(contents(), held) << "the second program wrote the settings";
    }
    EXPECT_EQ(first.output().find(warning), std::string::npos) << first.output();
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(kProgramBound), 0) << first.output();
    EXPECT_NE(first.output().find("\nSettings saved\n"), std::string::npos) << first.output();
    EXPECT_NE(contents(), held) << "the first program saved";

    bmtest::Program next(env);
    ASSERT_TRUE(next.waitForLine("first frame drawn", kProgramBound)) << next.output();
    EXPECT_EQ(next.output().find(warning), std::string::npos) << next.output();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(kProgramBound), 0) << next.output();
}
