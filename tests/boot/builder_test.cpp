// The image builder as a user meets it: what it refuses, what it packs, and
// that the same input always gives the same image.
#include "pack.hpp"
#include "images.hpp"
#include "run_command.hpp"
#include "streams.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;
using selvark::Bytes;
using selvark::test::read_bytes;
using selvark::test::run_command;
using selvark::test::write_bytes;

namespace {

// Runs the image builder with chosen arguments and judges it by its exit status, its output text
// and the files it leaves. The fixture gives each test its own scratch directory, where file()
// writes inputs and build() runs the tool, with out/ as the default destination. Refusal tests
// demand a nonzero status and one line of error text. Packing tests also call pack_kernel in the
// test itself and compare its stream with the tail of loader.bin, so both routes must yield
// identical bytes. The limit below is 32 MiB less 4096 bytes, and it appears as decimal text in
// the expected messages.
constexpr std::uint32_t kernel_room = 33550336;

// Fixed seeds make the data the same on every run, since mt19937's sequence is set by the C++
// standard. Each byte is the low eight bits of one draw.
Bytes random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// Decodes a stream whose header gives the size and which must carry no end marker.
Bytes decode_without_end_marker(const Bytes& stream)
{
    lzma_options_lzma opt{};
    // 64 MiB exceeds kernel_room, so no match distance in a kernel that fits can reach outside
    // this dictionary. The header's own dictionary field is not consulted here.
    opt.dict_size = 1u << 26;
    // The first byte packs the properties as lc + 9 * lp + 45 * pb. For 0x6D, which is 109: 109 %
    // 9 = 1, 109 / 9 % 5 = 2 and 109 / 45 = 2.
    opt.lc = stream[0] % 9;
    opt.lp = stream[0] / 9 % 5;
    opt.pb = stream[0] / 45;
    std::uint64_t size = 0;
    // The size is little-endian in bytes 5 to 12, after the property byte and four dictionary
    // bytes.
    for (int i = 0; i < 8; ++i)
        size |= std::uint64_t{stream[5 + i]} << (8 * i);
    lzma_set_ext_size(opt, size);
    // With no flags set, liblzma does not allow an end marker, so a stream that carries one fails
    // the LZMA_STREAM_END check below.
    opt.ext_flags = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_decoder(&s, filters), LZMA_OK);
    Bytes out(size);
    // A raw decoder parses no header, so input starts behind the 13 bytes already read by hand.
    s.next_in = stream.data() + 13;
    s.avail_in = stream.size() - 13;
    s.next_out = out.data();
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    // Cutting to what was really produced makes a short decode differ from the kernel in length,
    // instead of hiding behind zero padding.
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

class Builder : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = selvark::test::test_scratch_dir("builder-");
        fs::create_directories(dir / "out");
    }
    void TearDown() override { fs::remove_all(dir); }

    // An empty out selects dir / "out"; a test that builds twice passes a second directory to keep
    // both results.
    selvark::test::CommandResult build(std::vector<std::string> args, const fs::path& out = {})
    {
        return selvark::test::run_builder(std::move(args), out.empty() ? dir / "out" : out);
    }
    // A repeated name refers to the same path, so inputs that must exist together need different
    // names.
    fs::path file(const std::string& name, const Bytes& bytes)
    {
        write_bytes(dir / name, bytes);
        return dir / name;
    }
    void expect_no_image(const fs::path& out)
    {
        for (const char* name : {"loader.elf", "loader.bin", "loader-link.elf"})
            EXPECT_FALSE(fs::exists(out / name)) << name << " left behind";
        // The directory should be wholly empty, so files under other names, such as partial
        // output, are failures too.
        for (const auto& entry : fs::directory_iterator(out))
            ADD_FAILURE() << "left behind: " << entry.path();
    }

    fs::path dir;
};

// One refused build. The text in says must occur exactly once in the error output.
struct Refusal {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the input file below
    Bytes input;
    const char* says;  // the message names the file and this limit or reason
};

