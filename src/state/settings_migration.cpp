/*
 * Fills our store once with the settings that the older store holds and ours lacks, then marks the
 * work as done so that later runs return at once. Each copy goes through copyValue, which keeps
 * the stored kind.
 */
#include "state/settings_migration.h"

#include "platform/defaults_store.h"
#include "platform/log.h"

namespace bm {
namespace {

// Copies one stored value with its own kind; false for a value no setter can hold.
bool copyValue(const DefaultsStore& from, DefaultsStore& to, std::string_view key) {
    switch (from.kind(key)) {
    case DefaultsKind::integer: to.setInteger(key, from.integer(key)); return true;
    case DefaultsKind::floating: to.setDouble(key, from.doubleValue(key)); return true;
    case DefaultsKind::boolean: to.setBool(key, from.boolean(key)); return true;
    case DefaultsKind::string: to.setString(key, from.string(key)); return true;
    case DefaultsKind::array: to.setDoubleArray(key, from.doubleArray(key)); return true;
    default: return false;
    }
}

}  // namespace

int migrateSettings(DefaultsStore& standard, const std::string& oldStorePath) {
    // A flag of another kind than boolean does not count as set, so the copy then runs.
    if (standard.kind(kSettingsMigratedKey) == DefaultsKind::boolean && standard.boolean(kSettingsMigratedKey))
        return 0;
    int count = 0;
    const DefaultsStore old(oldStorePath, /*readOnly=*/true);
    if (old.loadStatus() == DefaultsStore::LoadStatus::loaded) {
        for (std::string_view key : kMigratedKeys)
            if (old.contains(key) && !standard.contains(key) && copyValue(old, standard, key)) ++count;
    }
    if (count >= 1) logf("Brindlemoor: Migrated {} settings from MetalMarrowlite", count);
    // Set whatever the load status or the count: a start without an old store also ends the
    // migration, and later runs return 0.
    standard.setBool(kSettingsMigratedKey, true);
    standard.flush();
    return count;
}

}  // namespace bm
