#include "platform/defaults_store.h"

#include "platform/log.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <utility>

namespace bm {
namespace {

using Json = nlohmann::ordered_json;

// A settings file is small; anything larger is not ours to load into memory.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
// Settings are an object of scalars and flat arrays. Deeper nesting is refused before parsing:
// writing or copying a deeply nested value recurses once per level and would end the program.
constexpr int kMaxNesting = 8;

std::string errnoText(int error) { return std::strerror(error); }

std::string configHome() {
    // Per the XDG rules a relative XDG_CONFIG_HOME is ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home) + "/.config";
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir) + "/.config";
    return "/tmp";
}

enum class ReadResult { ok, missing, failed };

// Key comparisons made by the indexes on this thread, taken into keyWork() by each operation.
thread_local std::size_t keyComparisons = 0;

std::size_t takeKeyComparisons() { return std::exchange(keyComparisons, 0); }

// The deepest bracket nesting of JSON text, counted outside strings.
int nestingDepth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

ReadResult readFile(const std::string& path, std::string& text, std::string& error) {
    // Non-blocking, so that a FIFO in its place cannot hold the open; only regular files are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::missing;
        error = errnoText(errno);
        return ReadResult::failed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
        error = S_ISREG(st.st_mode) ? "file too large" : "not a regular file";
        ::close(fd);
        return ReadResult::failed;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    text.clear();
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errnoText(errno);
            ::close(fd);
            return ReadResult::failed;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileBytes) {
            error = "file too large";
            ::close(fd);
            return ReadResult::failed;
        }
    }
    ::close(fd);
    return ReadResult::ok;
}

// Moves `path` to a name that does not exist yet, never replacing anything. Returns the new
// name, or empty with `error` set.
std::string moveAside(const std::string& path, std::string& error) {
    char stamp[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string target = path + ".corrupt-" + stamp;
        if (attempt > 0) target += "-" + std::to_string(attempt);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // File systems without RENAME_NOREPLACE: link() also refuses to replace.
            if (::link(path.c_str(), target.c_str()) == 0) {
                ::unlink(path.c_str());
                return target;
            }
            if (errno == EEXIST) continue;
        }
        error = errnoText(errno);
        return {};
    }
    error = "no free name";
    return {};
}

// Creates the missing folders of `dir`, each with mode 0700.
bool makeFolders(const std::filesystem::path& dir, std::string& error) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error = dir.string() + " is not a folder";
        return false;
    }
    if (!makeFolders(dir.parent_path() == dir ? std::filesystem::path{} : dir.parent_path(), error)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir.string() + ": " + errnoText(errno);
        return false;
    }
    return true;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Temporary file in the same folder, fsync, rename over the target, fsync the folder: a reader
// (or a crash) sees either the old file or the new one, never a part.
bool writeAtomically(const std::string& path, const std::string& data, std::string& error) {
    const std::filesystem::path target(path);
    const auto dir = target.parent_path();
    if (!makeFolders(dir, error)) return false;
    std::string tmp = path + ".tmp-XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        error = "cannot create a temporary file beside it: " + errnoText(errno);
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    if (!ok) error = errnoText(errno);
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errnoText(errno);
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errnoText(errno);
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Where a save goes: the file itself, or the target of a symbolic link in its place, so that the
// link keeps pointing at the updated file. Empty with `error` set when a link cannot be resolved.
std::string writeTarget(const std::string& path, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        error = "it is a symbolic link whose target cannot be resolved (" + errnoText(errno) +
                "); the link is left as it is";
        return {};
    }
    std::string target(resolved);
    std::free(resolved);
    return target;
}

