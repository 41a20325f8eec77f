// DefaultsStore: typed reads with the defaults-store rules, exact round trips through the file,
// atomic replacement, file modes, corrupt files kept aside, read-only suites.
#include "platform/defaults_store.h"
#include "platform/log.h"
#include "support/colliding_keys.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using bmtest::LogCapture;

// A path that cannot be opened gives an empty string, just as an empty file does, so tests that
// care whether a file exists ask the file system separately. Binary mode keeps NUL and other odd
// bytes as they are on disk.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes the parent folders first, because a stream creates the file but not its folder. The stream
// is a temporary, destroyed at the end of its statement, so the text is written out and the file
// closed before the caller opens a store on it. Existing contents are truncated.
void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A directory iterator gives entries in no fixed order, so the names are sorted to allow
// comparison with a literal list. Tests use it to show that no temporary or backup file sits
// beside the expected one. A missing folder makes the iterator throw.
std::vector<std::string> folderEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a plain
// 0600 file compares equal to 0600u. If stat fails, the failure is recorded and the zeroed struct
// makes the result 0.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class DefaultsStoreTest : public ::testing::Test {
protected:
    bmtest::TempDir dir;
    // The file sits one folder below the temporary one, and that folder does not exist at first. A
    // store's first flush therefore has to create it, while tests that plant a link, a FIFO or a
    // folder at this path create the parents themselves.
    std::string path() const { return dir.path() + "/app/settings.json"; }
};

// A flush with nothing to save succeeds without making the file, so a true result means nothing is
// pending, not that a file exists.
TEST_F(DefaultsStoreTest, AbsentKeysReadAsZeroFalseOrEmpty) {
    bm::DefaultsStore store(path());
    EXPECT_EQ(store.loadStatus(), bm::DefaultsStore::LoadStatus::noFile);
    EXPECT_FALSE(store.contains("missing"));
    EXPECT_EQ(store.kind("missing"), bm::DefaultsKind::absent);
    EXPECT_EQ(store.integer("missing"), 0);
    EXPECT_EQ(store.doubleValue("missing"), 0.0);
    EXPECT_EQ(store.floatValue("missing"), 0.0f);
    EXPECT_FALSE(store.boolean("missing"));
    EXPECT_EQ(store.string("missing"), "");
    EXPECT_TRUE(store.doubleArray("missing").empty());
    // Reading creates nothing.
    EXPECT_TRUE(store.flush());
    EXPECT_FALSE(fs::exists(path()));
}

// One value written under the key "k". The check runs twice, on the store that was just written
// and on one reopened from the file, so it must hold for both the value in memory and the parsed
// one. The kind is compared after reopening.
struct RoundTripCase {
    const char* name;
    std::function<void(bm::DefaultsStore&)> write;
    std::function<void(const bm::DefaultsStore&)> check;
    bm::DefaultsKind kind;
};

