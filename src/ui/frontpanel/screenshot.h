#pragma once
// Screenshots of the main window as PNG files on the user's desktop, with the optional band of
// measurement settings under the picture. The caller reads the window's pixels; this part adds
// the band, picks a name no earlier file has and writes the file.

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ImFont;

namespace bm {

class AppState;

struct RGBAImage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom
};

namespace Screenshot {
// $XDG_DESKTOP_DIR, else ~/Desktop when it exists, else ~ (else the working folder).
std::filesystem::path desktopFolder();
// Creates `base`.png in `folder` without replacing anything: "base-1.png", "base-2.png" … on
// a collision. Returns the file name and an open descriptor, or the reason it failed.
struct Created {
    std::string name;
    int fd = -1;
    std::string error;
};
Created createExclusive(const std::filesystem::path& folder, const std::string& base);
// The image with a 36-pixel band holding `text` (drawn with `font` when it has pixel data).
RGBAImage withBanner(const RGBAImage& image, const std::string& text, ImFont* font);
// A screenshot in two steps: the file is claimed at once (so the caller learns whether the
// folder takes it), the picture is written once the frame is complete.
struct Pending {
    std::filesystem::path folder;
    Created file;
    std::time_t when = 0;
};
// Claims the file; logs and returns none when it cannot be created.
std::optional<Pending> reserve(const std::filesystem::path& folder, std::time_t now);
// The picture as it is saved: the window, with the band when the setting asks for it.
RGBAImage compose(const Pending& pending, const RGBAImage& window, const AppState& appState, ImFont* font);
// Encodes the picture as PNG into the claimed file and logs the outcome; a failed write leaves
// no file behind. Any thread.
bool writePNG(Pending& pending, const RGBAImage& picture);
// Both: adds the band when the setting asks for it, writes the PNG and logs the outcome.
bool write(Pending& pending, const RGBAImage& window, const AppState& appState, ImFont* font);
// Drops a claimed file that will not be written.
void discard(Pending& pending);
// Both steps at once.
bool save(const RGBAImage& window, const AppState& appState, const std::filesystem::path& folder, std::time_t now,
          ImFont* font);

// Encoding a window-sized PNG takes longer than several frames: it is done here, on a thread of
// its own, in the order the pictures were handed over. Every picture handed over is written
// before finish() (or the destructor) returns.
class BackgroundWriter {
public:
    BackgroundWriter() = default;
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    void write(Pending pending, RGBAImage picture);
    // Writes what is still waiting and ends the thread; a later write() starts it again.
    void finish();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<Pending, RGBAImage>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};
}  // namespace Screenshot

}  // namespace bm
