// The image file and the raw image inside it, field by field, on images of
// several payload sizes: what the boot firmware loads and what the loader
// relies on finding where.
#include "elf32.hpp"
#include "images.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using selvark::elf::File;
using selvark::test::read_bytes;

namespace {

// Builds loader images around random streams of chosen lengths and checks loader.elf and the raw
// image inside it against offsets and tables worked out here. A probe image, built once for the
// suite, shows where the stream begins; the tests subtract that offset from a wanted image end to
// get the stream size. build_image writes and reads back the files, expect_image_file checks the
// ELF container, and expect_layout finds its way through the raw bytes by the symbols of
// loader-link.elf, whose addresses become raw offsets once link_base is subtracted.
constexpr std::uint32_t link_base = 0x82000000;
constexpr std::uint32_t load_address = 0x80001000;

// The alignment must be a power of two, since a - 1 serves as the bit mask: align_up(33, 32) is 64
// & ~31 = 64, while 32 stays 32.
std::uint32_t align_up(std::uint32_t v, std::uint32_t a)
{
    return (v + a - 1) & ~(a - 1);
}

struct Image {
    Bytes file;   // loader.elf
    Bytes raw;    // loader.bin
    File elf;     // loader.elf parsed
    File linked;  // loader-link.elf parsed
    // gtest's ASSERT macros need a void function, so a missing name is recorded as a failure and
    // read as 0.
    std::uint32_t sym(const char* name) const
    {
        const auto value = linked.symbol_value(name);
        EXPECT_TRUE(value) << name;
        return value.value_or(0);
    }
};

// Builds an image around an arbitrary stream of the given length (unchecked:
// only the layout matters here).
Image build_image(const fs::path& dir, std::size_t stream_size)
{
    fs::create_directories(dir);
    Bytes stream(stream_size);
    std::mt19937 rng(static_cast<unsigned>(stream_size));
    for (auto& b : stream)
        b = static_cast<std::uint8_t>(rng());
    // The properties byte is pinned rather than left to the generator. Writing it needs a stream
    // of at least one byte; the tests here pass 13 or more.
    stream[0] = 0x6D;
    EXPECT_TRUE(selvark::test::build_image_from_stream(dir, stream));
    Image image{read_bytes(dir / "loader.elf"), read_bytes(dir / "loader.bin"), {}, {}};
    image.elf = File::parse(image.file);
    image.linked = File::read(dir / "loader-link.elf");
    // Matching at the very end of the raw image shows that the stream went in unaltered and that
    // no padding follows it.
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), image.raw.end() - stream.size()));
    return image;
}

class ImageFile : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = fs::temp_directory_path() / ("selvark-image-" + std::to_string(::getpid()));
        // The pool's end fixes where the stream starts; choose stream sizes
        // around 32-byte boundaries of the image's end from there.
        const Image probe = build_image(root / "probe", 13);
        // Taken to hold for the other stream sizes too; the size check after each build in the
        // first test fails if the part before the stream ever varies with its length.
        stream_offset = probe.sym("packed_start") - link_base;
    }
    static void TearDownTestSuite() { fs::remove_all(root); }

    static inline fs::path root;
    static inline std::uint32_t stream_offset = 0;
};