TEST_F(DefaultsStoreTest, EachTypeRoundTripsThroughTheFile) {
    const std::vector<RoundTripCase> cases = {
        {"int", [](auto& s) { s.setInteger("k", 50000); }, [](const auto& s) { EXPECT_EQ(s.integer("k"), 50000); },
         bm::DefaultsKind::integer},
        {"intMin", [](auto& s) { s.setInteger("k", INT64_MIN); },
         [](const auto& s) { EXPECT_EQ(s.integer("k"), INT64_MIN); }, bm::DefaultsKind::integer},
        {"intMax", [](auto& s) { s.setInteger("k", INT64_MAX); },
         [](const auto& s) { EXPECT_EQ(s.integer("k"), INT64_MAX); }, bm::DefaultsKind::integer},
        {"doubleIntegral", [](auto& s) { s.setDouble("k", 30.0); },
         [](const auto& s) { EXPECT_EQ(s.doubleValue("k"), 30.0); }, bm::DefaultsKind::floating},
        {"double", [](auto& s) { s.setDouble("k", 0.1); }, [](const auto& s) { EXPECT_EQ(s.doubleValue("k"), 0.1); },
         bm::DefaultsKind::floating},
        {"doubleHuge", [](auto& s) { s.setDouble("k", DBL_MAX); },
         [](const auto& s) { EXPECT_EQ(s.doubleValue("k"), DBL_MAX); }, bm::DefaultsKind::floating},
        {"doubleTiny", [](auto& s) { s.setDouble("k", 4.9406564584124654e-324); },
         [](const auto& s) { EXPECT_EQ(s.doubleValue("k"), 4.9406564584124654e-324); }, bm::DefaultsKind::floating},
        {"negativeZero", [](auto& s) { s.setDouble("k", -0.0); },
         [](const auto& s) { EXPECT_TRUE(std::signbit(s.doubleValue("k"))); }, bm::DefaultsKind::floating},
        {"boolTrue", [](auto& s) { s.setBool("k", true); }, [](const auto& s) { EXPECT_TRUE(s.boolean("k")); },
         bm::DefaultsKind::boolean},
        {"boolFalse", [](auto& s) { s.setBool("k", false); },
         [](const auto& s) {
             // False is also what an absent key reads as, so this check alone would pass if the
             // value had been dropped. The contains check below tells a stored false from no
             // value.
             EXPECT_FALSE(s.boolean("k"));
             EXPECT_TRUE(s.contains("k"));
         },
         bm::DefaultsKind::boolean},
        {"string", [](auto& s) { s.setString("k", "Grüße \"quoted\" \\ λ ⚠️\n"); },
         [](const auto& s) { EXPECT_EQ(s.string("k"), "Grüße \"quoted\" \\ λ ⚠️\n"); }, bm::DefaultsKind::string},
        {"emptyString", [](auto& s) { s.setString("k", ""); },
         [](const auto& s) {
             // As with false, an absent key reads as an empty string too, so the key's presence is
             // checked as well.
             EXPECT_EQ(s.string("k"), "");
             EXPECT_TRUE(s.contains("k"));
         },
         bm::DefaultsKind::string},
        {"array", [](auto& s) { s.setDoubleArray("k", {1.0, 0.6, 0.25}); },
         [](const auto& s) { EXPECT_EQ(s.doubleArray("k"), (std::vector<double>{1.0, 0.6, 0.25})); },
         bm::DefaultsKind::array},
        {"emptyArray", [](auto& s) { s.setDoubleArray("k", {}); },
         [](const auto& s) { EXPECT_TRUE(s.doubleArray("k").empty()); }, bm::DefaultsKind::array},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same key, so the folder is removed to keep one case's file from
        // being loaded by the next.
        fs::remove_all(dir.path() + "/app");
        {
            // The inner scope ends this store before the file is opened again, so the second
            // store's values can come from nowhere but the disk.
            bm::DefaultsStore store(path());
            c.write(store);
            c.check(store);
            ASSERT_TRUE(store.flush());
        }
        bm::DefaultsStore reopened(path());
        EXPECT_EQ(reopened.loadStatus(), bm::DefaultsStore::LoadStatus::loaded);
        // The kind has to survive as well as the value: 30.0 must be written in a form that parses
        // back as floating, since a bare 30 would come back as an integer although doubleValue
        // would still return 30.0.
        EXPECT_EQ(reopened.kind("k"), c.kind);
        c.check(reopened);
    }
}

TEST_F(DefaultsStoreTest, FloatsRoundTripBitForBit) {
    // The values cover the edges of the format: 1.0e-45f and 7.0e-39f are subnormal, FLT_MIN is
    // the smallest normal value, and 16777217.0f is 2^24 + 1, which does not fit a 24-bit
    // significand and is already rounded to 16777216 by the compiler.
    const float values[] = {0.985f, 0.1f, -85.5f, 10.0f, 1.0e-45f, FLT_MIN, FLT_MAX, -FLT_MAX, 1.5707962f,
                            0.13962634f, 3.4e38f, 7.0e-39f, -0.0f, 16777217.0f};
    {
        bm::DefaultsStore store(path());
        for (std::size_t i = 0; i < std::size(values); ++i) store.setFloat("f" + std::to_string(i), values[i]);
        ASSERT_TRUE(store.flush());
    }
    bm::DefaultsStore reopened(path());
    for (std::size_t i = 0; i < std::size(values); ++i) {
        const float back = reopened.floatValue("f" + std::to_string(i));
        // The bits are compared rather than the values because -0.0f == 0.0f is true, so a lost
        // sign would pass an ordinary comparison. The double check further down pins the widened
        // value: 0.1f has to read as about 0.100000001490116, not as 0.1.
        std::uint32_t a, b;
        std::memcpy(&a, &values[i], 4);
        std::memcpy(&b, &back, 4);
        EXPECT_EQ(a, b) << values[i];
        // A double reader sees the float's exact value, as it was stored.
        EXPECT_EQ(reopened.doubleValue("f" + std::to_string(i)), static_cast<double>(values[i]));
    }
}

