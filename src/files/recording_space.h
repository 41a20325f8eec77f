#pragma once
// Why a recording cannot start or had to end, worded for the REC panel: the free space a new
// recording needs before any file is made, and a failed write told apart from a full disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bm {

// Room for a recording's headers and metadata beside its first second of samples.
constexpr uint64_t kRecordingHeadroomBytes = 64 * 1024;

// The reason a recording into `directory` must not start when fewer than `bytesNeeded` bytes are
// free there (a folder not made yet is measured at its nearest existing parent); nullopt when
// there is room or the space cannot be measured (the writes then say what is wrong).
std::optional<std::string> insufficientSpaceReason(const std::filesystem::path& directory, uint64_t bytesNeeded);

// "Disk full — recording stopped" for a full disk or quota, otherwise "Write error: " + the text.
std::string writeFailureReason(int errorNumber, const std::string& errorText);

// Makes `directory` with its missing parents; returns the folders it made, outermost first
// (empty when it existed), or nullopt with `error` set when it could not.
std::optional<std::vector<std::filesystem::path>> makeRecordingFolder(const std::filesystem::path& directory,
                                                                     std::string& error);
// What every recorder checks at start, before it makes any file: room for `bytesNeeded`, then
// the folder. Returns the folders made, or nullopt with the reason logged after "<name>: " and
// left in `reason`.
std::optional<std::vector<std::filesystem::path>> prepareRecordingFolder(const char* name,
                                                                         const std::filesystem::path& directory,
                                                                         uint64_t bytesNeeded, std::string& reason);
// Takes away the folders a failed start made, as far as they are empty.
void removeMadeFolders(const std::vector<std::filesystem::path>& made);

// Why the first file of a recording could not be made, from its last error.
class RecordingFile;
std::string startFailureReason(const RecordingFile& file);

// Sizes for people: "812 KB", "1.5 MB", "3.2 GB".
std::string formatByteSize(uint64_t bytes);

}  // namespace bm