TEST_F(Builder, RefusesBadInputWithOneLineAndLeavesNoImage)
{
    // One byte past the limit. It serves both as a plain kernel and, packed with an unknown size,
    // as a stream whose header does not reveal that it is too large.
    Bytes too_big(kernel_room + 1, 0);
    Bytes bad_data = random_bytes(200, 1);
    bad_data[0] = 0x5D;  // plausible properties, garbage behind
    Bytes bad_props = selvark::test::unknown_size_stream(random_bytes(100, 2));
    // The largest valid property byte is 8 + 9 * 4 + 45 * 4 = 224, so 225 is the first invalid
    // one.
    bad_props[0] = 225;
    Bytes wide_props = selvark::test::header(8 + 9 * 4, 1000);  // lc 8, lp 4: the loader takes it
    wide_props.resize(100, 0);
    const std::vector<Refusal> cases = {
        {"empty kernel", {"--kernel", "@"}, {}, "is empty"},
        {"kernel over the room", {"--kernel", "@"}, too_big, "larger than 33550336 bytes"},
        {"stream under 13 bytes", {"--kernel-lzma", "@"}, Bytes(12, 0x5D), "13-byte"},
        {"stream under 13 bytes unchecked", {"--kernel-lzma", "@", "--no-check"}, Bytes(12, 0x5D), "13-byte"},
        {"stream that does not decode", {"--kernel-lzma", "@"}, bad_data, "does not unpack"},
        {"stream with bad properties", {"--kernel-lzma", "@"}, bad_props, "does not unpack"},
        {"stream over the room", {"--kernel-lzma", "@"}, selvark::test::unknown_size_stream(too_big), "33550336 bytes"},
        {"stream liblzma cannot check", {"--kernel-lzma", "@"}, wide_props,
         "liblzma cannot check a stream with lc + lp above 4 (CHECK=0 / --no-check embeds it unchecked)"},
        {"properties liblzma cannot pack", {"--kernel", "@", "--lc", "4", "--lp", "1"}, Bytes(64, 1), "lc + lp <= 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = file("input", c.input);
        const fs::path out = dir / "out";
        // A stale image from an earlier build must not survive a refusal either.
        write_bytes(out / "loader.elf", {1, 2, 3});
        write_bytes(out / "loader.bin", {1, 2, 3});
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a == "@")
                a = input.string();
        const auto r = build(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(input.string()), std::string::npos) << r.err;
        const auto says = r.err.find(c.says);
        EXPECT_NE(says, std::string::npos) << r.err;
        // If the text was not found, says is npos and says + 1 wraps to 0; the search then fails
        // again and only the check above reports it.
        EXPECT_EQ(r.err.find(c.says, says + 1), std::string::npos) << "said twice: " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        expect_no_image(out);
    }
}