TEST_F(DefaultsStoreTest, WrongKindReads) {
    // The text is written by hand because the setters cannot produce several of these values, such
    // as null, an object, a mixed array or an integer above INT64_MAX. Each getter must convert or
    // fall back to its zero value without failing.
    writeText(path(), R"({"d": 3.9, "nd": -3.9, "big": 1e30, "i": 7, "b": true, "s": "12", "a": [1, "x"],
        "mixed": [1, 2.5], "u": 18446744073709551615, "null": null, "obj": {"x": 1}, "zero": 0})");
    bm::DefaultsStore store(path());
    ASSERT_EQ(store.loadStatus(), bm::DefaultsStore::LoadStatus::loaded);
    EXPECT_EQ(store.integer("d"), 3);  // truncated toward zero
    EXPECT_EQ(store.integer("nd"), -3);
    EXPECT_EQ(store.integer("big"), 0);  // outside the 64-bit range
    // 18446744073709551615 is 2^64 - 1, above INT64_MAX, so it reads as 0 rather than wrapping to
    // -1 or clamping. Its kind is still integer, as the table below expects, so that kind does not
    // promise that integer() can return the value.
    EXPECT_EQ(store.integer("u"), 0);
    EXPECT_EQ(store.integer("b"), 1);
    EXPECT_EQ(store.integer("s"), 0);
    EXPECT_EQ(store.doubleValue("i"), 7.0);
    EXPECT_EQ(store.doubleValue("b"), 1.0);
    EXPECT_EQ(store.doubleValue("s"), 0.0);
    EXPECT_EQ(store.doubleValue("null"), 0.0);
    EXPECT_TRUE(store.boolean("i"));
    EXPECT_FALSE(store.boolean("zero"));
    EXPECT_FALSE(store.boolean("s"));
    EXPECT_EQ(store.string("i"), "");
    EXPECT_EQ(store.string("a"), "");
    EXPECT_TRUE(store.doubleArray("a").empty());  // not every element a number
    // Integers among the elements are widened, so 1 becomes 1.0. One element that is not a number
    // empties the whole result instead of being skipped, and a lone number is not turned into a
    // one-element array.
    EXPECT_EQ(store.doubleArray("mixed"), (std::vector<double>{1.0, 2.5}));
    EXPECT_TRUE(store.doubleArray("d").empty());

    // The kind other marks a key that is present but holds something no typed getter returns, here
    // null and an object. A caller can so tell it from absent, although both read as zero or
    // empty.
    const std::vector<std::pair<const char*, bm::DefaultsKind>> kinds = {
        {"d", bm::DefaultsKind::floating}, {"i", bm::DefaultsKind::integer},  {"u", bm::DefaultsKind::integer},
        {"b", bm::DefaultsKind::boolean},  {"s", bm::DefaultsKind::string},   {"a", bm::DefaultsKind::array},
        {"null", bm::DefaultsKind::other}, {"obj", bm::DefaultsKind::other},  {"nope", bm::DefaultsKind::absent}};
    for (const auto& [key, kind] : kinds) EXPECT_EQ(store.kind(key), kind) << key;
}

// JSON has no spelling for NaN or infinity. The value turns into null when it is set, not when it
// is saved, so the kind is already other before the flush and the key stays present.
TEST_F(DefaultsStoreTest, NonFiniteDoublesAreStoredAsNullAndLogged) {
    LogCapture log;
    bm::DefaultsStore store(path());
    store.setDouble("nan", std::nan(""));
    store.setFloat("inf", std::numeric_limits<float>::infinity());
    EXPECT_EQ(store.kind("nan"), bm::DefaultsKind::other);
    EXPECT_EQ(store.doubleValue("inf"), 0.0);
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(bm::DefaultsStore(path()).kind("nan"), bm::DefaultsKind::other);
    // One line for each of the two writes; saving the nulls and loading them again adds no more.
    ASSERT_EQ(log.lines().size(), 2u);
    // Searching backwards from position 0 can match at the very start or not at all, so a result
    // of 0 means the line begins with this prefix. The later log checks use the same idiom.
    EXPECT_EQ(log.lines()[0].rfind("DefaultsStore: ⚠️", 0), 0u) << log.lines()[0];
}

TEST_F(DefaultsStoreTest, KeysKeepTheOrderOfTheirFirstWrite) {
    {
        bm::DefaultsStore store(path());
        // The names are deliberately not in alphabetical order, so a container that sorts its keys
        // would fail here.
        for (const char* k : {"zeta", "alpha", "mid", "settingsSaved"}) store.setInteger(k, 1);
        store.setInteger("alpha", 2);  // rewriting keeps its place
        ASSERT_TRUE(store.flush());
    }
    bm::DefaultsStore reopened(path());
    EXPECT_EQ(reopened.keys(), (std::vector<std::string>{"zeta", "alpha", "mid", "settingsSaved"}));
    EXPECT_EQ(reopened.integer("alpha"), 2);
    const std::string text = readText(path());
    // Looks at the raw text as well, to show that the order is held in the file itself and not
    // just in what keys() returns.
    EXPECT_LT(text.find("\"zeta\""), text.find("\"alpha\""));
}

