/*
 * Starts a program without a shell, gathers what it prints on stdout and stderr through one pipe,
 * and reports how it ended. The pipe is read to its end before the child is waited for, so a child
 * with much output does not hang on a full pipe.
 */
#include "files/file_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bmtest {

PeerResult runPeer(const std::vector<std::string>& argv) {
    PeerResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds this write end, the read loop below would see no end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        r.output = "spawn failed";
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit gives 0 to 255, a signal its negated number: SIGKILL becomes -9.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return r;
}

}  // namespace bmtest
