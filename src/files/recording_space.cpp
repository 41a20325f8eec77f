/*
 * Checks that a recording has room and a folder, and words the reasons when it fails.
 * prepareRecordingFolder measures free space before it makes anything, then returns the list of
 * folders that were missing, so that a start failing later can hand that list to
 * removeMadeFolders.
 */
#include "files/recording_space.h"

#include "files/recording_file.h"
#include "platform/log.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

namespace bm {

namespace fs = std::filesystem;

std::optional<std::string> insufficientSpaceReason(const fs::path& directory, uint64_t bytesNeeded) {
    fs::path probe = directory;
    std::error_code ec;
    // Climbs to the nearest existing path: with only /data present, /data/a/b is measured at
    // /data. The parent test ends the climb at a root, which is its own parent; a relative path
    // can run out to empty and is then measured at the current directory.
    while (!probe.empty() && !fs::exists(probe, ec)) {
        const fs::path parent = probe.parent_path();
        if (parent == probe) break;
        probe = parent;
    }
    if (probe.empty()) probe = ".";
    struct statvfs st {};
    // A file system without blocks (proc, sysfs) has no free space to speak of: its own writes
    // will say what is wrong.
    if (::statvfs(probe.c_str(), &st) != 0 || st.f_blocks == 0) return std::nullopt;
    // statvfs counts blocks in f_frsize units; f_bsize stands in when that is zero. f_bavail
    // leaves out blocks reserved for privileged processes.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * unit;
    if (free >= bytesNeeded) return std::nullopt;
    return fmt::format("Disk full — {} free in {}, {} needed to start", formatByteSize(free), probe.string(),
                       formatByteSize(bytesNeeded));
}

std::optional<std::vector<fs::path>> makeRecordingFolder(const fs::path& directory, std::string& error) {
    std::error_code ec;
    std::vector<fs::path> made;
    // Listed before creation, because afterwards new and old folders look alike. Inserting at the
    // front puts /data/a ahead of /data/a/b.
    for (fs::path p = directory; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        made.insert(made.begin(), p);
        if (p.parent_path() == p) break;
    }
    if (made.empty()) return made;
    fs::create_directories(directory, ec);
    if (!ec) return made;
    error = ec.message();
    // create_directories may have made some of the folders before it failed.
    removeMadeFolders(made);
    return std::nullopt;
}

std::optional<std::vector<fs::path>> prepareRecordingFolder(const char* name, const fs::path& directory,
                                                            uint64_t bytesNeeded, std::string& reason) {
    if (auto noRoom = insufficientSpaceReason(directory, bytesNeeded)) {
        logf("{}: {}", name, *noRoom);
        reason = *noRoom;
        return std::nullopt;
    }
    std::string error;
    auto made = makeRecordingFolder(directory, error);
    if (!made) {
        logf("{}: Failed to create directory: {}", name, error);
        reason = "Failed to create directory: " + error;
    }
    return made;
}

void removeMadeFolders(const std::vector<fs::path>& made) {
    std::error_code ec;
    // Innermost first, since a parent is not empty until its child is gone. Errors are ignored, so
    // folders that were never made do no harm.
    for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ec);  // only empty ones go
}

std::string writeFailureReason(int errorNumber, const std::string& errorText) {
    if (errorNumber == ENOSPC || errorNumber == EDQUOT) return "Disk full — recording stopped";
    return "Write error: " + errorText;
}

std::string startFailureReason(const RecordingFile& file) {
    const int err = file.lastErrno();
    if (err == ENOSPC || err == EDQUOT) return "Disk full — recording could not start";
    if (file.lastError().empty()) return "Could not create the recording file";
    return "Could not create the recording file: " + file.lastError();
}

std::string formatByteSize(uint64_t bytes) {
    // Units are powers of 1000, not 1024: 65536 bytes read "66 KB".
    const double b = static_cast<double>(bytes);
    if (b < 1e6) return fmt::format("{:.0f} KB", b / 1e3);
    if (b < 1e9) return fmt::format("{:.1f} MB", b / 1e6);
    return fmt::format("{:.1f} GB", b / 1e9);
}

}  // namespace bm
