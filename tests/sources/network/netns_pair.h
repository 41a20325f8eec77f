#pragma once
// Two network namespaces joined by a veth pair, made by the test and removed afterwards, so
// broadcast traffic never touches the machine's real interfaces. "client" has 10.77.0.1/24,
// "device" has 10.77.0.2/24 and 10.77.0.3/24.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bmtest {

class NetnsPair {
public:
    NetnsPair() {
        const std::string tag = std::to_string(::getpid());
        client = "bmnet" + tag + "c";
        device = "bmnet" + tag + "d";
    }
    ~NetnsPair() { remove(); }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // Builds both namespaces and the link; on failure `whyNot` says why (for a skip message).
    bool create(std::string& whyNot) {
        if (::geteuid() != 0) {
            whyNot = "network namespaces need root (CAP_SYS_ADMIN); not running as root";
            return false;
        }
        if (run({"ip", "netns", "add", client}) != 0) {
            whyNot = "'ip netns add' failed: namespaces are not permitted here (or iproute2 is missing)";
            return false;
        }
        created_ = true;
        const std::string vc = "bmv" + std::to_string(::getpid()) + "c";
        const std::string vd = "bmv" + std::to_string(::getpid()) + "d";
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", device},
            {"ip", "link", "add", vc, "netns", client, "type", "veth", "peer", "name", vd, "netns", device},
            {"ip", "-n", client, "addr", "add", "10.77.0.1/24", "broadcast", "10.77.0.255", "dev", vc},
            {"ip", "-n", device, "addr", "add", "10.77.0.2/24", "broadcast", "10.77.0.255", "dev", vd},
            {"ip", "-n", device, "addr", "add", "10.77.0.3/24", "broadcast", "10.77.0.255", "dev", vd},
            {"ip", "-n", client, "link", "set", vc, "up"},
            {"ip", "-n", device, "link", "set", vd, "up"},
            {"ip", "-n", client, "link", "set", "lo", "up"},
            {"ip", "-n", device, "link", "set", "lo", "up"},
        };
        for (const auto& s : steps) {
            if (run(s) != 0) {
                whyNot = "could not set up the veth pair (" + s[1] + " " + s[2] + " ...)";
                return false;
            }
        }
        // Let duplicate address detection and the link settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return true;
    }

    void remove() {
        if (!created_) return;
        run({"ip", "netns", "del", client});
        run({"ip", "netns", "del", device});  // deleting a namespace removes its end of the veth
        created_ = false;
    }

    // Runs `fn` on a new thread that lives in namespace `ns` (sockets it opens are there too).
    static std::thread runIn(const std::string& ns, std::function<void()> fn) {
        return std::thread([ns, fn = std::move(fn)] {
            const std::string path = "/var/run/netns/" + ns;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0) ::close(fd);
                return;  // the test sees no result and fails with its own message
            }
            ::close(fd);
            fn();
        });
    }

    std::string client;
    std::string device;

    // Runs a program with arguments, no shell; returns its exit code (-1 when it did not run).
    static int run(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) < 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool created_ = false;
};

}  // namespace bmtest
