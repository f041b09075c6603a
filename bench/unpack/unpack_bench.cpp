// Decodes one LZMA-alone stream of MIPS code and data with the loader's
// decoding core (host build) and with liblzma, side by side, and prints the
// speed of each and their ratio.
//
//   unpack_bench [payload files...]   default: the cross toolchain's libraries
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_memory.hpp"
#include "file_io.hpp"
#include "lzma_decode.hpp"

namespace {
// A smaller payload is still measured; main only adds a note on stderr.
constexpr size_t min_payload = 8u << 20;
constexpr int rounds = 7;
// The payload stands for a kernel: together the files hold at most the room
// a kernel has.
constexpr size_t payload_limit = selvark::memory::kernel_room;

constexpr const char* usage_text =
    "usage: unpack_bench [FILE...]\n"
    "Packs the files, one after the other, as one payload with liblzma (lc 1, lp 2,\n"
    "pb 2), unpacks it with the loader's decoding core and with liblzma, and prints\n"
    "the speed of each. Without a file: the cross toolchain's MIPS libraries.\n"
    "The files together hold at most %zu bytes, the room a kernel has.\n";

struct Failure {
    std::string message;
};

std::vector<std::filesystem::path> default_files()
{
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator("/usr/mipsel-linux-gnu/lib"))
        if (e.is_regular_file() && !e.is_symlink())
            files.push_back(e.path());
    // Directory order is unspecified; sorting keeps the payload the same from run to run, and with
    // it the packed size.
    std::sort(files.begin(), files.end());
    return files;
}

// Each file through the tools' bounded reader, with what the room has left.
std::vector<uint8_t> payload(const std::vector<std::filesystem::path>& files)
{
    std::vector<uint8_t> data;
    for (const auto& f : files) {
        try {
            const std::vector<uint8_t> bytes = selvark::read_file(f, payload_limit - data.size());
            data.insert(data.end(), bytes.begin(), bytes.end());
        } catch (const selvark::FileTooLarge&) {
            // The limit given to read_file was only the remainder, so the message names the total
            // instead.
            throw Failure{f.string() + " takes the payload past " + std::to_string(payload_limit) +
                          " bytes, the room a kernel has"};
        } catch (const std::runtime_error& e) {
            throw Failure{e.what()};
        }
    }
    if (data.empty())
        throw Failure{"the payload is empty: nothing to unpack"};
    return data;
}

bool pack(const std::vector<uint8_t>& data, std::vector<uint8_t>& stream)
{
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.lc = 1; // the settings the shipped kernel uses
    opt.lp = 2;
    opt.pb = 2;
    opt.dict_size = 1u << 24;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &opt) != LZMA_OK)
        return false;
    // The whole stream must fit, since lzma_code is called just once. Half as much again plus 4096
    // leaves room for data that does not shrink: 8 MiB of payload gets 12,587,008 bytes. If the
    // room ran out, the call would not return LZMA_STREAM_END and pack would return false.
    stream.resize(data.size() + data.size() / 2 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = stream.data();
    strm.avail_out = stream.size();
    const bool ok = lzma_code(&strm, LZMA_FINISH) == LZMA_STREAM_END;
    // Cuts the buffer to the bytes written; decode_core takes the end of its input from
    // stream.size().
    stream.resize(strm.total_out);
    lzma_end(&strm);
    return ok;
}

bool decode_liblzma(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    // UINT64_MAX lifts the decoder's memory limit, so the 16 MiB dictionary cannot be refused on
    // that ground.
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK)
        return false;
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const bool ok = lzma_code(&strm, LZMA_FINISH) == LZMA_STREAM_END;
    lzma_end(&strm);
    // lzma_end leaves total_out as it was, so it can still be read here. The size check catches a
    // stream that ends early, which LZMA_STREAM_END alone would not show.
    return ok && strm.total_out == out.size();
}

