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

}  // namespace selvark::test
