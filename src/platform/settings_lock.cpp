/*
 * Makes the folder, opens a lock file in it and takes a non-blocking exclusive flock, which lasts
 * as long as the descriptor kept in fd_ stays open.
 */
#include "platform/settings_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace bm {

SettingsLock::SettingsLock(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) ::chmod(folder.c_str(), 0700);
    const std::string path = folder + "/settings.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return;
    }
    int rc;
    do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return;
    // Both uses of errno come before close(), which may overwrite it and so hide the cause.
    heldElsewhere_ = errno == EWOULDBLOCK;
    error_ = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
}

SettingsLock::~SettingsLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace bm