// As the loader does it: cells set, then one run of the core.
bool decode_core(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out,
                 std::vector<uint32_t>& cells)
{
    // The first header byte holds (pb * 5 + lp) * 9 + lc. For pack's settings that is (2 * 5 + 2)
    // * 9 + 1 = 109, which splits back into 109 % 9 = 1, 12 % 5 = 2 and 109 / 45 = 2.
    const uint32_t props = stream[0];
    const uint32_t lc = props % 9;
    const uint32_t lp = props / 9 % 5;
    const uint32_t pb = props / 45;
    // The same cells serve every round, so they are set again each time; otherwise a run would
    // start from the state the last one left.
    fill_cells(cells.data(), cell_count(lc, lp));
    uint32_t out_pos = 0;
    const unpack_outcome outcome =
        lzma_decode(stream.data() + 13, stream.data() + stream.size(), out.data(), 0xFFFFFFFF,
                    static_cast<uint32_t>(out.size()), cells.data(), lc, lp, pb, out_pos);
    return outcome == UNPACK_OK && out_pos == out.size();
}

// Times one run and keeps the best time; false if the run failed.
template <class F> bool timed(F&& run, double& best)
{
    // The run includes each decoder's set-up: filling the cells for the core, creating and ending
    // the stream for liblzma.
    const auto start = std::chrono::steady_clock::now();
    if (!run())
        return false;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // usage_text is a format string whose %zu takes the limit, so a literal percent sign
            // added to it must be doubled.
            std::printf(usage_text, payload_limit);
            return 0;
        }
        if (arg.starts_with("-")) {
            std::fprintf(stderr, "unpack_bench: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
        files.emplace_back(arg);
    }
    std::vector<uint8_t> data;
    try {
        // default_files runs inside the try as well; a missing toolchain directory raises the
        // filesystem_error caught below.
        data = payload(files.empty() ? default_files() : files);
    } catch (const Failure& f) {
        std::fprintf(stderr, "unpack_bench: %s\n", f.message.c_str());
        return 1;
    } catch (const std::filesystem::filesystem_error& e) {
        std::fprintf(stderr, "unpack_bench: %s\n", e.what());
        return 1;
    }
    if (data.size() < min_payload)
        std::fprintf(stderr, "note: payload is only %zu bytes (want >= %zu)\n", data.size(),
                     min_payload);
    std::vector<uint8_t> stream;
    if (!pack(data, stream)) {
        std::fprintf(stderr, "liblzma could not pack the payload\n");
        return 1;
    }
    std::printf("payload %zu bytes, packed %zu bytes (lc 1, lp 2, pb 2)\n", data.size(),
                stream.size());

    std::vector<uint8_t> out_core(data.size());
    std::vector<uint8_t> out_lib(data.size());
    // A properties byte can give lc up to 8 and lp up to 4, so the cells are sized for those
    // extremes. Allocating here, like the output buffers, keeps the cost out of the timed runs.
    std::vector<uint32_t> cells(cell_count(8, 4));
    double core = 1e9;
    double lib = 1e9;
    for (int i = 0; i < rounds; ++i) {
        // The decoders alternate within each round, so a slow spell of the machine is less likely
        // to hit just one of them.
        if (!timed([&] { return decode_core(stream, out_core, cells); }, core) ||
            !timed([&] { return decode_liblzma(stream, out_lib); }, lib)) {
            std::fprintf(stderr, "a decoder failed\n");
            return 1;
        }
    }
    // Compared after the timing; the buffers hold the output of the last round.
    if (out_core != data || out_lib != data) {
        std::fprintf(stderr, "a decoder produced wrong bytes\n");
        return 1;
    }
    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("selvark core  %8.1f MB/s  (best of %d: %.3f s)\n", mb / core, rounds, core);
    std::printf("liblzma %s  %8.1f MB/s  (best of %d: %.3f s)\n", lzma_version_string(), mb / lib,
                rounds, lib);
    // The times are divided the other way round to give a ratio of speeds: 0.10 s for the core and
    // 0.08 s for liblzma print 0.80, and above 1 the core is faster.
    std::printf("ratio core/liblzma %.2f\n", lib / core);
    return 0;
}
