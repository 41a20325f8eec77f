// The one-time migration of the earlier application's settings, and what the first start
// then makes of the copied keys.
#include "state/app_state.h"
#include "state/settings_migration.h"
#include "state_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace bm {
namespace {

class MigrationTest : public test::StoreTest {
protected:
    // Lies in the same temporary folder as the new store but under another subfolder, so both
    // exist side by side.
    std::string oldPath() const { return dir_.path() + "/metalmarrowlite/settings.json"; }
    // The earlier application's store, written as that application left it.
    void writeOld(const std::function<void(DefaultsStore&)>& fill) {
        // Flushed before the function returns, so the file is complete when migrateSettings()
        // opens it. A failed ASSERT leaves only this helper, though it still marks the test as
        // failed.
        DefaultsStore old(oldPath());
        fill(old);
        ASSERT_TRUE(old.flush());
    }
    test::LogCapture log_;
};

TEST_F(MigrationTest, NothingToCopySetsTheFlagQuietly) {
    EXPECT_EQ(migrateSettings(store(), oldPath()), 0);
    EXPECT_EQ(log_.count("Migrated"), 0);
    // The flag is checked after a round trip through the file, as the next start would read it.
    EXPECT_TRUE(reopen().boolean(std::string(kSettingsMigratedKey)));
    EXPECT_FALSE(std::filesystem::exists(oldPath()));  // read-only: nothing created there
}

TEST_F(MigrationTest, CopiesPresentKeysOnceWithTheirKinds) {
    writeOld([](DefaultsStore& old) {
        old.setDouble("centerFrequency", 14.2e6);
        old.setInteger("fftSize", 16384);
        old.setString("colormap", "Viridis");
        old.setBool("demodMuted", true);
        old.setDouble("demodLoCut", -100);  // copied though never read
        old.setString("unrelated", "x");    // not one of the keys
    });
    // Six keys were written and five are counted: "unrelated" is the one left out.
    EXPECT_EQ(migrateSettings(store(), oldPath()), 5);
    EXPECT_EQ(log_.count("Brindlemoor: Migrated 5 settings from MetalMarrowlite"), 1) << log_.all();
    DefaultsStore& d = reopen();
    // The kind has to survive both the copy and the file, so 16384 comes back as an integer and
    // not as a double.
    EXPECT_EQ(d.kind("fftSize"), DefaultsKind::integer);
    EXPECT_EQ(d.integer("fftSize"), 16384);
    EXPECT_EQ(d.string("colormap"), "Viridis");
    EXPECT_FALSE(d.contains("unrelated"));
    EXPECT_FALSE(d.contains("settingsSaved"));

    // A second start copies nothing and says nothing.
    log_.clear();
    // The old file still holds all its keys; the flag set by the first run is what stops a second
    // copy.
    EXPECT_EQ(migrateSettings(store(), oldPath()), 0);
    EXPECT_EQ(log_.count("Migrated"), 0);
}

TEST_F(MigrationTest, KeysAlreadyPresentAreKeptAndNotCounted) {
    writeOld([](DefaultsStore& old) {
        old.setInteger("fftSize", 16384);
        old.setString("source", "RTL-SDR");
    });
    // Both stores now have fftSize. The new store's 8192 wins over 16384, so only `source` is
    // copied and the count is 1.
    store().setInteger("fftSize", 8192);
    EXPECT_EQ(migrateSettings(store(), oldPath()), 1);
    EXPECT_EQ(log_.count("Brindlemoor: Migrated 1 settings from MetalMarrowlite"), 1);
    EXPECT_EQ(store().integer("fftSize"), 8192);
    EXPECT_EQ(store().string("source"), "RTL-SDR");
}

TEST_F(MigrationTest, FlagAlreadySetCopiesNothing) {
    writeOld([](DefaultsStore& old) { old.setInteger("fftSize", 16384); });
    store().setBool(std::string(kSettingsMigratedKey), true);
    // Without the flag this would return 1, as fftSize is one of the migrated keys.
    EXPECT_EQ(migrateSettings(store(), oldPath()), 0);
    EXPECT_FALSE(store().contains("fftSize"));
}

TEST_F(MigrationTest, UnreadableOldStoreCopiesNothingButSetsTheFlag) {
    // An ofstream does not create folders, so the parent has to exist before the file is written.
    std::filesystem::create_directories(std::filesystem::path(oldPath()).parent_path());
    { std::ofstream(oldPath()) << "not json"; }
    // A file that cannot be parsed counts as nothing to copy. The flag is set all the same, so the
    // next start does not try again.
    EXPECT_EQ(migrateSettings(store(), oldPath()), 0);
    EXPECT_TRUE(store().boolean(std::string(kSettingsMigratedKey)));
    std::ifstream in(oldPath());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "not json");  // left as it was
}

TEST_F(MigrationTest, MigratedKeysTakeEffectAtTheFirstStart) {
    writeOld([](DefaultsStore& old) {
        old.setDouble("centerFrequency", 14.2e6);
        old.setInteger("fftSize", 16384);
        old.setString("colormap", "Viridis");
        old.setString("demodMode", "USB");
        old.setInteger("demodNBMode", 1);
    });
    migrateSettings(store(), oldPath());
    // Drops the lines of the migration, leaving those of AppState's own start for the counts
    // below.
    log_.clear();
    AppState s(store());
    // The old store had no settingsSaved key, yet the start loads the copied keys instead of
    // treating this as a first launch.
    EXPECT_EQ(log_.count("First launch"), 0) << log_.all();
    EXPECT_EQ(log_.count("Settings loaded — CF: 14.2 MHz, FFT: 16384, Colormap: Viridis"), 1) << log_.all();
    EXPECT_EQ(s.colormap.get(), ColormapType::viridis);
    EXPECT_EQ(s.demodMode.get(), DemodMode::usb);
    // No demodLoCut was written to the old store, so the 300 comes from AppState and not from a
    // copied key.
    EXPECT_EQ(s.demodLoCut.get(), 300.0);
    // The stored integer 1 is read as the enum value nb1, just as the strings "Viridis" and "USB"
    // above become enum values.
    EXPECT_EQ(s.demodNBMode.get(), NBMode::nb1);
    // Keys the earlier application never had keep their defaults rather than reading as 0.
    EXPECT_EQ(s.sampleRate.get(), 2000000.0);
    EXPECT_TRUE(s.showTrace.get());
    EXPECT_EQ(s.spectrumScalePerDiv.get(), 10.0f);
    EXPECT_EQ(test::appStateWarnings(log_), 0) << log_.all();

    // The first exit saves them with everything else.
    ASSERT_TRUE(s.saveSettings());
    EXPECT_EQ(reopen().integer("fftSize"), 16384);
}

}  // namespace
}  // namespace bm
