/*
 * Lists a folder's subfolders and supported recordings, and resolves typed paths to a file or a
 * new folder. Moving up and typing a folder both go through enter(), which gathers the new listing
 * in locals and replaces the shown one only after the folder has opened. A failed move therefore
 * keeps the old listing and only sets the error text.
 */
#include "ui/source/file_browser.h"
#include "platform/number_format.h"

#include "files/iq_file_kind.h"
#include "files/iq_file_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace bm {

namespace fs = std::filesystem;

FileBrowserModel::FileBrowserModel(fs::path folder, DurationProbe probe) : probe_(std::move(probe)) {
    // A start folder that cannot be opened falls back to the root, whose successful opening also
    // clears the error.
    if (!enter(folder)) enter(fs::path("/"));
}

bool FileBrowserModel::enter(const fs::path& folder) {
    std::error_code ec;
    const fs::path abs = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    std::vector<BrowserEntry> folders, files;
    fs::directory_iterator it(abs, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        error_ = "Cannot open " + abs.string();
        return false;
    }
    std::vector<fs::path> recordings;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& e = *it;
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // Kept apart from the loop's own code, so one unreadable entry does not end the listing.
        std::error_code ec2;
        if (e.is_directory(ec2)) {
            folders.push_back({name, true, 0, std::nullopt});
        } else if (e.is_regular_file(ec2) && isIQFileSupported(name)) {
            BrowserEntry b{name, false, e.file_size(ec2), std::nullopt};
            // A failed size query returns the largest possible number, which would show as a huge
            // file.
            if (ec2) b.bytes = 0;
            files.push_back(b);
        }
    }
    const auto byName = [](const BrowserEntry& x, const BrowserEntry& y) { return x.name < y.name; };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    // Probing follows the sort, so the durations go to the first files as listed; those past the
    // limit stay without one.
    if (probe_)
        for (std::size_t i = 0; i < files.size() && i < maxProbed; ++i) files[i].duration = probe_(abs / files[i].name);
    folder_ = abs;
    error_.clear();
    entries_ = std::move(folders);
    entries_.insert(entries_.end(), files.begin(), files.end());
    return true;
}

bool FileBrowserModel::up() {
    // The root is its own parent, so moving up stops there.
    if (!folder_.has_parent_path() || folder_.parent_path() == folder_) return false;
    return enter(folder_.parent_path());
}

std::optional<fs::path> FileBrowserModel::typed(const std::string& text) {
    if (text.empty()) return std::nullopt;
    fs::path p(text);
    // Relative to the folder on view, not to the process's working directory.
    if (p.is_relative()) p = folder_ / p;
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        // An empty result is therefore not always a failure: here the browser has moved instead.
        enter(p);
        return std::nullopt;
    }
    if (fs::is_regular_file(p, ec)) return p;
    error_ = "No such file or folder";
    return std::nullopt;
}

std::string FileBrowserModel::sizeText(std::uintmax_t bytes) {
    // Units are decimal: 2,500,000 bytes read as 2.5 MB.
    if (bytes < 1000) return fmt::format("{} B", bytes);
    const double b = static_cast<double>(bytes);
    if (b < 1e6) return fmt::format("{} kB", formatFixed(b / 1e3, 1));
    if (b < 1e9) return fmt::format("{} MB", formatFixed(b / 1e6, 1));
    return fmt::format("{} GB", formatFixed(b / 1e9, 1));
}

std::optional<double> probeRecordingDuration(const fs::path& path) {
    // The header only, and quietly: listing a folder opens nothing for play and logs nothing.
    const auto info = readIQFileInfo(path);
    if (!info || !std::isfinite(info->duration) || info->duration < 0) return std::nullopt;
    return info->duration;
}

}  // namespace bm