// The store reads a file as nlohmann's own parser would (values, nesting, a repeated key in its
// first place with its last value) and writes it back the same, byte for byte.
TEST_F(DefaultsStoreTest, ReadsAndWritesFilesAsTheJsonLibraryDoes) {
    std::string many = "{";
    // 2000 members share 1500 names, so k0 to k499 occur twice. For example, k0 is first 0 and
    // later 1500: it must keep the first place and read as 1500, leaving 1500 keys.
    for (int i = 0; i < 2000; ++i) many += (i ? ", \"k" : "\"k") + std::to_string(i % 1500) + "\": " + std::to_string(i);
    many += "}";
    const std::string documents[] = {
        "{}",
        R"({"b": 1, "a": 2.5, "b": "again", "c": [1, [2, {"z": 1, "y": 2, "z": 3}]], "d": null})",
        R"({"s": "\u00e9\ud83d\ude00\n", "t": true, "f": false, "n": -9223372036854775808, "u": 18446744073709551615})",
        R"({"o": {"x": {"q": [], "p": {}}, "a": 1}, "e": 1e-320, "big": 1.7976931348623157e308})",
        many,
        R"({"o": )" + many + "}",
    };
    for (const std::string& doc : documents) {
        writeText(path(), doc);
        bm::DefaultsStore store(path());
        ASSERT_EQ(store.loadStatus(), bm::DefaultsStore::LoadStatus::loaded) << doc.substr(0, 80);
        // The library's ordered parse is the reference for both directions: its key order is
        // compared with keys(), and its dump with the saved bytes.
        const auto expected = nlohmann::ordered_json::parse(doc);
        std::vector<std::string> keys;
        for (const auto& [k, v] : expected.items()) keys.push_back(k);
        EXPECT_EQ(store.keys(), keys) << doc.substr(0, 80);
        // Without a change the flush would write nothing, and the comparison below would read back
        // the test's own input. The new key goes last in both the store and the reference.
        store.setBool("settingsSaved", true);  // something to save
        ASSERT_TRUE(store.flush());
        auto withFlag = expected;
        withFlag["settingsSaved"] = true;
        // This fixes the file's exact layout: an indent of two spaces and a single newline at the
        // end. A change in formatting fails here even if the values are unchanged.
        EXPECT_EQ(readText(path()), withFlag.dump(2) + "\n") << doc.substr(0, 80);
    }
}

