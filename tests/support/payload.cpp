/*
 * Makes a payload of exactly the asked size from real MIPS library files, joined in path order and
 * repeated while they fall short.
 */
#include "payload.hpp"

#include "images.hpp"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace selvark::test {

std::vector<std::uint8_t> mips_payload(std::size_t size)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator("/usr/mipsel-linux-gnu/lib"))
        if (entry.is_regular_file() && !entry.is_symlink())
            files.push_back(entry.path());
    // Directory order is unspecified; sorting makes the same files give the same bytes.
    std::sort(files.begin(), files.end());
    std::vector<std::uint8_t> out;
    while (out.size() < size && !files.empty())
        for (const auto& f : files) {
            const auto bytes = read_bytes(f);
            out.insert(out.end(), bytes.begin(), bytes.end());
            if (out.size() >= size)
                break;
        }
    // Cuts the last file's excess, or fills with zeros if no file was found.
    out.resize(size);
    return out;
}

}  // namespace selvark::test
