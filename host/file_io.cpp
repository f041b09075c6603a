#include "file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace selvark {
namespace {

std::runtime_error file_error(const char* verb, const std::filesystem::path& path)
{
    const int err = errno;
    return std::runtime_error(std::string("cannot ") + verb + " " + path.string() + ": " +
                              (err != 0 ? std::strerror(err) : "I/O error"));
}

} // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path)
{
    errno = 0;
    if (std::filesystem::is_directory(path)) {
        errno = EISDIR;
        throw file_error("read", path);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw file_error("read", path);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        throw file_error("read", path);
    return bytes;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw file_error("write", path);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw file_error("write", path);
}

} // namespace selvark