// 100,000 keys: each found with its own value after loading, after removing keys before it and
// after adding more; a rewritten key keeps its place.
TEST_F(DefaultsStoreTest, ALargeFileKeepsEveryKeyFindable) {
    constexpr int kKeys = 100000;
    {
        std::string text = "{";
        for (int i = 0; i < kKeys; ++i) text += (i ? ",\n\"key" : "\"key") + std::to_string(i) + "\": " + std::to_string(i);
        // key7 is repeated at the very end with -7, far from its first place. The file thus has
        // 100,001 members but 100,000 keys, and key7 must stay at index 7 with the later value.
        writeText(path(), text + ", \"key7\": -7}");
    }
    bm::DefaultsStore store(path());
    ASSERT_EQ(store.loadStatus(), bm::DefaultsStore::LoadStatus::loaded);
    const auto keys = store.keys();
    ASSERT_EQ(keys.size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(keys[7], "key7");
    EXPECT_EQ(store.integer("key7"), -7);
    for (int i = 0; i < kKeys; i += 997) EXPECT_EQ(keys[static_cast<std::size_t>(i)], "key" + std::to_string(i));

    // Removes key0, key3 and so on up to key27, ten keys near the front, so nearly every remaining
    // key moves to a lower position. Any lookup by position that was not adjusted would then
    // return a neighbour's value.
    for (int i = 0; i < 10; ++i) store.remove("key" + std::to_string(i * 3));
    store.setInteger("added", 1);
    store.setInteger("key50000", 5);
    EXPECT_FALSE(store.contains("key0"));
    EXPECT_FALSE(store.contains("key27"));
    // The samples sit between and just after the removed keys, on both sides of the rewritten
    // key50000, and at the end, where a lookup that is off by one or by ten would show.
    for (int i : {1, 28, 29, 30, 31, 49999, 50001, kKeys - 1}) EXPECT_EQ(store.integer("key" + std::to_string(i)), i) << i;
    EXPECT_EQ(store.integer("key50000"), 5);
    EXPECT_EQ(store.integer("added"), 1);
    ASSERT_TRUE(store.flush());

    bm::DefaultsStore reopened(path());
    const auto after = reopened.keys();
    // 100,000 keys less ten removed plus one added makes 99,991. The added key comes last, so
    // key99999 is now second from the end, and key1 is first because key0 is gone.
    ASSERT_EQ(after.size(), static_cast<std::size_t>(kKeys - 10 + 1));
    EXPECT_EQ(after.front(), "key1");
    EXPECT_EQ(after[after.size() - 2], "key" + std::to_string(kKeys - 1));
    EXPECT_EQ(after.back(), "added");
    EXPECT_EQ(reopened.integer("key50000"), 5);
    EXPECT_EQ(reopened.integer("key7"), -7);
}

// Keys crafted to share one value of an unkeyed hash, or all in one nested object: a load still
// costs work in proportion to the number of keys, and every key keeps its own value.
TEST_F(DefaultsStoreTest, HostileKeysLoadInLinearWork) {
    constexpr std::size_t kKeys = 6000;
    const std::vector<std::string> colliding = bmtest::collidingKeys(kKeys);
    // A precondition of the test: if the keys did not collide under this library's hash, the work
    // limit below would pass without showing anything.
    for (const std::string& k : colliding)
        ASSERT_EQ(std::hash<std::string_view>{}(k), std::hash<std::string_view>{}(colliding[0]));
    std::vector<std::string> ordinary;
    for (std::size_t i = 0; i < kKeys; ++i) ordinary.push_back("key" + std::to_string(i));
    // Builds an object in which each key's value is its index, so a mixed-up value can be traced
    // to its key. Keys are inserted without escaping, so they must not contain quotes, backslashes
    // or control characters.
    const auto members = [](const std::vector<std::string>& keys) {
        std::string text = "{";
        for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? ", \"" : "\"") + keys[i] + "\": " + std::to_string(i);
        return text + "}";
    };
    struct Case {
        const char* name;
        // A reference, so the key list must outlive the case; both lists are locals of the test
        // and do.
        const std::vector<std::string>& keys;
        bool nested;
    };
    for (const Case& c : {Case{"collidingTopLevel", colliding, false}, Case{"ordinaryNested", ordinary, true},
                          Case{"collidingNested", colliding, true}}) {
        SCOPED_TRACE(c.name);
        const std::string object = members(c.keys);
        writeText(path(), c.nested ? R"({"before": 1, "nested": )" + object + R"(, "after": 2})" : object);
        bm::DefaultsStore store(path());
        ASSERT_EQ(store.loadStatus(), bm::DefaultsStore::LoadStatus::loaded);
        // The limit is 24,000 for 6000 keys, while comparing each key with all earlier ones would
        // take about 18 million comparisons. Testing the store's own figure instead of elapsed
        // time keeps a slow machine from failing the test.
        EXPECT_LT(store.keyWork(), 4 * kKeys);
        if (c.nested) {
            // The keys around the nested object show that loading carries on correctly after it
            // and that its members do not leak into the top level.
            EXPECT_EQ(store.keys(), (std::vector<std::string>{"before", "nested", "after"}));
            EXPECT_EQ(store.integer("after"), 2);
        } else {
            EXPECT_EQ(store.keys(), c.keys);
            for (std::size_t i = 0; i < kKeys; i += 101) EXPECT_EQ(store.integer(c.keys[i]), static_cast<std::int64_t>(i));
        }
        store.setBool("settingsSaved", true);
        ASSERT_TRUE(store.flush());
        // No typed getter reaches inside a nested object, so its members are checked through the
        // saved file. That is why a flag is set first: an unchanged store would not write.
        auto expected = nlohmann::ordered_json::parse(readText(path()));
        const auto& held = c.nested ? expected["nested"] : expected;
        // at() throws on a missing key, so a lost member cannot pass as a default value.
        for (std::size_t i = 0; i < kKeys; i += 101) EXPECT_EQ(held.at(c.keys[i]), i);
    }
}

TEST_F(DefaultsStoreTest, RemoveDropsTheKey) {
    {
        bm::DefaultsStore store(path());
        store.setInteger("a", 1);
        store.setInteger("b", 2);
        store.remove("a");
        // Removing a key that does not exist is harmless and leaves the others alone.
        store.remove("never");
        EXPECT_FALSE(store.contains("a"));
    }  // the destructor flushes
    bm::DefaultsStore reopened(path());
    EXPECT_FALSE(reopened.contains("a"));
    EXPECT_EQ(reopened.integer("b"), 2);
}

