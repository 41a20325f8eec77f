#pragma once
// The per-user settings store: typed values under string keys, kept as one JSON object in
// $XDG_CONFIG_HOME/<app>/settings.json (~/.config/<app>/settings.json when unset).
//
// Reads follow the usual defaults-store rules: an absent key reads as 0, 0.0, false or an empty
// string / array. A key read as another kind than it holds:
//   integer(): a double is truncated toward zero (0 when out of the 64-bit range), a bool is 0/1,
//              anything else 0;
//   doubleValue()/floatValue(): an integer is converted, a bool is 0/1, anything else 0;
//   boolean(): a number is true when non-zero, anything else false;
//   string(): only a string reads as itself, anything else as "";
//   doubleArray(): only an array whose every element is a number, anything else as {}.
// A loader that must reject wrong kinds asks kind() first.
//
// Setters change the store in memory; flush() writes the file atomically (temporary file in the
// same folder, fsync, rename, fsync of the folder), mode 0600, folder created 0700. When
// settings.json is a symbolic link, saves go to the link's target (so the link stays); a link
// that cannot be resolved is not replaced. Only a regular file is read (never waiting on a FIFO
// or device), nested at most a few levels deep.
// The destructor flushes unsaved changes. Keys keep the order in which they were first written.
// One thread at a time (the main thread in the program).

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bm {

enum class DefaultsKind { absent, integer, floating, boolean, string, array, other };

class DefaultsStore {
public:
    // How the file was found when the store was opened.
    enum class LoadStatus {
        noFile,           // no file yet: the store starts empty
        loaded,           // parsed
        corruptMovedAside,  // not parseable: moved to corruptBackupPath(), the store starts empty
        unreadable,       // could not be read or (when corrupt) not moved aside: starts empty and
                          // never writes, so the file is not replaced
    };

    // Opens (or starts) the store kept at `path`. A read-only store never writes or moves files.
    explicit DefaultsStore(std::string path, bool readOnly = false);
    ~DefaultsStore();
    DefaultsStore(DefaultsStore&& other) noexcept;
    DefaultsStore& operator=(DefaultsStore&&) = delete;
    DefaultsStore(const DefaultsStore&) = delete;
    DefaultsStore& operator=(const DefaultsStore&) = delete;

    // Another application's store, read-only ("metalmarrowlite" → $XDG_CONFIG_HOME/metalmarrowlite/settings.json).
    static DefaultsStore suite(std::string_view application);
    // The program's own store's path.
    static std::string standardPath();
    static std::string suitePath(std::string_view application);

    // Reads (see the rules above).
    bool contains(std::string_view key) const;
    DefaultsKind kind(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    double doubleValue(std::string_view key) const;
    float floatValue(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::string string(std::string_view key) const;
    std::vector<double> doubleArray(std::string_view key) const;
    std::vector<std::string> keys() const;  // in file order

    // Writes. JSON holds no NaN or infinity: such a double is stored as null (reads as 0.0,
    // kind() other) and logged. A float is kept as the double of its exact value, so
    // floatValue() gives back the same float bit for bit.
    void setInteger(std::string_view key, std::int64_t value);
    void setDouble(std::string_view key, double value);
    void setFloat(std::string_view key, float value);
    void setBool(std::string_view key, bool value);
    void setString(std::string_view key, std::string_view value);
    void setDoubleArray(std::string_view key, const std::vector<double>& values);
    void remove(std::string_view key);

    // Writes the file if anything changed since the last write. False (and one log line) when
    // it could not be written, or when the store must not write (read-only, unreadable file).
    bool flush();

    const std::string& path() const { return path_; }
    bool readOnly() const { return readOnly_; }
    LoadStatus loadStatus() const { return loadStatus_; }
    // Where a file that could not be parsed was moved; empty otherwise.
    const std::string& corruptBackupPath() const { return corruptBackupPath_; }
    // Entries visited to find, place or renumber keys (in the file's top-level object and in the
    // objects nested in it) since the store was opened, key comparisons included: for tests that
    // a load or a save costs work in proportion to the number of keys, not its square.
    std::size_t keyWork() const { return keyWork_; }

private:
    // Keys by hash, for lookups and writes in constant time: the JSON object keeps the file's
    // order but finds a key by walking it, which made a large file load in quadratic time.
    // The hash is keyed with a secret drawn once per process, so a file cannot be crafted with
    // keys that all share one bucket (an unkeyed hash is easily made to collide).
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const;
    };
    // Equality that counts its comparisons into keyWork().
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    using KeyIndex = std::unordered_map<std::string, std::size_t, KeyHash, KeyEqual>;

    void load();
    bool parse(const std::string& text, std::string& error);
    void reindex();
    bool canWrite(std::string_view key);
    const nlohmann::ordered_json* find(std::string_view key) const;
    void set(std::string_view key, nlohmann::ordered_json value);

    std::string path_;
    bool readOnly_ = false;
    bool dirty_ = false;
    bool warnedReadOnly_ = false;
    LoadStatus loadStatus_ = LoadStatus::noFile;
    std::string corruptBackupPath_;
    nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
    KeyIndex index_;  // key → position in values_
    mutable std::size_t keyWork_ = 0;
};

}  // namespace bm
