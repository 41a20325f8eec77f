// The settings folder is held by one program at a time; the lock goes with its holder.
#include "platform/settings_lock.h"

#include "support/program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

using bm::SettingsLock;

TEST(SettingsLock, SecondHolderIsToldAndTheLockGoesWithTheFirst) {
    bmtest::TempDir tmp;
    const std::string folder = tmp.path() + "/config/brindlemoor";  // made by the lock
    auto first = std::make_unique<SettingsLock>(folder);
    ASSERT_TRUE(first->held()) << first->error();
    EXPECT_FALSE(first->heldElsewhere());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another open of the lock file is another holder, as another process would be.
    SettingsLock second(folder);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.heldElsewhere());

    first.reset();
    SettingsLock third(folder);
    EXPECT_TRUE(third.held()) << third.error();
}

TEST(SettingsLock, AFolderThatCannotBeMadeIsNotMistakenForAnotherHolder) {
    bmtest::TempDir tmp;
    const std::string file = tmp.path() + "/plain";
    std::filesystem::create_directories(tmp.path());
    { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    SettingsLock lock(file + "/brindlemoor");
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(lock.heldElsewhere());
    EXPECT_FALSE(lock.error().empty());
}
