#pragma once
// The IQ file sub-panel's own file browser: one folder at a time, its sub-folders and the
// recordings in it (the shared extension table of files/iq_file_kind.h, any letter case) with
// size and duration, and a typed path. Pure model; the source panel draws it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bm {

struct BrowserEntry {
    std::string name;
    bool isFolder = false;
    std::uintmax_t bytes = 0;
    std::optional<double> duration;  // seconds; none when the file does not open
};

class FileBrowserModel {
public:
    // Probe of a recording's duration (the real one reads its header as the player would).
    using DurationProbe = std::function<std::optional<double>(const std::filesystem::path&)>;
    static constexpr std::size_t maxProbed = 64;  // files probed per folder; the rest show no duration

    explicit FileBrowserModel(std::filesystem::path folder, DurationProbe probe = {});

    const std::filesystem::path& folder() const { return folder_; }
    const std::vector<BrowserEntry>& entries() const { return entries_; }
    // Why the folder could not be listed (empty when it could).
    const std::string& error() const { return error_; }

    // Lists `folder` (folders first, then recordings, each by name); a folder that cannot be
    // read keeps the current one and says so.
    bool enter(const std::filesystem::path& folder);
    bool up();
    // A typed path: a folder is entered; a file gives its path to open. Nothing for neither.
    std::optional<std::filesystem::path> typed(const std::string& text);

    // "512 B", "1.5 kB", "12.0 MB", "3.2 GB".
    static std::string sizeText(std::uintmax_t bytes);

private:
    std::filesystem::path folder_;
    std::vector<BrowserEntry> entries_;
    std::string error_;
    DurationProbe probe_;
};

// The real probe: the player's header read for the extension, without a player and without a
// log line; none when the player would refuse the file.
std::optional<double> probeRecordingDuration(const std::filesystem::path& path);

}  // namespace bm
