// The remote-receiver password is kept in the keyring, never in the settings file or the log.
#include "state/app_state.h"
#include "state_test_support.h"
#include "support/core_dump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace bm {
namespace {

// Keeps secrets in a map that belongs to the fixture, so they outlive each AppState and a second
// one built on the same keyring plays a later start. Turning `available` off makes store() and
// lookup() fail.
class FakeKeyring : public SecretKeeper {
public:
    bool store(std::string_view name, const SecretBuffer& secret) override {
        if (!available) return false;
        secrets[std::string(name)] = secret;
        return true;
    }
    std::optional<SecretBuffer> lookup(std::string_view name) override {
        const auto it = secrets.find(std::string(name));
        // An unavailable keyring hides its entries without dropping them, so they are found again
        // once `available` is back on.
        if (!available || it == secrets.end()) return std::nullopt;
        return it->second;
    }
    bool erase(std::string_view name) override {
        // Counts calls, not removals: a name that was never stored raises it too, so an unchanged
        // count proves erase() was not called.
        ++erased;
        secrets.erase(std::string(name));
        return available;
    }
    std::string lastError() const override { return available ? "" : "no session bus"; }

    bool available = true;
    int erased = 0;
    std::map<std::string, SecretBuffer> secrets;
};

constexpr const char* kSecret = "s3cret-pass";

class PasswordTest : public test::StoreTest {
protected:
    // Reads the raw file instead of asking the store, so a leaked password is found under whatever
    // key it was written.
    std::string fileText() {
        std::ifstream in(path());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    test::LogCapture log_;
    FakeKeyring keyring_;
};

TEST_F(PasswordTest, KeptInTheKeyringAndRestored) {
    {
        // The inner scope destroys this AppState before the checks, so a password seen later was
        // read back and not left over in the object that set it.
        AppState s(store(), {}, &keyring_);
        s.hollowquestPassword = SecretBuffer(kSecret);
        ASSERT_TRUE(s.saveSettings());
    }
    EXPECT_EQ(keyring_.secrets.at("hollowquestPassword"), kSecret);
    EXPECT_EQ(fileText().find(kSecret), std::string::npos);
    EXPECT_FALSE(reopen().contains("hollowquestPassword"));
    AppState again(store(), {}, &keyring_);
    EXPECT_EQ(again.hollowquestPassword.get(), kSecret);
    EXPECT_EQ(log_.all().find(kSecret), std::string::npos);
    // Read back from the keyring, it is held where no core file reaches.
    EXPECT_TRUE(bmtest::excludedFromCoreDumps(again.hollowquestPassword.get().pagesForTesting()));
}

TEST_F(PasswordTest, WithoutAKeyringItIsNotSavedAndTheLogSaysSo) {
    keyring_.available = false;
    AppState s(store(), {}, &keyring_);
    s.hollowquestPassword = SecretBuffer(kSecret);
    ASSERT_TRUE(s.saveSettings());
    // A password that cannot be kept is a warning, not a failed save: saveSettings() still returns
    // true. The words in brackets are what lastError() gave.
    EXPECT_EQ(log_.count("AppState: ⚠️ the remote-receiver password was not saved: no desktop keyring (no session bus)"), 1)
        << log_.all();
    EXPECT_EQ(fileText().find(kSecret), std::string::npos);
    EXPECT_EQ(log_.all().find(kSecret), std::string::npos);
    AppState again(reopen(), {}, &keyring_);
    EXPECT_EQ(again.hollowquestPassword.get(), "");
}

TEST_F(PasswordTest, PlainPasswordOfAnEarlierSaveMovesToTheKeyring) {
    // Builds the store an earlier save would have left, with the password in plain text; reopen()
    // then puts it through the file before AppState reads it.
    store().setBool("settingsSaved", true);
    store().setString("hollowquestPassword", kSecret);
    reopen();
    AppState s(store(), {}, &keyring_);
    EXPECT_EQ(s.hollowquestPassword.get(), kSecret);
    EXPECT_TRUE(bmtest::excludedFromCoreDumps(s.hollowquestPassword.get().pagesForTesting()));
    ASSERT_TRUE(s.saveSettings());
    EXPECT_EQ(fileText().find(kSecret), std::string::npos);
    EXPECT_EQ(keyring_.secrets.at("hollowquestPassword"), kSecret);
}

TEST_F(PasswordTest, ClearedPasswordLeavesTheKeyring) {
    {
        AppState s(store(), {}, &keyring_);
        s.hollowquestPassword = SecretBuffer(kSecret);
        s.saveSettings();
    }
    AppState s(store(), {}, &keyring_);
    s.hollowquestPassword = SecretBuffer();
    s.saveSettings();
    // One call over both saves: storing the password makes none, clearing it makes one.
    EXPECT_EQ(keyring_.erased, 1);
    EXPECT_TRUE(keyring_.secrets.empty());
    EXPECT_FALSE(store().contains("hollowquestPasswordInKeyring"));
    // With no password ever kept, the keyring is not asked at all.
    AppState fresh(store(), {}, &keyring_);
    fresh.saveSettings();
    // Still the 1 from the clearing above, so this save added no call.
    EXPECT_EQ(keyring_.erased, 1);
}

}  // namespace
}  // namespace bm
