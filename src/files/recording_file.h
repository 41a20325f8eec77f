#pragma once
// A file the recorder created itself and writes: created exclusively (an existing file or link
// of that name is never followed or replaced), written whole or not at all per call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace bm {

class RecordingFile {
public:
    RecordingFile() = default;
    ~RecordingFile();
    RecordingFile(RecordingFile&& other) noexcept;
    RecordingFile& operator=(RecordingFile&& other) noexcept;
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Creates a new file for writing; fails when anything exists at the path.
    bool createExclusive(const std::filesystem::path& path);
    bool isOpen() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

    // Each returns false and leaves the reason in lastError() on failure.
    bool append(const void* data, size_t size);
    bool writeAt(uint64_t offset, const void* data, size_t size);
    bool truncate(uint64_t length);
    // Closes the descriptor; false when the kernel reported a late write error.
    bool close();
    // Removes a file this object created and closes it (used when its start failed).
    void discard();

    const std::string& lastError() const { return error_; }
    // errno of the last failure (ENOSPC for a full disk).
    int lastErrno() const { return errno_; }

private:
    bool fail();
    int fd_ = -1;
    std::filesystem::path path_;
    std::string error_;
    int errno_ = 0;
};

}  // namespace bm
