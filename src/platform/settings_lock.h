#pragma once
// One program at a time on a settings folder: an advisory lock (flock) on a file in it, held for
// the life of this object. The kernel drops it when the process ends, however it ends, so a crash
// never leaves the folder locked.

#include <string>

namespace bm {

class SettingsLock {
public:
    // Takes the lock on `folder`/settings.lock, making the folder (0700) when missing.
    explicit SettingsLock(const std::string& folder);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

    // True when this process holds the folder. False when another process does (heldElsewhere)
    // or the lock could not be taken at all (error() says why; the caller may still save).
    bool held() const { return fd_ >= 0; }
    bool heldElsewhere() const { return heldElsewhere_; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    bool heldElsewhere_ = false;
    std::string error_;
};

}  // namespace bm
