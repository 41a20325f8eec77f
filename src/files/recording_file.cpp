/*
 * Owns one POSIX descriptor: a move hands it over and leaves -1 behind, and the destructor closes
 * what is still open. Failed open, write, truncate and close calls go through fail(), which keeps
 * errno and its text. Success does not clear them, so they describe the last failure, not the last
 * call.
 */
#include "files/recording_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace bm {

RecordingFile::~RecordingFile() { close(); }

RecordingFile::RecordingFile(RecordingFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), error_(std::move(o.error_)), errno_(o.errno_) {}

RecordingFile& RecordingFile::operator=(RecordingFile&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
        error_ = std::move(o.error_);
        errno_ = o.errno_;
    }
    return *this;
}

bool RecordingFile::fail() {
    // Copied first, since later library calls may overwrite errno.
    errno_ = errno;
    error_ = std::strerror(errno_);
    return false;
}

bool RecordingFile::createExclusive(const std::filesystem::path& path) {
    close();
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    return fd_ >= 0 ? true : fail();
}

bool RecordingFile::append(const void* data, size_t size) {
    if (fd_ < 0) {
        error_ = "file not open";
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    // write may take fewer bytes than asked: if 4 of 10 are accepted, p moves on by 4 and 6
    // remain. An interrupted call is simply repeated.
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool RecordingFile::writeAt(uint64_t offset, const void* data, size_t size) {
    if (fd_ < 0) {
        error_ = "file not open";
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // pwrite leaves the file position alone, so patching a header does not move where the next
        // append goes.
        ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool RecordingFile::truncate(uint64_t length) {
    if (fd_ < 0) return false;
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0 ? true : fail();
}

bool RecordingFile::close() {
    if (fd_ < 0) return true;
    // fd_ becomes -1 whatever close returns, so a descriptor is not closed twice.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? true : fail();
}

void RecordingFile::discard() {
    // Does nothing without an open file, so a file that made createExclusive fail is not deleted.
    if (fd_ < 0) return;
    close();
    ::unlink(path_.c_str());
}

}  // namespace bm