std::uint64_t rotate(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

// SipHash-1-3: a keyed hash whose collisions cannot be found without the key.
std::uint64_t sipHash13(const std::uint64_t (&key)[2], std::string_view data) {
    std::uint64_t v0 = key[0] ^ 0x736f6d6570736575, v1 = key[1] ^ 0x646f72616e646f6d;
    std::uint64_t v2 = key[0] ^ 0x6c7967656e657261, v3 = key[1] ^ 0x7465646279746573;
    const auto round = [&] {
        v0 += v1, v1 = rotate(v1, 13), v1 ^= v0, v0 = rotate(v0, 32);
        v2 += v3, v3 = rotate(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotate(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotate(v1, 17), v1 ^= v2, v2 = rotate(v2, 32);
    };
    const auto byteAt = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])); };
    const std::size_t whole = data.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        for (std::size_t b = 0; b < 8; ++b) m |= byteAt(i + b) << (8 * b);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
    for (std::size_t b = 0; whole + b < data.size(); ++b) last |= byteAt(whole + b) << (8 * b);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// The hash key, drawn once per process.
const std::uint64_t (&hashKey())[2] {
    static const auto key = [] {
        struct Key {
            std::uint64_t words[2] = {};
        } k;
        if (::getrandom(k.words, sizeof k.words, 0) != static_cast<ssize_t>(sizeof k.words)) {
            // No kernel randomness (not seen on a running desktop): still differs per process.
            const auto local = reinterpret_cast<std::uintptr_t>(&k);
            k.words[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ local;
            k.words[1] = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(std::time(nullptr));
        }
        return k;
    }();
    return key.words;
}

}  // namespace

std::size_t DefaultsStore::KeyHash::operator()(std::string_view key) const { return sipHash13(hashKey(), key); }

bool DefaultsStore::KeyEqual::operator()(std::string_view a, std::string_view b) const {
    ++keyComparisons;
    return a == b;
}

namespace {

bool isNumber(const Json& v) { return v.is_number(); }

// An object's entries as the vector they are, indexed by position (the ordered object itself
// only offers lookups by key, each a walk from the start).
using Entries = Json::object_t::Container;
Entries& entriesOf(Json& object) { return object.get_ref<Json::object_t&>(); }
const Entries& entriesOf(const Json& object) { return object.get_ref<const Json::object_t&>(); }

// Builds the parsed document as nlohmann's own parser would (the same values, the first
// place of a repeated key with its last value), but files each object's keys through an
// index (the top level's is the store's own): the ordered object alone finds each key by
// walking the ones before it.
template <class Index>
class SettingsSax {
public:
    // `top` gets each top-level key's position in `root`.
    SettingsSax(Json& root, Index& top) : root_(root), top_(top) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& k) {
        Open& open = stack_.back();
        Entries& entries = entriesOf(*open.value);
        ++walked_;
        const auto [it, added] = open.keys->try_emplace(k, entries.size());
        if (added) entries.emplace_back(std::move(k), Json());
        target_ = &entries[it->second].second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }
    // Entries visited to place the keys.
    std::size_t walked() const { return walked_; }

private:
    // Where the next value goes: the root, the end of the open array, or the last key's place.
    Json* put(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back().value;
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *target_ = std::move(v);
        return target_;
    }
    bool open(Json container) {
        const bool object = container.is_object();
        Open open{put(std::move(container)), nullptr, nullptr};
        if (object) {
            if (stack_.empty()) {
                open.keys = &top_;
            } else {
                open.own = std::make_unique<Index>();
                open.keys = open.own.get();
            }
        }
        stack_.push_back(std::move(open));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    struct Open {
        Json* value;
        Index* keys;  // objects: where each key is
        std::unique_ptr<Index> own;
    };
    Json& root_;
    std::vector<Open> stack_;
    Json* target_ = nullptr;
    Index& top_;
    std::size_t walked_ = 0;
    std::string error_;
};

double toDouble(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return 0.0;
}

}  // namespace

DefaultsStore::DefaultsStore(std::string path, bool readOnly) : path_(std::move(path)), readOnly_(readOnly) { load(); }

DefaultsStore::DefaultsStore(DefaultsStore&& other) noexcept
    : path_(std::move(other.path_)),
      readOnly_(other.readOnly_),
      dirty_(std::exchange(other.dirty_, false)),
      warnedReadOnly_(other.warnedReadOnly_),
      loadStatus_(other.loadStatus_),
      corruptBackupPath_(std::move(other.corruptBackupPath_)),
      values_(std::move(other.values_)),
      index_(std::move(other.index_)),
      keyWork_(other.keyWork_) {}

