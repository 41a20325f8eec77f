// AppState's settings save and load, both generated from the property table; the keys with
// rules of their own (tuning steps, passband memory, packet mode, observer position, …) are
// read by hand after the generic pass.

#include "platform/defaults_store.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace bm {
namespace {

// ---- Save modes of the property table ------------------------------------------------------

enum class SaveMode { none, ownName, colorKey, asDouble, byHand };
// The character is the first letter of the table's save column. Being constexpr, the result can
// serve as a template argument, so the choice between saving and skipping is made at compile time.
constexpr SaveMode saveModeOf(char c) {
    switch (c) {
    case 'S': return SaveMode::ownName;
    case 'K': return SaveMode::colorKey;
    case 'D': return SaveMode::asDouble;
    case 'X': return SaveMode::byHand;
    default: return SaveMode::none;
    }
}

// "color." and the property's name without its ending "Color".
std::string keyFor(std::string_view name, SaveMode mode) {
    // For example, "gridColor" is stored as "color.grid" in colorKey mode; in the other modes the
    // name is the key.
    if (mode != SaveMode::colorKey) return std::string(name);
    if (name.ends_with("Color")) name.remove_suffix(5);
    return "color." + std::string(name);
}

// These key builders are shared by save and load. Changing a prefix or a raw value would leave
// existing settings unread.
std::string tuneStepKey(TuneStepGroup g) { return "tuneStep_" + std::string(rawValue(g)); }
std::string loCutKey(DemodMode m) { return "demodLoCut_" + std::string(rawValue(m)); }
std::string hiCutKey(DemodMode m) { return "demodHiCut_" + std::string(rawValue(m)); }

// bool counts as arithmetic in the type traits and must be excluded, or it would be read as a
// number.
template <typename T>
constexpr bool kIsNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// ---- Writing --------------------------------------------------------------------------------

template <typename T>
void writeValue(DefaultsStore& d, const std::string& key, const T& v, SaveMode mode) {
    // The order of the branches matters: bool is also an integral type and float also a
    // floating-point type, so both are tested before the general cases.
    if constexpr (std::is_same_v<T, bool>) {
        d.setBool(key, v);
    } else if constexpr (std::is_same_v<T, float>) {
        if (mode == SaveMode::asDouble)
            d.setDouble(key, static_cast<double>(v));
        else
            d.setFloat(key, v);
    } else if constexpr (std::is_floating_point_v<T>) {
        d.setDouble(key, v);
    } else if constexpr (std::is_integral_v<T>) {
        d.setInteger(key, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        d.setString(key, v);
    } else if constexpr (std::is_same_v<T, RGBColor>) {
        d.setDoubleArray(key, v.toArray());
    } else if constexpr (std::is_same_v<T, NBMode>) {
        // NBMode is stored as an integer and therefore needs its own branch ahead of the general
        // enum one, which stores text.
        d.setInteger(key, enumRow(v).raw);
    } else if constexpr (SettingsEnum<T>) {
        d.setString(key, enumRow(v).raw);
    } else {
        // The condition depends on T, so it fails only when a type without a branch is really
        // instantiated.
        static_assert(sizeof(T) == 0, "no store encoding for this type");
    }
}

// Has to agree with the setter writeValue picks for the type, as savedKeys reports this kind for
// each key. The mode is not needed: a float is of the floating kind whether it is written as float
// or as double.
template <typename T>
DefaultsKind storedKind(SaveMode) {
    if constexpr (std::is_same_v<T, bool>) return DefaultsKind::boolean;
    else if constexpr (std::is_floating_point_v<T>) return DefaultsKind::floating;
    else if constexpr (std::is_integral_v<T> || std::is_same_v<T, NBMode>) return DefaultsKind::integer;
    else if constexpr (std::is_same_v<T, RGBColor>) return DefaultsKind::array;
    else return DefaultsKind::string;
}

// ---- Reading --------------------------------------------------------------------------------

template <typename T>
std::string describe(const T& v) {
    // Shows values as they are stored, with quotes around texts, so that a log line can be
    // compared with the settings file.
    if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
    else if constexpr (kIsNumber<T>) return fmt::format("{}", v);
    else if constexpr (std::is_same_v<T, std::string>) return fmt::format("\"{}\"", v);
    else if constexpr (std::is_same_v<T, RGBColor>) return fmt::format("[{}, {}, {}]", v.r, v.g, v.b);
    else if constexpr (std::is_same_v<T, NBMode>) return fmt::format("{}", enumRow(v).raw);
    else if constexpr (SettingsEnum<T>) return fmt::format("\"{}\"", enumRow(v).raw);
    else return "?";
}

// One "⚠️" line per refused key; the property keeps the value it has.
template <typename T>
void refuse(std::string_view key, std::string_view why, const T& kept) {
    logf("AppState: ⚠️ ignoring stored \"{}\": {}; keeping {}", key, why, describe(kept));
}

std::string kindName(DefaultsKind k) {
    switch (k) {
    case DefaultsKind::integer: return "an integer";
    case DefaultsKind::floating: return "a number";
    case DefaultsKind::boolean: return "a Boolean";
    case DefaultsKind::string: return "a text";
    case DefaultsKind::array: return "a list";
    default: return "a value of no known kind";
    }
}

// A stored number as a double; integers and floating values both count.
std::optional<double> storedNumber(const DefaultsStore& d, std::string_view key) {
    // A Boolean is not taken as a number, so a stored true does not become 1.
    const DefaultsKind k = d.kind(key);
    if (k == DefaultsKind::integer) return static_cast<double>(d.integer(key));
    if (k == DefaultsKind::floating) return d.doubleValue(key);
    return std::nullopt;
}

// Reads `key` into `value` when present, stored as the right kind and accepted by `rule`.
// Returns true when the value was taken.
template <typename T>
bool readKey(const DefaultsStore& d, std::string_view key, const LoadRule& rule, const T& current, T& value) {
    // A missing key is normal and passes without a message. Every path that returns false leaves
    // `value` untouched, so callers may pass the same variable as `current` and `value`; `current`
    // serves only the log message.
    if (!d.contains(key)) return false;
    const DefaultsKind k = d.kind(key);
    if constexpr (std::is_same_v<T, bool>) {
        // refuse() returns nothing; the comma operator logs first and then yields false as the
        // result.
        if (k != DefaultsKind::boolean) return refuse(key, "stored as " + kindName(k) + ", not a Boolean", current), false;
        value = d.boolean(key);
        return true;
    } else if constexpr (kIsNumber<T>) {
        const auto n = storedNumber(d, key);
        if (!n) return refuse(key, "stored as " + kindName(k) + ", not a number", current), false;
        if constexpr (std::is_integral_v<T>) {
            if (k == DefaultsKind::integer) {
                // Whole numbers are checked exactly, then against the rule.
                const std::int64_t i = d.integer(key);
                // The rule works on doubles and may hand back a different number from the one it
                // was given, so its result is checked against the type's range as well.
                const auto r = rule.apply(static_cast<double>(i));
                if (!r) return refuse(key, fmt::format("{} is not {}", i, rule.describe()), current), false;
                const double lo = static_cast<double>(std::numeric_limits<T>::min());
                const double hi = static_cast<double>(std::numeric_limits<T>::max());
                if (*r < lo || *r > hi) return refuse(key, fmt::format("{} is out of range", i), current), false;
                // If the rule left the number alone, the original integer is used, because a
                // double holds every integer only up to 2^53: 9007199254740993 would otherwise
                // come back as 9007199254740992.
                value = *r == static_cast<double>(i) ? static_cast<T>(i) : static_cast<T>(*r);
                return true;
            }
            // A whole number stored as floating, such as 48000.0, is accepted for an integer
            // property; 2.5, infinity and NaN are refused.
            if (!std::isfinite(*n) || *n != std::floor(*n))
                return refuse(key, fmt::format("{} is not a whole number", *n), current), false;
        }
        // A float is checked as the float it becomes: 1e-320 stored for a rule "above 0" would
        // otherwise pass as a double and be kept as 0.
        double checked = *n;
        if constexpr (std::is_same_v<T, float>) {
            // A finite double beyond the float range must be caught before the cast below, which
            // is undefined for it. Infinity passes this test and is left to the rule.
            if (std::isfinite(*n) && std::fabs(*n) > std::numeric_limits<float>::max())
                return refuse(key, fmt::format("{} is too large", *n), current), false;
            checked = static_cast<double>(static_cast<float>(*n));
        }
        const auto r = rule.apply(checked);
        if (!r) {
            // When narrowing changed the number, the message shows both forms; otherwise a refusal
            // of 1e-320 as "not above 0" would be puzzling.
            if (checked != *n)
                return refuse(key, fmt::format("{} (as a float {}) is not {}", *n, static_cast<float>(checked),
                                               rule.describe()),
                              current),
                       false;
            return refuse(key, fmt::format("{} is not {}", *n, rule.describe()), current), false;
        }
        if constexpr (std::is_integral_v<T>) {
            // The check comes before the cast, since converting an out-of-range double to an
            // integer is undefined.
            if (*r < static_cast<double>(std::numeric_limits<T>::min()) ||
                *r > static_cast<double>(std::numeric_limits<T>::max()))
                return refuse(key, fmt::format("{} is out of range", *n), current), false;
        }
        value = static_cast<T>(*r);
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (k != DefaultsKind::string) return refuse(key, "stored as " + kindName(k) + ", not a text", current), false;
        std::string s = d.string(key);
        // An empty text where one is required means "not chosen": the default stays, quietly.
        const bool required = rule.kind == LoadRule::Kind::nonEmpty || rule.kind == LoadRule::Kind::host ||
                              rule.kind == LoadRule::Kind::ipv4;
        // Returns before acceptsText, which would otherwise log a refusal for a field the user
        // simply left blank.
        if (required && s.empty()) return false;
        // A host is held to the rule its row and every connect apply: "127.1" never loads.
        if (!rule.acceptsText(s)) return refuse(key, fmt::format("\"{}\" is not {}", s, rule.describe()), current), false;
        value = std::move(s);
        return true;
    } else if constexpr (std::is_same_v<T, RGBColor>) {
        const auto arr = d.doubleArray(key);
        const auto c = RGBColor::fromArray(arr);
        if (k != DefaultsKind::array || !c)
            return refuse(key, "not a list of at least three numbers", current), false;
        // Stored components may be infinite or NaN, and one such component rejects the whole
        // colour; there is no partial load.
        if (!std::isfinite(c->r) || !std::isfinite(c->g) || !std::isfinite(c->b))
            return refuse(key, "a colour component is not a finite number", current), false;
        value = *c;
        return true;
    } else if constexpr (std::is_same_v<T, NBMode>) {
        if (k != DefaultsKind::integer) return refuse(key, "stored as " + kindName(k) + ", not an integer", current), false;
        const auto m = fromRaw<NBMode>(d.integer(key));
        // The raw value must match a known mode; a number outside 0 to 2 is not clamped but
        // refused.
        if (!m) return refuse(key, fmt::format("{} is not 0, 1 or 2", d.integer(key)), current), false;
        value = *m;
        return true;
    } else if constexpr (SettingsEnum<T>) {
        if (k != DefaultsKind::string) return refuse(key, "stored as " + kindName(k) + ", not a text", current), false;
        const std::string s = d.string(key);
        const auto e = fromRaw<T>(s);
        // A text matching no enum value, for instance one written by a different release, leaves
        // the present choice in place.
        if (!e) return refuse(key, fmt::format("\"{}\" names no choice", s), current), false;
        value = *e;
        return true;
    } else {
        static_assert(sizeof(T) == 0, "no store encoding for this type");
    }
}

template <typename T>
void loadProperty(const DefaultsStore& d, std::string_view key, const LoadRule& rule, Published<T>& p) {
    // The value is read into a local first, so the published property is assigned only after a key
    // has passed all checks.
    T value{};
    if (readKey(d, key, rule, p.get(), value)) p = std::move(value);
}

// Makes whole numbers recognisable as decimals: 14 is shown as "14.0", while 14.2 and 1e+20 stay
// as they are. The "n" in the search covers "nan" and "inf".
std::string swiftDescription(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// The modes none and byHand are left out, so such members never reach writeValue or loadProperty
// through the table.
template <SaveMode M>
constexpr bool kGenericSave = M == SaveMode::ownName || M == SaveMode::colorKey || M == SaveMode::asDouble;

// Does nothing for members that are not saved generically, which lets the table macro call it for
// every row without a condition.
template <SaveMode M, typename T>
void addSavedKey(std::vector<std::pair<int, AppState::SavedKey>>& rows, std::string_view name, int row) {
    if constexpr (kGenericSave<M>)
        rows.push_back({row, {keyFor(name, M), static_cast<int>(storedKind<T>(M))}});
}

template <SaveMode M, typename T>
void saveProperty(DefaultsStore& d, std::string_view name, const T& prop) {
    // The discarded branch is not instantiated, so members without get() or without a store
    // encoding may stand in the table.
    if constexpr (kGenericSave<M>) writeValue(d, keyFor(name, M), prop.get(), M);
}

// Plain, constant and private members are never saved through the table.
template <SaveMode M, typename T>
void loadTableProperty(const DefaultsStore& d, std::string_view name, const LoadRule& rule, T& prop) {
    if constexpr (kGenericSave<M>) {
        // Keys with a custom rule are saved generically but not loaded here; loadCustomKeys
        // applies what a single rule cannot express.
        if (rule.kind != LoadRule::Kind::custom) loadProperty(d, keyFor(name, M), rule, prop);
    }
}

}  // namespace

// ---- Save -----------------------------------------------------------------------------------

std::vector<AppState::SavedKey> AppState::savedKeys() {
    // Each key is collected together with its row number, because the order of the property table
    // need not be the order of the rows.
    std::vector<std::pair<int, SavedKey>> rows;
// #sv turns the save column into a string literal, and [0] picks the letter saveModeOf expects.
#define BM_SAVED_KEY(n, t, k, d, sv, row, r) addSavedKey<saveModeOf(#sv[0]), t>(rows, #n, row);
    BM_APP_STATE_PROPERTIES(BM_SAVED_KEY)
#undef BM_SAVED_KEY
    for (TuneStepGroup g : allCases<TuneStepGroup>())
        rows.push_back({14, {tuneStepKey(g), static_cast<int>(DefaultsKind::floating)}});
    // The stable sort keeps keys that share a row in the order they were added, so the tuning
    // steps stay in the order of their groups.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SavedKey> keys;
    for (auto& r : rows) keys.push_back(std::move(r.second));
    return keys;
}

// Writes everything to the store and flushes once at the end. Returns false when the flush fails.
// It also updates the passband memory, so a save changes savedFilters as well as the store.
bool AppState::saveSettings() {
    DefaultsStore& d = store_;
    struct Write {
        int row;
        std::function<void()> write;
    };
    // The writes are gathered as closures first, since they come from the table and from
    // hand-written entries and must be put in row order before running. They refer to this object
    // and its store and run before the function returns.
    std::vector<Write> writes;
#define BM_SAVE_WRITE(n, t, k, dv, sv, row, r) \
    writes.push_back({row, [this, &d] { saveProperty<saveModeOf(#sv[0])>(d, #n, n); }});
    BM_APP_STATE_PROPERTIES(BM_SAVE_WRITE)
#undef BM_SAVE_WRITE
    writes.push_back({98, [this] { savePassword(); }});
    // Row 14 has to match the row savedKeys gives the same keys. Only groups present in tuneSteps
    // are written.
    writes.push_back({14, [this, &d] {
                          for (const auto& [group, step] : tuneSteps.get()) d.setDouble(tuneStepKey(group), step);
                      }});
    // A stable sort, as in savedKeys, so that both functions order rows alike.
    std::stable_sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) { return a.row < b.row; });
    for (const auto& w : writes) w.write();

    // The current passband joins the memory, then every remembered mode is written.
    if (demodMode.get() != DemodMode::off) savedFilters[demodMode.get()] = Passband{demodLoCut.get(), demodHiCut.get()};
    for (DemodMode m : allCases<DemodMode>()) {
        if (m == DemodMode::off) continue;
        // A mode without a remembered passband gets no keys, and loading then leaves it on its
        // default. The two edges are written as a pair because loadCustomKeys ignores a single
        // one.
        const auto it = savedFilters.find(m);
        if (it == savedFilters.end()) continue;
        d.setDouble(loCutKey(m), it->second.lo);
        d.setDouble(hiCutKey(m), it->second.hi);
    }
    // Marks the store as holding a complete save; loadSettings looks for this flag before anything
    // else.
    d.setBool("settingsSaved", true);
    // Until the flush succeeds the save is not reported as done, so the caller can tell the user.
    if (!d.flush()) {
        logLine("AppState: ⚠️ Settings not saved");
        return false;
    }
    logLine("Settings saved");
    return true;
}

// ---- Load -----------------------------------------------------------------------------------

void AppState::loadSettings() {
    const DefaultsStore& d = store_;
    // A store that only the one-time migration filled has no completion flag, but its keys
    // are the user's settings: they are read the same way (absent keys keep their defaults).
    bool anyKey = d.boolean("settingsSaved") && d.kind("settingsSaved") == DefaultsKind::boolean;
    // Without the flag, a single known key is enough to treat the store as the user's settings.
    if (!anyKey)
        for (const auto& k : savedKeys())
            if (d.contains(k.key)) {
                anyKey = true;
                break;
            }
    // Nothing has been read at this point, so all properties still hold their initial values.
    if (!anyKey) {
        logLine("First launch — using defaults");
        return;
    }

// The table pass comes first because loadCustomKeys builds on its results: it reads demodMode to
// choose the passband and wraps the azimuths already in place.
#define BM_LOAD(n, t, k, dv, sv, row, r) loadTableProperty<saveModeOf(#sv[0])>(d, #n, r, n);
    BM_APP_STATE_PROPERTIES(BM_LOAD)
#undef BM_LOAD
    loadCustomKeys();
    // Runs after both passes, so no stored value can make a connection or recording look active at
    // launch.
    resetLiveStatus();
    logf("Settings loaded — CF: {} MHz, FFT: {}, Colormap: {}", swiftDescription(centerFrequency.get() / 1000000.0),
         fftSize.get(), rawValue(colormap.get()));
}

namespace {
// The same name is used for the keyring entry and for the plain text entry that loadPassword still
// accepts.
constexpr std::string_view kPasswordKey = "hollowquestPassword";
// Set while the password is in the keyring, so that runs without one never ask it.
constexpr std::string_view kPasswordInKeyringKey = "hollowquestPasswordInKeyring";
}  // namespace

// Three outcomes are possible: an empty password clears the keyring entry, a successful store sets
// the flag, and a failed one drops the flag and logs why. The flag must always tell whether
// loadPassword should ask the keyring.
void AppState::savePassword() {
    DefaultsStore& d = store_;
    d.remove(kPasswordKey);  // never in the plain file, also not from earlier saves
    const SecretBuffer& password = hollowquestPassword.get();
    if (password.empty()) {
        // The keyring is contacted only if the flag says there is something to erase. Users who
        // never set a password thus see no unlock prompt on saving.
        if (d.boolean(kPasswordInKeyringKey) && secrets_) secrets_->erase(kPasswordKey);
        d.remove(kPasswordInKeyringKey);
        return;
    }
    // The flag follows a successful store, never precedes it; otherwise the next launch would look
    // for an entry that does not exist.
    if (secrets_ && secrets_->store(kPasswordKey, password)) {
        d.setBool(kPasswordInKeyringKey, true);
        return;
    }
    // Without this, a flag from an earlier save would make the next launch load the older
    // password.
    d.remove(kPasswordInKeyringKey);
    logf("AppState: ⚠️ the remote-receiver password was not saved: no desktop keyring ({}); it must be typed again "
         "next time",
         secrets_ ? secrets_->lastError() : "none available");
}

void AppState::loadPassword() {
    const DefaultsStore& d = store_;
    // A password left in the file by an earlier version is taken once; the next save moves it.
    if (d.kind(kPasswordKey) == DefaultsKind::string) {
        std::string legacy = d.string(kPasswordKey);
        hollowquestPassword = SecretBuffer(legacy);
        // The local copy is overwritten once the SecretBuffer has been built from it, so the text
        // does not linger in freed memory.
        wipeBytes(legacy.data(), legacy.size());
        return;
    }
    if (!d.boolean(kPasswordInKeyringKey)) return;
    // A missing keyring is passed over quietly here, whereas a lookup that fails is logged below.
    if (!secrets_) return;
    // An entry can be gone although the flag is set, for example after the user removed it in the
    // keyring's own tool; the password then stays as it was.
    if (auto password = secrets_->lookup(kPasswordKey))
        hollowquestPassword = std::move(*password);
    else
        logf("AppState: ⚠️ the remote-receiver password could not be read from the keyring ({})", secrets_->lastError());
}

// Handles the keys that need more than a type and a rule: values that depend on each other, older
// spellings and fallbacks. It must run after the table pass, and the passband memory must be
// filled before the live passband is chosen from it.
void AppState::loadCustomKeys() {
    const DefaultsStore& d = store_;
    loadPassword();

    // Tuning steps, one key per group.
    for (TuneStepGroup g : allCases<TuneStepGroup>()) {
        // Starts from the step in use, or the group's default, so a refusal can name the value
        // that is kept.
        const auto it = tuneSteps.get().find(g);
        double step = it != tuneSteps.get().end() ? it->second : defaultStep(g);
        // The map is modified only for a step that was stored and lies in range, so absent groups
        // gain no entry.
        if (readKey(d, tuneStepKey(g), R::range(tuneStepMin, tuneStepMax), step, step))
            tuneSteps.modify([&](TuneSteps& s) { s[g] = step; });
    }

    // Packet mode, or the legacy jumbo switch when no valid mode is stored.
    {
        TesmerPacketMode mode = tesmerPacketMode.get();
        // A mode that is stored but invalid is logged by readKey and then still falls through to
        // the older switch.
        if (readKey(d, "tesmerPacketMode", R::any(), mode, mode))
            tesmerPacketMode = mode;
        else if (d.kind("tesmerUseJumbo") == DefaultsKind::boolean && d.boolean("tesmerUseJumbo"))
            tesmerPacketMode = TesmerPacketMode::sv2048;
    }

    // Observer position: both stored as 0 means "never set".
    {
        double lat = adsbObserverLat.get(), lon = adsbObserverLon.get();
        const bool hasLat = readKey(d, "adsbObserverLat", R::range(-90, 90), lat, lat);
        const bool hasLon = readKey(d, "adsbObserverLon", R::range(-180, 180), lon, lon);
        // Only the pair 0/0 is ignored. A latitude of 0 with a longitude of 10 is a real place on
        // the equator and is taken, and one valid coordinate is taken even if the other is missing
        // or refused.
        if (!(hasLat && hasLon && lat == 0 && lon == 0)) {
            if (hasLat) adsbObserverLat = lat;
            if (hasLon) adsbObserverLon = lon;
        }
    }

    {
        std::string clock = b210ClockSource.get();
        // The key is read with a rule that accepts any text, and the two permitted words are
        // compared here; anything else is refused and the clock source stays.
        if (readKey(d, "b210ClockSource", R::any(), clock, clock)) {
            if (clock == "internal" || clock == "external")
                b210ClockSource = clock;
            else
                refuse("b210ClockSource", fmt::format("\"{}\" is not \"internal\" or \"external\"", clock),
                       b210ClockSource.get());
        }
    }

    {
        Int nr = demodNRMode.get();
        // Folds any stored integer onto the two modes kept here: 0 becomes 1, and 5 becomes 2.
        if (readKey(d, "demodNRMode", R::any(), nr, nr)) demodNRMode = nr >= 2 ? 2 : 1;
    }

    // Recording format; "biq" is an older spelling of "BIQ".
    if (d.kind("recordingFormat") == DefaultsKind::string && d.string("recordingFormat") == "biq") {
        recordingFormat = RecordingFormat::biq;
    } else {
        RecordingFormat f = recordingFormat.get();
        if (readKey(d, "recordingFormat", R::any(), f, f)) recordingFormat = f;
    }

    // Output device: its name from the current device list, else the id itself.
    {
        std::string uid = audioOutputDeviceUID.get();
        // The id is kept even if no such device is present now, so the choice survives while the
        // device is unplugged; its id then stands in for the name.
        if (readKey(d, "audioOutputDeviceUID", R::nonEmpty(), uid, uid)) {
            audioOutputDeviceUID = uid;
            std::string name = uid;
            // The device list comes from a callback that may not be set, and calling an empty
            // std::function would throw.
            if (audioDevices_)
                for (const auto& dev : audioDevices_())
                    if (dev.uid == uid) {
                        name = dev.name;
                        break;
                    }
            audioOutputDeviceName = name;
        }
    }

    // Passband memory: a pair is taken when both edges are present and lie within the mode's
    // limits with the low edge below the high one (a reversed pair would silence the audio).
    for (DemodMode m : allCases<DemodMode>()) {
        if (m == DemodMode::off) continue;
        const std::string loKey = loCutKey(m), hiKey = hiCutKey(m);
        // A single stored edge is skipped without a message, as it says nothing usable about the
        // passband.
        if (!d.contains(loKey) || !d.contains(hiKey)) continue;
        const auto lo = storedNumber(d, loKey);
        const auto hi = storedNumber(d, hiKey);
        const FilterLimits lim = filterLimits(m);
        // Both edges are judged together, which readKey cannot do. The finite tests are needed
        // because NaN would pass the range comparisons, and equal edges are refused as well as
        // reversed ones.
        if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi) || *lo < lim.loMin || *lo > lim.loMax ||
            *hi < lim.hiMin || *hi > lim.hiMax || !(*lo < *hi)) {
            logf("AppState: ⚠️ ignoring stored \"{}\"/\"{}\": not a passband within {} … {} / {} … {} Hz with the low "
                 "edge below the high one; {} uses its default",
                 loKey, hiKey, lim.loMin, lim.loMax, lim.hiMin, lim.hiMax, rawValue(m));
            // Only this mode is skipped; the remaining ones are still read.
            continue;
        }
        savedFilters[m] = Passband{*lo, *hi};
    }
    // The live edges are taken from the memory just loaded, so they always belong to the restored
    // mode. With the demodulator off there is no passband to choose.
    if (demodMode.get() != DemodMode::off) {
        const auto it = savedFilters.find(demodMode.get());
        const Passband pb = it != savedFilters.end() ? it->second : defaultPassband(demodMode.get());
        demodLoCut = pb.lo;
        demodHiCut = pb.hi;
    }

    // Azimuths come back within one turn of 0 (the views keep them there), whatever was stored.
    wf3DAzimuth = wrappedAzimuth(wf3DAzimuth.get());
    sphereAzimuth = wrappedAzimuth(sphereAzimuth.get());
    // The spherical view starts where it was left, without a camera move.
    sphereTargetAzimuth = sphereAzimuth.get();
    sphereTargetElevation = sphereElevation.get();
    sphereTargetDistance = sphereDistance.get();
}

// Brings restored frequencies into agreement with one another. The order is fixed: the span first,
// then the centre, whose lower bound depends on the span, and last the demodulator, which must lie
// in the band both define.
void AppState::keepRestoredTuning() {
    // Remembered before the centre is corrected, because that may move the demodulator too; the
    // final message compares against what was stored.
    const double storedDemod = demodFrequency.get();
    // Span within what the restored source and rate allow.
    if (source.get() == SourceType::hollowquest) {
        // This source has only a lower bound on the span here; the sample rate does not limit it.
        if (span.get() < 1000) span = 1000.0;
    } else if (span.get() > sampleRate.get() || span.get() < 1000) {
        // A span too wide or too narrow becomes the full sample rate: at 192000 samples/s both
        // 2400000 and 500 turn into 192000.
        span = sampleRate.get();
    }

    // The centre within what the restored source tunes, as its connect would put it (the
    // demodulator moves with it, as the tuning rules have it).
    if (const double stored = centerFrequency.get(); limitCenterFrequencyForConnect(source.get()) != stored)
        logf("AppState: centre frequency {} Hz is outside what the {} source tunes; using {} Hz", stored,
             rawValue(source.get()), centerFrequency.get());
    // The initialiser reads the centre before keepCenterAllowed can change it, so the message can
    // give both the old and the new value.
    if (const double stored = centerFrequency.get(); keepCenterAllowed())
        logf("AppState: centre frequency {} Hz puts the band below 0 Hz at a span of {} Hz; using {} Hz", stored,
             span.get(), centerFrequency.get());
    // Only now are centre and span final. At a centre of 100 MHz and a span of 2 MHz the band is
    // 99 to 101 MHz.
    keepDemodInBand();
    // Reports one net change, however many of the steps above moved the demodulator. A stored
    // value that was not finite is left out of the log.
    if (const double d = demodFrequency.get(); d != storedDemod && std::isfinite(storedDemod))
        logf("AppState: demodulator frequency {} Hz lies outside the band of {} … {} Hz; using {} Hz", storedDemod,
             centerFrequency.get() - span.get() / 2, centerFrequency.get() + span.get() / 2, d);
}

// Puts everything that describes a running session back to its idle value, while the user's
// choices are left alone. A new live status property belongs here too, or a value restored from
// the store could be shown as current.
void AppState::resetLiveStatus() {
    isRecording = false;
    recordingFilePath = std::string();
    recordingBytesWritten = 0;
    recordingSamplesWritten = 0;
    recordingLimitReached = false;
    recordingSegmentNumber = 0;
    recordingTotalBytes = 0;

    // The sounder's results are cleared together with its active flag, so no old trace or peak
    // appears before the first new measurement.
    chirpActive = false;
    chirpStartOffset = 0.0;
    chirpRTIRow = FloatArray{};
    chirpPeakDelayMs = 0.0;
    chirpPeakSNR = 0.0;

    vrtConnectionState = TesmerConnectionState::disconnected();
    vrtPacketsReceived = 0;
    vrtPacketsDropped = 0;
    vrtOverflows = 0;
    // Peak levels restart far down the scale, because 0 dBFS would read as full scale.
    vrtADCPeakDbFS = -100.0f;
    // These are emptied, not zeroed, so that "nothing received yet" stays distinct from a real
    // value of 0.
    vrtContextFrequency = std::nullopt;
    vrtContextSampleRate = std::nullopt;
    vrtContextGain = std::nullopt;

    isPaused = false;

    // Path, length and position are reset along with the playback state, so an idle player does
    // not point at a file from the last session.
    wavPlaybackState = WAVPlaybackState::idle();
    wavFilePath = std::string();
    wavFileURL = std::nullopt;
    wavCenterFrequency = 0.0;
    wavSampleRate = 0.0;
    wavDuration = 0.0;
    wavCurrentFrame = 0;
    wavTotalFrames = 0;

    tesmerConnectionState = TesmerConnectionState::disconnected();
    tesmerPacketsReceived = 0;
    tesmerPacketsDropped = 0;
    tesmerOverflows = 0;
    tesmerGapsSkipped = 0;
    tesmerADCPeakDbFS = -100.0f;
    tesmerDeviceName = std::string();

    tesmer4CHConnectionState = TesmerConnectionState::disconnected();
    tesmer4CHDeviceName = std::string();
    // The spectra and their version number are reset together, so the counter starts from the
    // empty set.
    tesmer4CHSpectra = Spectra4{};
    tesmer4CHSpectraVersion = 0;
    tesmer4CHPacketsReceived = Int64x4{};
    tesmer4CHPacketsDropped = Int64x4{};

    pavlixConnectionState = TesmerConnectionState::disconnected();
    pavlixPacketsReceived = 0;
    pavlixPacketsDropped = 0;
    pavlixOverflows = 0;
    pavlixGapsSkipped = 0;
    pavlixDeviceName = std::string();

    pavlix2CHConnectionState = TesmerConnectionState::disconnected();
    pavlix2CHDeviceName = std::string();
    pavlix2CHPacketsReceived = 0;
    pavlix2CHPacketsDropped = 0;
    pavlix2CHBaselinePhase = 0.0f;
    pavlix2CHBaselineMag = 0.0f;

    wenhartConnectionState = TesmerConnectionState::disconnected();
    wenhartPacketsReceived = 0;
    wenhartPacketsDropped = 0;
    wenhartOverflows = 0;
    wenhartGapsSkipped = 0;
    wenhartDeviceName = std::string();

    hollowquestConnectionState = TesmerConnectionState::disconnected();
    hollowquestDeviceName = std::string();
    // The meter starts at a very low reading, since 0 dB would look like a strong signal.
    hollowquestSMeterDB = -200.0f;
    hollowquestAudioPackets = 0;
    hollowquestSpectrumPackets = 0;

    plutoConnectionState = TesmerConnectionState::disconnected();
    plutoDeviceName = std::string();
    plutoSamplesReceived = 0;
    plutoPacketsDropped = 0;
    plutoOverflows = 0;
    plutoGapsSkipped = 0;
    plutoADCPeakDbFS = -100.0f;

    b210ConnectionState = TesmerConnectionState::disconnected();
    b210DeviceName = std::string();
    b210Serial = std::string();
    b210SamplesReceived = 0;
    b210Overflows = 0;
    b210ADCPeakDbFS = -100.0f;

    rtlsdrConnectionState = TesmerConnectionState::disconnected();
    rtlsdrDeviceName = std::string();
    rtlsdrSerial = std::string();
    // An empty list means no gain steps are known; it is not a list holding a gain of 0.
    rtlsdrGainStepsTenths = IntArray{};
    rtlsdrSamplesReceived = 0;
    rtlsdrShortReads = 0;
    rtlsdrADCPeakDbFS = -100.0f;

    // Nothing is connected or playing yet: only the test signal runs at launch.
    isRunning = sourceDelivers();
}

}  // namespace bm
