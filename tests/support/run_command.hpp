#pragma once
// Runs a program with an argument vector (no shell) and collects what it says.
#include <string>
#include <vector>

namespace selvark::test {

struct CommandResult {
    int status = -1;  // exit status, or -1 if it did not exit normally
    std::string out;
    std::string err;
};

CommandResult run_command(const std::vector<std::string>& args);

// The same for a command that might read without end: it is killed after
// seconds and cannot map more than address_space_mib of memory.
CommandResult run_command_bounded(const std::vector<std::string>& args, unsigned seconds,
                                  unsigned address_space_mib);

}  // namespace selvark::test