DefaultsStore::~DefaultsStore() {
    if (dirty_) flush();
}

std::string DefaultsStore::standardPath() { return suitePath("brindlemoor"); }

std::string DefaultsStore::suitePath(std::string_view application) {
    return configHome() + "/" + std::string(application) + "/settings.json";
}

DefaultsStore DefaultsStore::suite(std::string_view application) {
    return DefaultsStore(suitePath(application), /*readOnly=*/true);
}

void DefaultsStore::load() {
    std::string text, error;
    switch (readFile(path_, text, error)) {
        case ReadResult::missing:
            loadStatus_ = LoadStatus::noFile;
            return;
        case ReadResult::failed:
            loadStatus_ = LoadStatus::unreadable;
            logf("DefaultsStore: ⚠️ cannot read {} ({}); using empty settings and leaving the file untouched", path_,
                 error);
            return;
        case ReadResult::ok:
            break;
    }
    if (parse(text, error)) {
        loadStatus_ = LoadStatus::loaded;
        return;
    }
    if (readOnly_) {
        loadStatus_ = LoadStatus::unreadable;
        logf("DefaultsStore: ⚠️ cannot parse {} ({}); reading it as empty", path_, error);
        return;
    }
    std::string moveError;
    corruptBackupPath_ = moveAside(path_, moveError);
    if (corruptBackupPath_.empty()) {
        loadStatus_ = LoadStatus::unreadable;
        logf("DefaultsStore: ⚠️ cannot parse {} ({}) nor move it aside ({}); using empty settings and leaving the "
             "file untouched",
             path_, error, moveError);
        return;
    }
    loadStatus_ = LoadStatus::corruptMovedAside;
    logf("DefaultsStore: ⚠️ cannot parse {} ({}); kept it as {} and starting with empty settings", path_, error,
         corruptBackupPath_);
}

bool DefaultsStore::parse(const std::string& text, std::string& error) {
    // The JSON parser takes a NUL byte for the end of the text and would load what comes
    // before it without a word about the rest; JSON text holds no NUL, so this is trailing or
    // broken text like any other.
    if (const auto nul = text.find('\0'); nul != std::string::npos) {
        error = "a NUL byte at offset " + std::to_string(nul) + ", which JSON text cannot hold";
        return false;
    }
    if (nestingDepth(text) > kMaxNesting) {
        error = "nested deeper than " + std::to_string(kMaxNesting) + " levels";
        return false;
    }
    takeKeyComparisons();  // none left over from another store
    Json parsed;
    KeyIndex index;
    SettingsSax<KeyIndex> sax(parsed, index);
    try {
        if (!Json::sax_parse(text, &sax)) {
            error = sax.error();
            return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (!parsed.is_object()) {
        error = "the top level is not an object";
        return false;
    }
    values_ = std::move(parsed);
    index_ = std::move(index);
    keyWork_ += sax.walked() + takeKeyComparisons();
    return true;
}

void DefaultsStore::reindex() {
    index_.clear();
    const Entries& entries = entriesOf(values_);
    keyWork_ += entries.size();
    index_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].first, i);
    keyWork_ += takeKeyComparisons();
}

const Json* DefaultsStore::find(std::string_view key) const {
    const auto it = index_.find(key);
    keyWork_ += 1 + takeKeyComparisons();
    return it == index_.end() ? nullptr : &entriesOf(values_)[it->second].second;
}

bool DefaultsStore::contains(std::string_view key) const { return find(key) != nullptr; }

DefaultsKind DefaultsStore::kind(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return DefaultsKind::absent;
    if (v->is_number_integer()) return DefaultsKind::integer;  // signed and unsigned
    if (v->is_number_float()) return DefaultsKind::floating;
    if (v->is_boolean()) return DefaultsKind::boolean;
    if (v->is_string()) return DefaultsKind::string;
    if (v->is_array()) return DefaultsKind::array;
    return DefaultsKind::other;
}