TEST_F(Builder, RefusesMissingInputAndWrongOptions)
{
    const fs::path missing = dir / "no-such-kernel";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The names a, b and x are not created by the test, so those cases also require option errors
    // to be reported ahead of a missing file.
    const std::vector<Case> cases = {
        {{"--kernel", missing.string()}, "no-such-kernel"},
        {{"--kernel-lzma", missing.string()}, "no-such-kernel"},
        {{"--kernel", dir.string()}, "directory"},
        {{}, "exactly one of"},
        {{"--kernel", "a", "--kernel-lzma", "b"}, "exactly one of"},
        {{"--frobnicate", "1", "--kernel", "x"}, "unknown option '--frobnicate'"},
        {{"--kernel", "x", "--lc", "9"}, "--lc takes a number from 0 to 8"},
        {{"--kernel", "x", "--pb", "-1"}, "--pb takes a number"},
        {{"--kernel"}, "missing value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        auto args = c.args;
        // The tool is run directly rather than through build(), so it receives exactly the listed
        // arguments.
        args.insert(args.begin(), SELVARK_BUILD_TOOL);
        const auto r = run_command(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(Builder, AcceptsWhatFitsAndWhatTheLoaderDecides)
{
    // These sit on the accepting side of the limits: 13 bytes is a header with no data, and the
    // last kernel is exactly kernel_room long. Property byte 0xFF is above 224 and passes only
    // because checking is off.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        // Packers often write "size unknown" with an end marker: fine when it fits.
        {"unknown size", {"--kernel-lzma", file("alone", selvark::test::unknown_size_stream(random_bytes(5000, 3))).string()}},
        // Damaged streams can be injected on purpose; the loader then reports them.
        {"unchecked damage", {"--kernel-lzma", file("damaged", Bytes(13, 0x5D)).string(), "--no-check"}},
        {"unchecked properties", {"--kernel-lzma", file("props", Bytes(40, 0xFF)).string(), "--no-check"}},
        {"one byte kernel", {"--kernel", file("one", Bytes(1, 0x42)).string(), "--lc", "0", "--lp", "0", "--pb", "0"}},
        {"kernel filling the room", {"--kernel", file("room", Bytes(kernel_room, 0)).string()}},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        const auto r = build(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(dir / "out" / "loader.elf"));
        EXPECT_TRUE(fs::exists(dir / "out" / "loader.bin"));
        EXPECT_TRUE(fs::exists(dir / "out" / "loader-link.elf"));
    }
}

TEST_F(Builder, PacksWithTrueSizeNoEndMarkerAndEmbedsTheStreamLast)
{
    const Bytes kernel = read_bytes(SELVARK_MIPS_SAMPLE);
    // A size above 65535 needs a third byte, so the size field is tested beyond its low 16 bits.
    ASSERT_GT(kernel.size(), 100000u);
    const auto r = build({"--kernel", file("kernel", kernel).string()});
    ASSERT_EQ(r.status, 0) << r.err;

    std::string error;
    const auto packed = selvark::pack_kernel(kernel, {}, &error);
    ASSERT_TRUE(packed) << error;
    const Bytes& s = *packed;
    EXPECT_EQ(s[0], 0x6D);  // lc 1, lp 2, pb 2
    // The top byte is widened to unsigned before shifting, as a value of 0x80 or more would
    // otherwise reach the sign bit of int.
    const std::uint32_t dict = s[1] | s[2] << 8 | s[3] << 16 | std::uint32_t{s[4]} << 24;
    EXPECT_GE(dict, kernel.size());
    const Bytes size_field(s.begin() + 5, s.begin() + 13);
    // Only four bytes are filled in; the upper four must be zero, which also rules out the
    // all-ones value meaning unknown size.
    Bytes expected_size(8, 0);
    for (int i = 0; i < 4; ++i)
        expected_size[i] = static_cast<std::uint8_t>(kernel.size() >> (8 * i));
    EXPECT_EQ(size_field, expected_size);
    EXPECT_EQ(decode_without_end_marker(s), kernel);

    // The raw image ends with exactly that stream.
    const Bytes image = read_bytes(dir / "out" / "loader.bin");
    // Keeps image.end() - s.size() inside the image.
    ASSERT_GT(image.size(), s.size());
    EXPECT_TRUE(std::equal(s.begin(), s.end(), image.end() - s.size()));
    EXPECT_NE(r.out.find("unpacked kernel          " + std::to_string(kernel.size()) + " bytes"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("packed kernel            " + std::to_string(s.size()) + " bytes"), std::string::npos)
        << r.out;
}

TEST_F(Builder, ReportsTheUnpackedSizeItKnows)
{
    auto field = [](std::uint64_t size) {
        // Bytes a wrong offset into the header would read instead.
        Bytes stream = selvark::test::header(0x5D, size);
        // The dictionary field reads 0x44556677, so a size taken from offset 1 cannot match the
        // expected number.
        stream[1] = 0x77, stream[2] = 0x66, stream[3] = 0x55, stream[4] = 0x44;
        stream.resize(64, 0);
        return stream;
    };
    struct Case {
        const char* name;
        Bytes stream;
        bool check;
        const char* says;
    };
    // 0x100000010 is 4294967296 + 16, so a size cut to 32 bits would print 16. An all-ones size
    // can only be resolved by unpacking, hence unknown without the check and 5000 with it.
    const std::vector<Case> cases{
        {"header's size, unchecked", field(0x0123ABCD), false, "19114957 bytes"},
        {"header's size past 32 bits, unchecked", field(0x100000010), false, "4294967312 bytes"},
        {"end marker, unchecked", field(~std::uint64_t{0}), false, "unknown (end marker)"},
        {"end marker, checked", selvark::test::unknown_size_stream(random_bytes(5000, 6)), true, "5000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--kernel-lzma", file("stream", c.stream).string()};
        if (!c.check)
            args.push_back("--no-check");
        const auto r = build(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The closing newline pins the end of the line, so extra text after the size fails too.
        EXPECT_NE(r.out.find(std::string("unpacked kernel          ") + c.says + "\n"), std::string::npos) << r.out;
    }
}

TEST_F(Builder, PropertiesAreSettable)
{
    const Bytes kernel = random_bytes(3000, 4);
    const auto r = build({"--kernel", file("kernel", kernel).string(), "--lc", "3", "--lp", "0", "--pb", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string error;
    // The initialiser is in the order lc, lp, pb, matching the options above: 3 + 9 * 0 + 45 * 2 =
    // 93, or 0x5D.
    const auto packed = selvark::pack_kernel(kernel, {3, 0, 2}, &error);
    ASSERT_TRUE(packed);
    EXPECT_EQ((*packed)[0], 0x5D);
    const Bytes image = read_bytes(dir / "out" / "loader.bin");
    EXPECT_TRUE(std::equal(packed->begin(), packed->end(), image.end() - packed->size()));
}

TEST_F(Builder, SameInputGivesBitIdenticalImage)
{
    const fs::path kernel = file("kernel", random_bytes(20000, 5));
    fs::create_directories(dir / "again");
    ASSERT_EQ(build({"--kernel", kernel.string()}).status, 0);
    ASSERT_EQ(build({"--kernel", kernel.string()}, dir / "again").status, 0);
    // The two builds differ only in output directory, so a path or build time stored in any of the
    // three files would show up here.
    for (const char* name : {"loader.elf", "loader.bin", "loader-link.elf"})
        EXPECT_EQ(read_bytes(dir / "out" / name), read_bytes(dir / "again" / name)) << name;
}

}  // namespace
