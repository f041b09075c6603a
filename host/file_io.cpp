/*
 * Moves whole files between disk and memory, turning failures into exceptions. read_file uses raw
 * descriptors so that it can inspect what it opened and stop at a limit, while write_file goes
 * through a stream; both clear errno first and let file_error turn it into the reason.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace selvark {
namespace {

std::runtime_error file_error(const char* verb, const std::filesystem::path& path)
{
    // Saved before the strings are built, since allocating them may change errno.
    const int err = errno;
    return std::runtime_error(std::string("cannot ") + verb + " " + path.string() + ": " +
                              (err != 0 ? std::strerror(err) : "I/O error"));
}

} // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::size_t limit)
{
    errno = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw file_error("read", path);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        // A directory can be opened read-only, so it is turned away here. The reason is kept aside
        // because close may overwrite errno.
        const int err = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = err;
        throw file_error("read", path);
    }
    // One byte past the limit tells a file that is too large from one that fits.
    const std::size_t wanted = limit + 1;
    std::vector<std::uint8_t> bytes;
    // Only a hint that saves reallocations; the loop still reads until the end or the limit,
    // whatever size was reported.
    if (S_ISREG(info.st_mode))
        bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), wanted));
    std::size_t used = 0;
    while (used < wanted) {
        // Grows only when full: 64 KiB first, then doubling, capped at wanted.
        if (bytes.size() == used)
            bytes.resize(std::min(wanted, std::max<std::size_t>(used * 2, 1u << 16)));
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        // A signal interrupted the read before any data arrived, so it is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            throw file_error("read", path);
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (used > limit)
        throw FileTooLarge(path.string() + " is larger than " + std::to_string(limit) + " bytes");
    // Cuts off the part of the buffer that was never filled.
    bytes.resize(used);
    return bytes;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw file_error("write", path);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk may show only now; the test has to
    // follow it.
    out.close();
    if (!out)
        throw file_error("write", path);
}

} // namespace selvark