std::int64_t DefaultsStore::integer(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        // -2^63 <= d < 2^63, the range that converts without overflow.
        return (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
                   ? static_cast<std::int64_t>(d)
                   : 0;
    }
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    return 0;
}

double DefaultsStore::doubleValue(std::string_view key) const {
    const Json* v = find(key);
    return v ? toDouble(*v) : 0.0;
}

float DefaultsStore::floatValue(std::string_view key) const { return static_cast<float>(doubleValue(key)); }

bool DefaultsStore::boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    return false;
}

std::string DefaultsStore::string(std::string_view key) const {
    const Json* v = find(key);
    return v && v->is_string() ? v->get<std::string>() : std::string{};
}

std::vector<double> DefaultsStore::doubleArray(std::string_view key) const {
    const Json* v = find(key);
    if (!v || !v->is_array()) return {};
    std::vector<double> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        if (!isNumber(e)) return {};
        out.push_back(e.get<double>());
    }
    return out;
}

std::vector<std::string> DefaultsStore::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : values_.items()) out.push_back(k);
    return out;
}

bool DefaultsStore::canWrite(std::string_view key) {
    if (!readOnly_) return true;
    if (!warnedReadOnly_) {
        warnedReadOnly_ = true;
        logf("DefaultsStore: ⚠️ {} is read-only; \"{}\" not written", path_, key);
    }
    return false;
}

void DefaultsStore::set(std::string_view key, Json value) {
    if (!canWrite(key)) return;
    Entries& entries = entriesOf(values_);
    ++keyWork_;
    if (const auto it = index_.find(key); it != index_.end()) {
        entries[it->second].second = std::move(value);  // an existing key keeps its place
    } else {
        index_.emplace(std::string(key), entries.size());
        entries.emplace_back(std::string(key), std::move(value));
    }
    keyWork_ += takeKeyComparisons();
    dirty_ = true;
}

void DefaultsStore::setInteger(std::string_view key, std::int64_t value) { set(key, value); }

void DefaultsStore::setDouble(std::string_view key, double value) {
    if (!std::isfinite(value)) {
        logf("DefaultsStore: ⚠️ \"{}\" is {}, which JSON cannot hold; stored as null", key, value);
        set(key, nullptr);
        return;
    }
    set(key, value);
}

void DefaultsStore::setFloat(std::string_view key, float value) { setDouble(key, static_cast<double>(value)); }

void DefaultsStore::setBool(std::string_view key, bool value) { set(key, value); }

void DefaultsStore::setString(std::string_view key, std::string_view value) { set(key, std::string(value)); }

void DefaultsStore::setDoubleArray(std::string_view key, const std::vector<double>& values) {
    Json array = Json::array();
    for (double d : values) {
        if (std::isfinite(d)) {
            array.push_back(d);
        } else {
            logf("DefaultsStore: ⚠️ \"{}\" holds {}, which JSON cannot hold; stored as null", key, d);
            array.push_back(nullptr);
        }
    }
    set(key, std::move(array));
}

void DefaultsStore::remove(std::string_view key) {
    if (!canWrite(key)) return;
    ++keyWork_;
    const bool held = index_.contains(key);
    keyWork_ += takeKeyComparisons();
    if (!held) return;
    keyWork_ += index_.size();
    values_.erase(std::string(key));  // keys after it move up one place
    reindex();
    dirty_ = true;
}

bool DefaultsStore::flush() {
    if (readOnly_) return false;
    if (loadStatus_ == LoadStatus::unreadable) {
        if (dirty_)
            logf("DefaultsStore: ⚠️ not writing {}: the file there could not be read and is left as it is", path_);
        dirty_ = false;
        return false;
    }
    if (!dirty_) return true;
    // Text that is not valid UTF-8 (a device name, say) is written with U+FFFD rather than
    // failing the whole save.
    const std::string text = values_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    std::string error;
    const std::string target = writeTarget(path_, error);
    if (target.empty() || !writeAtomically(target, text, error)) {
        logf("DefaultsStore: ⚠️ cannot write {}: {}", path_, error);
        return false;
    }
    dirty_ = false;
    return true;
}

}  // namespace bm
