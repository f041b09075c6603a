/*
 * Spawns a child with stdout and stderr on two pipes, drains both in one poll loop until each
 * reaches end of file, then reaps the child for its status. The bounded form only wraps the
 * argument vector in a timeout and a shell limit and hands it to the plain one.
 */
#include "run_command.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace selvark::test {

CommandResult run_command(const std::vector<std::string>& args)
{
    CommandResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The path is used as given, with no PATH search; if the spawn fails, status stays -1 and both
    // strings stay empty.
    const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned == 0) {
        // Both pipes are watched together, since a child blocked on a full stderr pipe would never
        // finish its stdout.
        std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open_fds = 2;
        while (open_fds > 0) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    // poll skips negative descriptors; the real one is closed through out_pipe or
                    // err_pipe below.
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
}

CommandResult run_command_bounded(const std::vector<std::string>& args, unsigned seconds,
                                  unsigned address_space_mib)
{
    // ulimit -v counts KiB, so 512 MiB becomes 524288. The last "sh" fills $0, so "$@" is exactly
    // args, unsplit.
    std::vector<std::string> bounded{"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds), "/bin/sh", "-c",
                                     "ulimit -v " + std::to_string(address_space_mib * 1024) + " && exec \"$@\"",
                                     "sh"};
    bounded.insert(bounded.end(), args.begin(), args.end());
    return run_command(bounded);
}

}  // namespace selvark::test