void expect_image_file(const Image& im)
{
    const std::uint32_t S = static_cast<std::uint32_t>(im.raw.size());
    const auto& h = im.elf.header();
    const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(ident), std::end(ident), h.ident.begin()));
    EXPECT_EQ(h.type, 2);
    EXPECT_EQ(h.machine, 8);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.entry, load_address);
    // The single program header follows the 52-byte file header directly and is 32 bytes long, so
    // the headers end at 84, where the zero fill checked below starts.
    EXPECT_EQ(h.phoff, 52u);
    EXPECT_EQ(h.flags, 0u);
    EXPECT_EQ(h.ehsize, 52);
    EXPECT_EQ(h.phentsize, 32);
    EXPECT_EQ(h.phnum, 1);
    EXPECT_EQ(h.shentsize, 40);
    EXPECT_EQ(h.shnum, 5);
    EXPECT_EQ(h.shstrndx, 4);

    ASSERT_EQ(im.elf.segments().size(), 1u);
    const auto& p = im.elf.segments()[0];
    EXPECT_EQ(p.type, 1u);
    EXPECT_EQ(p.offset, 0x1000u);
    EXPECT_EQ(p.vaddr, load_address);
    EXPECT_EQ(p.paddr, load_address);
    EXPECT_EQ(p.filesz, S);
    // Equal sizes mean the segment asks for no zero-filled memory: the loader's variables lie
    // beyond what the firmware loads.
    EXPECT_EQ(p.memsz, S);
    EXPECT_EQ(p.flags, 5u);
    EXPECT_EQ(p.align, 0x1000u);

    // File layout: headers, zeros to 0x1000, the raw image, zeros to 4,
    // symbols, names, section names, zeros to 4, section headers last.
    const auto& f = im.file;
    EXPECT_TRUE(std::all_of(f.begin() + 84, f.begin() + 0x1000, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(im.raw.begin(), im.raw.end(), f.begin() + 0x1000));
    const std::uint32_t symtab = align_up(0x1000 + S, 4);
    EXPECT_TRUE(std::all_of(f.begin() + 0x1000 + S, f.begin() + symtab, [](auto b) { return b == 0; }));
    // Six symbols of 16 bytes make 96; 81 and 33 are the lengths of the two string tables. As
    // symtab is a multiple of 4 and 96 + 81 + 33 = 210, two zero bytes come before the section
    // headers.
    const std::uint32_t strtab = symtab + 96, shstrtab = strtab + 81, shdrs = align_up(shstrtab + 33, 4);
    EXPECT_EQ(h.shoff, shdrs);
    EXPECT_EQ(f.size(), shdrs + 5 * 40u);
    EXPECT_TRUE(std::all_of(f.begin() + shstrtab + 33, f.begin() + shdrs, [](auto b) { return b == 0; }));

    struct Sec {
        const char* name;
        std::uint32_t type, flags, addr, offset, size, link, info, align, entsize;
    };
    // In .symtab, link 3 is the index of .strtab and info 2 that of the first global symbol, after
    // two local ones. Flags 6 on .text mean allocated and executable.
    const Sec sections[] = {
        {"", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {".text", 1, 6, load_address, 0x1000, S, 0, 0, 1, 0},
        {".symtab", 2, 0, 0, symtab, 96, 3, 2, 4, 16},
        {".strtab", 3, 0, 0, strtab, 81, 0, 0, 1, 0},
        {".shstrtab", 3, 0, 0, shstrtab, 33, 0, 0, 1, 0},
    };
    ASSERT_EQ(im.elf.sections().size(), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(sections[i].name);
        const auto& s = im.elf.sections()[i];
        const auto& e = sections[i];
        EXPECT_EQ(s.name, e.name);
        EXPECT_EQ(s.type, e.type);
        EXPECT_EQ(s.flags, e.flags);
        EXPECT_EQ(s.addr, e.addr);
        EXPECT_EQ(s.offset, e.offset);
        EXPECT_EQ(s.size, e.size);
        EXPECT_EQ(s.link, e.link);
        EXPECT_EQ(s.info, e.info);
        EXPECT_EQ(s.addralign, e.align);
        EXPECT_EQ(s.entsize, e.entsize);
    }
    // The explicit length keeps the embedded NULs, at the first of which a plain C string would
    // end.
    const std::string names("\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0", 81);
    EXPECT_EQ(std::string(f.begin() + strtab, f.begin() + strtab + 81), names);
    const std::string section_names("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33);
    EXPECT_EQ(std::string(f.begin() + shstrtab, f.begin() + shstrtab + 33), section_names);

    struct Sym {
        const char* name;
        std::uint32_t value;
        unsigned binding, kind;
        std::uint16_t shndx;
    };
    // The index ELF reserves for absolute symbols: the size symbol holds a byte count, not an
    // address inside .text.
    const std::uint16_t abs = 0xFFF1;
    const Sym symbols[] = {
        {"", 0, 0, 0, 0},
        {"", load_address, 0, 3, 1},
        {"startup", load_address, 1, 0, 1},
        {"_binary_loader_bin_size", S, 1, 0, abs},
        {"_binary_loader_bin_start", load_address, 1, 0, 1},
        {"_binary_loader_bin_end", load_address + S, 1, 0, 1},
    };
    ASSERT_EQ(im.elf.symbols().size(), 6u);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto& s = im.elf.symbols()[i];
        EXPECT_EQ(s.name, symbols[i].name);
        EXPECT_EQ(s.value, symbols[i].value);
        EXPECT_EQ(s.size, 0u);
        EXPECT_EQ(s.binding(), symbols[i].binding);
        EXPECT_EQ(s.type(), symbols[i].kind);
        EXPECT_EQ(s.other, 0);
        EXPECT_EQ(s.shndx, symbols[i].shndx);
    }
}

// The loader's constant strings, in their fixed order; the second banner
// line is checked for its form only.
void expect_layout(const Image& im)
{
    const std::uint32_t S = static_cast<std::uint32_t>(im.raw.size());
    EXPECT_EQ(im.sym("startup"), link_base);
    EXPECT_EQ(im.linked.header().entry, link_base);
    // The first instruction clears WatchLo: startup is at offset 0.
    EXPECT_EQ(im.raw[0] | im.raw[1] << 8 | im.raw[2] << 16 | std::uint32_t{im.raw[3]} << 24, 0x40809000u);

    // Symbols need not be sorted by address, so the highest end of a function marks where the code
    // stops.
    std::uint32_t code_end = link_base;
    for (const auto& s : im.linked.symbols())
        if (s.type() == 2 /* function */ && s.value + s.size > code_end)
            code_end = s.value + s.size;
    const std::uint32_t pool = im.sym("literal_pool_start");
    EXPECT_EQ(pool, align_up(code_end, 16));
    EXPECT_TRUE(std::all_of(im.raw.begin() + (code_end - link_base), im.raw.begin() + (pool - link_base),
                            [](auto b) { return b == 0; }));

    // This text is read from the image itself, so the pool comparison proves only its place and
    // padding; its length still shifts the strings after it.
    const std::uint32_t banner_2 = im.sym("msg_banner_2");
    const std::string second(reinterpret_cast<const char*>(im.raw.data() + banner_2 - link_base));
    EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1);
    EXPECT_EQ(second.back(), '\n');
    EXPECT_EQ(second.find('%'), std::string::npos);
    const std::vector<std::pair<const char*, std::string>> strings = {
        {"empty_piece", ""},
        {"lp_fatal_message", "fatal error in lp_Print!"},
        {"msg_banner", "\n\nSelvark kernel loader for MIPS based SoC\n"},
        {"msg_banner_2", second},
        {"msg_bad_properties", "Incorrect LZMA stream properties!\n"},
        {"msg_halted", "\nSystem halted!\n"},
        {"msg_decompressing", "Decompressing kernel... "},
        {"msg_done", "done!\n"},
        {"msg_failed", "failed, "},
        {"msg_data_error", "data error!\n"},
        {"msg_starting", "Starting kernel at %08x...\n\n"},
    };
    Bytes expected_pool;
    for (const auto& [name, text] : strings) {
        SCOPED_TRACE(name);
        EXPECT_EQ(im.sym(name), pool + expected_pool.size());
        expected_pool.insert(expected_pool.end(), text.begin(), text.end());
        // Each string takes its NUL and then zeros up to a multiple of 4. The empty piece fills 4
        // bytes; the 24 characters of lp_fatal_message end at 28, 29 rounds up to 32, and
        // msg_banner starts at pool + 32.
        expected_pool.resize(align_up(static_cast<std::uint32_t>(expected_pool.size()) + 1, 4), 0);
    }
    EXPECT_TRUE(std::equal(expected_pool.begin(), expected_pool.end(), im.raw.begin() + (pool - link_base)));

    // The stream follows the pool with no gap and ends the image.
    const std::uint32_t packed_start = im.sym("packed_start"), packed_end = im.sym("packed_end");
    EXPECT_EQ(packed_start, pool + expected_pool.size());
    EXPECT_EQ(packed_end, link_base + S);

    // The memory map behind the image.
    const std::uint32_t copy_limit = im.sym("copy_limit");
    EXPECT_EQ(copy_limit, align_up(packed_end, 32) + 0x80000);
    EXPECT_EQ(im.sym("bss_base"), copy_limit);
    const char* words[] = {"stream_remaining", "stream_cursor", "lc", "lp", "pb", "prob_base", "unpacked_size",
                           "kernel_load_addr"};
    for (std::uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(im.sym(words[i]), copy_limit + 4 * i) << words[i];
    EXPECT_EQ(im.sym("bss_limit"), copy_limit + 32);
    EXPECT_EQ(im.sym("stack_top"), copy_limit + 32 + 8192);
    // The stack grows down from stack_top through its 8192 bytes, so the cells can start at the
    // same address without overlapping it.
    EXPECT_EQ(im.sym("prob_area"), im.sym("stack_top"));

    // No writable data anywhere in the loader.
    for (const auto& s : im.linked.sections())
        EXPECT_FALSE((s.flags & 0x1 /* write */) && (s.flags & 0x2 /* alloc */) && s.size) << s.name;
}

TEST_F(ImageFile, EveryFieldOnImagesOfSeveralSizes)
{
    // End offsets: a multiple of 32, one past, one short, odd, and a large one.
    const std::uint32_t first = align_up(stream_offset + 13, 32);
    // Modulo 4 these ends leave 0, 1, 3, 1 and 3, so the file needs zero, three or one bytes of
    // padding before its symbols.
    const std::uint32_t ends[] = {first + 32, first + 33, first + 31, first + 1001, first + 3 * 65536 + 7};
    for (const std::uint32_t end : ends) {
        SCOPED_TRACE(end);
        const Image im = build_image(root / std::to_string(end), end - stream_offset);
        ASSERT_EQ(im.raw.size(), end);
        expect_image_file(im);
        expect_layout(im);
    }
}

// The reserve is counted from the image's end rounded up to 32: an aligned end gets exactly
// 0x80000 bytes, and an end one byte further is rounded up by 31 more.
TEST_F(ImageFile, CopyReserveIsHalfAMegabytePlusTheRoundingOfTheEnd)
{
    const std::uint32_t aligned = align_up(stream_offset + 13, 32) + 64;
    const Image exact = build_image(root / "exact", aligned - stream_offset);
    EXPECT_EQ(exact.sym("copy_limit") - exact.sym("packed_end"), 0x80000u);
    const Image one_past = build_image(root / "one-past", aligned + 1 - stream_offset);
    EXPECT_EQ(one_past.sym("copy_limit") - one_past.sym("packed_end"), 0x80000u + 31);
}

// An .lzma header is 13 bytes: one of properties, four of dictionary size and eight of unpacked
// size.
TEST_F(ImageFile, SmallestStreamIsTheHeaderAlone)
{
    const Image im = build_image(root / "smallest", 13);
    EXPECT_EQ(im.sym("packed_end") - im.sym("packed_start"), 13u);
    expect_image_file(im);
}

}  // namespace
