#pragma once
// The process's peak resident memory, for the checks and figures that bound
// what a board takes.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace selvark::test {

// VmHWM of /proc/self/status in bytes; nothing where the system shows none.
inline std::optional<std::uint64_t> peak_resident_bytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    return std::nullopt;
}

// Starts the peak over from what is resident now, so that what ran earlier
// in this process does not count; false where the system cannot.
inline bool reset_peak_resident()
{
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    clear_refs.flush();
    return clear_refs.good();
}

} // namespace selvark::test