TEST_F(DefaultsStoreTest, WritesAtomicallyWithPrivateModes) {
    // Two folder levels are missing, and both must be created with mode 0700, not just the
    // innermost one.
    bm::DefaultsStore store(dir.path() + "/deep/er/settings.json");
    store.setString("k", "one");
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(modeOf(dir.path() + "/deep/er/settings.json"), 0600u);
    EXPECT_EQ(modeOf(dir.path() + "/deep/er"), 0700u);
    EXPECT_EQ(modeOf(dir.path() + "/deep"), 0700u);

    struct stat before {};
    ASSERT_EQ(::stat(store.path().c_str(), &before), 0);
    // A reader holding the old file keeps reading the old contents: the file is replaced, not rewritten.
    std::ifstream oldReader(store.path());
    store.setString("k", "two");
    ASSERT_TRUE(store.flush());
    struct stat after {};
    ASSERT_EQ(::stat(store.path().c_str(), &after), 0);
    // The open reader still holds the old file, so its inode number cannot have been reused and a
    // different number proves a new file. Writing in place would have kept the number.
    EXPECT_NE(before.st_ino, after.st_ino);
    // Nothing is read from the old stream until now, after the replacement. The extra parentheses
    // around the first argument keep the line from being parsed as a function declaration.
    std::string oldText((std::istreambuf_iterator<char>(oldReader)), std::istreambuf_iterator<char>());
    EXPECT_NE(oldText.find("one"), std::string::npos);
    EXPECT_EQ(modeOf(store.path()), 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(folderEntries(dir.path() + "/deep/er"), std::vector<std::string>{"settings.json"});
    // Nothing changed: nothing written.
    ASSERT_TRUE(store.flush());
    struct stat again {};
    ASSERT_EQ(::stat(store.path().c_str(), &again), 0);
    // The same inode as after the last save shows that the flush skipped the replacement
    // altogether.
    EXPECT_EQ(after.st_ino, again.st_ino);
}

TEST_F(DefaultsStoreTest, ExistingFolderModeIsLeftAlone) {
    fs::create_directories(dir.path() + "/app");
    // Set explicitly because the mode of a newly created folder depends on the umask. 0755 differs
    // from the 0700 the store gives its own folders, so a store that changed it would be noticed.
    fs::permissions(dir.path() + "/app", fs::perms(0755));
    bm::DefaultsStore store(path());
    store.setBool("k", true);
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(modeOf(dir.path() + "/app"), 0755u);
}

TEST_F(DefaultsStoreTest, CorruptFileIsKeptAsideAndNeverOverwritten) {
    // Text after a NUL byte is trailing text like any other, whether or not it parses.
    const std::vector<std::string> corrupt = {"", "{", "{\"a\": 1,}", "[1, 2]", "\"text\"", "{\"a\":1} trailing",
                                              std::string("\xff\xfe{", 3), std::string("{\"a\":1}\0garbage", 15),
                                              std::string("{\"a\":1}\0", 8), std::string("{\"a\":1}\0{}", 10),
                                              std::string("{\"a\":\0 1}", 9)};
    // Kept across all the cases so the copies can be compared at the end. The samples with NUL
    // bytes carry explicit lengths, since a string built from the bare literal would stop at the
    // first NUL and lose the part under test.
    std::vector<std::string> backups;
    for (const auto& text : corrupt) {
        SCOPED_TRACE(text);
        writeText(path(), text);
        LogCapture log;
        {
            bm::DefaultsStore store(path());
            // Valid JSON is not enough: [1, 2] and "text" parse but are not objects, so they count
            // as corrupt. So does an empty file, which is not treated like a missing one.
            EXPECT_EQ(store.loadStatus(), bm::DefaultsStore::LoadStatus::corruptMovedAside);
            EXPECT_TRUE(store.keys().empty());
            const std::string backup = store.corruptBackupPath();
            ASSERT_FALSE(backup.empty());
            EXPECT_EQ(fs::path(backup).parent_path(), fs::path(path()).parent_path());
            EXPECT_EQ(readText(backup), text);
            // The file is moved, not copied, which leaves the path free for the fresh settings
            // saved below. The one warning names both paths so that a user can find the old
            // contents.
            EXPECT_FALSE(fs::exists(path()));
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].rfind("DefaultsStore: ⚠️", 0), 0u) << log.lines()[0];
            EXPECT_NE(log.lines()[0].find(path()), std::string::npos);
            EXPECT_NE(log.lines()[0].find(backup), std::string::npos);
            backups.push_back(backup);
            store.setInteger("fresh", 1);
            ASSERT_TRUE(store.flush());
        }
        EXPECT_EQ(bm::DefaultsStore(path()).integer("fresh"), 1);
    }
    // Every earlier copy is still there with its own contents (same-second names do not clash).
    ASSERT_EQ(backups.size(), corrupt.size());
    // Read again after the loop because a later case could have reused a name and replaced an
    // earlier copy, which the check inside the loop would not see.
    for (std::size_t i = 0; i < backups.size(); ++i) EXPECT_EQ(readText(backups[i]), corrupt[i]) << backups[i];
}

TEST_F(DefaultsStoreTest, UnreadableFileIsNeverReplaced) {
    // A folder where the file should be: it cannot be read, and must not be touched.
    fs::create_directories(path());
    LogCapture log;
    bm::DefaultsStore store(path());
    EXPECT_EQ(store.loadStatus(), bm::DefaultsStore::LoadStatus::unreadable);
    store.setInteger("k", 1);
    // The load failed without setting anything aside, so a save would destroy contents the store
    // has not seen. The flush must report failure instead, and the change stays unsaved.
    EXPECT_FALSE(store.flush());
    EXPECT_TRUE(fs::is_directory(path()));
    ASSERT_GE(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("DefaultsStore: ⚠️", 0), 0u);
}

TEST_F(DefaultsStoreTest, InvalidUtf8TextDoesNotBreakTheSave) {
    {
        bm::DefaultsStore store(path());
        // The bytes ff and fe cannot occur in UTF-8, and the JSON library's dump throws on them by
        // default. The key after it shows that one bad string does not cost the rest of the file.
        // What replaces the bad bytes is left open: just the "dev" prefix is checked.
        store.setString("name", std::string("dev\xff\xfe", 5));
        store.setInteger("after", 3);
        ASSERT_TRUE(store.flush());
    }
    bm::DefaultsStore reopened(path());
    EXPECT_EQ(reopened.integer("after"), 3);
    EXPECT_EQ(reopened.string("name").rfind("dev", 0), 0u);
}

TEST_F(DefaultsStoreTest, DeeplyNestedFileIsKeptAsideLikeACorruptOne) {
    // Valid JSON, but nested far beyond anything settings hold: copying or writing it back
    // would recurse once per level.
    const int depths[] = {9, 200000};
    for (int depth : depths) {
        SCOPED_TRACE(depth);
        // The outer object is the first level, so depth - 1 arrays bring the total to depth: for
        // 9, one object and eight arrays. The large depth would exhaust the stack of code that
        // recurses per level.
        const std::string text = "{\"a\": 1, \"deep\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
        writeText(path(), text);
        LogCapture log;
        {
            bm::DefaultsStore store(path());
            EXPECT_EQ(store.loadStatus(), bm::DefaultsStore::LoadStatus::corruptMovedAside);
            EXPECT_TRUE(store.keys().empty());
            EXPECT_EQ(readText(store.corruptBackupPath()), text);
            ASSERT_EQ(log.lines().size(), 1u);
            // The status is the same as for broken text, so the message is what tells the user
            // that the nesting was the reason.
            EXPECT_NE(log.lines()[0].find("nested deeper"), std::string::npos) << log.lines()[0];
            store.setInteger("fresh", 1);
            EXPECT_TRUE(store.flush());
        }
        EXPECT_EQ(bm::DefaultsStore(path()).integer("fresh"), 1);
    }
    // Brackets inside strings are text, and the nesting settings use still loads.
    writeText(path(), R"({"s": "[[[[[[[[[[[[[[[[\"{{{{{{{{{{{{", "levels": [1, [2, [3]]], "o": {"p": [0.5]}})");
    bm::DefaultsStore store(path());
    EXPECT_EQ(store.loadStatus(), bm::DefaultsStore::LoadStatus::loaded);
    // The string also holds an escaped quote before its braces. A depth counter that took that
    // quote for the end of the string would count the braces as nesting and refuse the file.
    EXPECT_EQ(store.string("s"), "[[[[[[[[[[[[[[[[\"{{{{{{{{{{{{");
}

TEST_F(DefaultsStoreTest, FifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
    fs::create_directories(fs::path(path()).parent_path());
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    LogCapture log;
    // A blocked open would hang here for ever; give it a loaded machine's seconds, then free it
    // and fail.
    auto opened = std::async(std::launch::async, [&] { return bm::DefaultsStore(path()).loadStatus(); });
    if (opened.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
        // Opening the write end releases a reader stuck in open, and closing it gives that reader
        // end of file. This must come before the failure returns, because the future from
        // std::async waits for its task when destroyed and the test would hang there.
        const int w = ::open(path().c_str(), O_WRONLY);
        ::close(w);
        FAIL() << "opening the store blocked on a FIFO";
    }
    EXPECT_EQ(opened.get(), bm::DefaultsStore::LoadStatus::unreadable);
    ASSERT_GE(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("not a regular file"), std::string::npos) << log.lines()[0];
    struct stat st {};
    // lstat looks at the path itself, so this shows that the FIFO was neither moved aside nor
    // replaced by a regular file.
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left as it is
}

TEST_F(DefaultsStoreTest, SymlinkedFileIsWrittenThroughToItsTarget) {
    const std::string real = dir.path() + "/dotfiles/brindlemoor.json";
    writeText(real, R"({"kept": 7})");
    fs::create_directories(fs::path(path()).parent_path());
    fs::create_symlink(real, path());
    {
        bm::DefaultsStore store(path());
        EXPECT_EQ(store.integer("kept"), 7);
        store.setInteger("added", 8);
        ASSERT_TRUE(store.flush());
    }
    // Renaming a new file over the path would turn the link into a regular file and leave the
    // target with old contents. The replacement has to happen at the target, whose folder is
    // checked below for leftovers.
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(fs::read_symlink(path()), fs::path(real));
    bm::DefaultsStore reread(real);
    EXPECT_EQ(reread.integer("kept"), 7);
    EXPECT_EQ(reread.integer("added"), 8);
    EXPECT_EQ(folderEntries(dir.path() + "/dotfiles"), std::vector<std::string>{"brindlemoor.json"});
}

TEST_F(DefaultsStoreTest, LinkThatCannotBeResolvedIsRefusedClearly) {
    fs::create_directories(fs::path(path()).parent_path());
    // Neither the file nor its folder exists, so the link has no target that a save could replace.
    // The store must neither create the target nor overwrite the link.
    const std::string missing = dir.path() + "/gone/settings.json";
    fs::create_symlink(missing, path());
    LogCapture log;
    bm::DefaultsStore store(path());
    store.setInteger("k", 1);
    EXPECT_FALSE(store.flush());
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(fs::read_symlink(path()), fs::path(missing));
    ASSERT_GE(log.lines().size(), 1u);
    // The last line is checked because it is the failed flush that has to explain itself; loading
    // may have logged something before it.
    EXPECT_NE(log.lines().back().find("symbolic link"), std::string::npos) << log.lines().back();
}

// The environment belongs to the whole process, so values changed by one test would reach the
// next. SetUp records both variables, and TearDown puts them back even when an assertion has
// failed.
class DefaultsLocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"XDG_CONFIG_HOME", "HOME"}) {
            const char* old = std::getenv(v);
            // The value is copied because a later setenv may invalidate the pointer from getenv.
            // An empty optional records that the variable was unset, which TearDown restores with
            // unsetenv, since unset and empty are different states.
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    bmtest::TempDir dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DefaultsLocationTest, PathsFollowXdgConfigHome) {
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(bm::DefaultsStore::standardPath(), "/cfg/brindlemoor/settings.json");
    EXPECT_EQ(bm::DefaultsStore::suitePath("metalmarrowlite"), "/cfg/metalmarrowlite/settings.json");
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    // A relative value is ignored and not resolved against the working directory, so the result is
    // the same as with the variable unset: .config under HOME.
    EXPECT_EQ(bm::DefaultsStore::standardPath(), "/home/someone/.config/brindlemoor/settings.json");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(bm::DefaultsStore::standardPath(), "/home/someone/.config/brindlemoor/settings.json");
}

TEST_F(DefaultsLocationTest, SuiteIsReadOnly) {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const std::string other = dir.path() + "/metalmarrowlite/settings.json";
    const std::string original = R"({"centerFrequency": 100000000.0, "fftSize": 4096})";
    writeText(other, original);
    LogCapture log;
    {
        // The suite's path is worked out from XDG_CONFIG_HOME, so the variable has to be set
        // before this call.
        auto suite = bm::DefaultsStore::suite("metalmarrowlite");
        EXPECT_TRUE(suite.readOnly());
        EXPECT_EQ(suite.path(), other);
        EXPECT_EQ(suite.doubleValue("centerFrequency"), 100e6);
        EXPECT_EQ(suite.integer("fftSize"), 4096);
        suite.setInteger("fftSize", 1);
        suite.remove("centerFrequency");
        // Writes to a read-only store are dropped at once, not held in memory until a save, so
        // reads still match the file.
        EXPECT_EQ(suite.integer("fftSize"), 4096);
        EXPECT_TRUE(suite.contains("centerFrequency"));
        EXPECT_FALSE(suite.flush());
    }
    // Checked after the scope ends so that the destructor, which saves pending changes in a
    // writable store, has run as well.
    EXPECT_EQ(readText(other), original);
    EXPECT_EQ(folderEntries(dir.path() + "/metalmarrowlite"), std::vector<std::string>{"settings.json"});
    // The set, the remove, the refused flush and the destructor share this single line.
    EXPECT_EQ(log.lines().size(), 1u);  // one warning, not one per write
}

TEST_F(DefaultsLocationTest, CorruptSuiteIsLeftInPlace) {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const std::string other = dir.path() + "/metalmarrowlite/settings.json";
    writeText(other, "{broken");
    LogCapture log;
    auto suite = bm::DefaultsStore::suite("metalmarrowlite");
    // A read-only store may not move the file, so broken text is reported as unreadable rather
    // than corruptMovedAside, and no backup appears in the folder.
    EXPECT_EQ(suite.loadStatus(), bm::DefaultsStore::LoadStatus::unreadable);
    EXPECT_TRUE(suite.keys().empty());
    EXPECT_EQ(readText(other), "{broken");
    EXPECT_EQ(folderEntries(dir.path() + "/metalmarrowlite"), std::vector<std::string>{"settings.json"});
}

TEST_F(DefaultsLocationTest, MissingSuiteReadsAsEmpty) {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    auto suite = bm::DefaultsStore::suite("metalmarrowlite");
    EXPECT_EQ(suite.loadStatus(), bm::DefaultsStore::LoadStatus::noFile);
    EXPECT_FALSE(suite.contains("fftSize"));
    // Not even the folder is created, so asking about a suite that was never set up leaves no
    // trace.
    EXPECT_FALSE(fs::exists(dir.path() + "/metalmarrowlite"));
}

}  // namespace
