// The ELF reader on an assembled fixture, and on damaged copies of it.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace selvark::elf {
namespace {

// Returns a copy, as the File that owns the bytes is gone once the function returns.
std::vector<std::uint8_t> fixture_bytes()
{
    const File file = sim::test::fixture_elf("loops");
    return {file.bytes().begin(), file.bytes().end()};
}

// Copies in the host's byte order, which has to be little-endian to match the file. memcpy puts no
// alignment demand on at, but all four bytes must lie inside the vector.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    std::memcpy(&bytes[at], &value, 4);
}

void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value)
{
    std::memcpy(&bytes[at], &value, 2);
}

TEST(Elf32, ReadsHeaderSegmentsSectionsAndSymbolsOfAnExecutable)
{
    const File file = sim::test::fixture_elf("loops");
    const Header& h = file.header();
    // These two bytes are the file's class and byte order; 1 and 1 mean 32-bit and little-endian.
    EXPECT_EQ(h.ident[4], 1);
    EXPECT_EQ(h.ident[5], 1);
    EXPECT_EQ(h.type, et_exec);
    EXPECT_EQ(h.machine, em_mips);
    EXPECT_EQ(h.entry, 0x80001000u);
    // The damage cases further down patch the first program header at header_size, so they depend
    // on the table starting right there.
    EXPECT_EQ(h.phoff, header_size);
    EXPECT_EQ(h.shnum, file.sections().size());
    EXPECT_EQ(file.sections().back().offset + file.sections().back().size <= file.bytes().size(), true);

    ASSERT_EQ(file.segments().size(), 1u);
    const ProgramHeader& load = file.segments()[0];
    EXPECT_EQ(load.type, pt_load);
    EXPECT_EQ(load.vaddr, 0x80001000u);

    const Section* text = file.find_section(".text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->type, sht_progbits);
    EXPECT_EQ(text->addr, 0x80001000u);
    EXPECT_EQ(file.contents(*text).size(), text->size);
    EXPECT_EQ(file.contents(load).size(), load.filesz);
    EXPECT_EQ(file.sections()[0].name, "");
    EXPECT_EQ(file.sections()[h.shstrndx].name, ".shstrtab");
    ASSERT_NE(file.find_section(".symtab"), nullptr);
    EXPECT_EQ(file.find_section(".nothing"), nullptr);

    // Symbols in table order: the null symbol first, locals before globals.
    const auto& symbols = file.symbols();
    ASSERT_GT(symbols.size(), 2u);
    EXPECT_EQ(symbols[0].name, "");
    EXPECT_EQ(symbols[0].shndx, shn_undef);
    const Symbol* spin = file.find_symbol("spin_b");
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->binding(), stb_global);
    // after_loop is a single instruction, so the branch follows 4 bytes later. The board tests
    // rely on this layout for their counts.
    EXPECT_EQ(spin->value, file.symbol_value("after_loop").value() + 4);
    const Symbol* loop = file.find_symbol("loop");
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->binding(), stb_local);
    // Both pointers point into the same vector, so subtracting its start gives table indices. ELF
    // puts local symbols before global ones.
    EXPECT_LT(loop - symbols.data(), spin - symbols.data());
    EXPECT_EQ(file.symbol_value("link_base"), 0x80001000u);
    EXPECT_EQ(file.symbol_value("missing"), std::nullopt);
}

// apply changes the copy it is given; the File is the undamaged original, from which it can look
// up offsets.
struct Damage {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&, const File&)> apply;
    const char* message; // part of the error's text
};

// Gives the file offset of a section's header, not of its contents. The pointer difference is the
// section's index: .text at index 1 gives shoff plus one header size. The named section must
// exist, as the pointer is used unchecked.
std::size_t section_header(const File& f, const char* name)
{
    const Section* s = f.find_section(name);
    return f.header().shoff + static_cast<std::size_t>(s - f.sections().data()) * section_header_size;
}

TEST(Elf32, RejectsMalformedFilesWithAClearError)
{
    // The numbers are ELF field offsets. In the file header 28 and 32 locate the program and
    // section header tables, 42 is the program header entry size and 50 the index of the section
    // name table. In a section header 0 is the name, 20 the size, 24 the linked section and 36 the
    // entry size. 0xFFFFFFF0 is chosen near the top: adding one 32-byte entry in 32 bits wraps to
    // 0x10, which would seem to lie inside the file.
    const std::vector<Damage> damages{
        {"truncated header", [](auto& b, auto&) { b.resize(40); }, "too short"},
        {"bad magic", [](auto& b, auto&) { b[1] = 'X'; }, "bad magic"},
        {"64-bit class", [](auto& b, auto&) { b[4] = 2; }, "not a 32-bit"},
        {"big-endian", [](auto& b, auto&) { b[5] = 2; }, "not a little-endian"},
        {"program headers past the end", [](auto& b, auto&) { put32(b, 28, 0xFFFFFFF0); }, "program header table"},
        {"program header entry size", [](auto& b, auto&) { put16(b, 42, 31); }, "entry size"},
        {"segment past the end",
         [](auto& b, auto&) { put32(b, header_size + 4, static_cast<std::uint32_t>(b.size() - 2)); }, "segment 0"},
        {"section headers past the end", [](auto& b, auto&) { put32(b, 32, static_cast<std::uint32_t>(b.size() - 8)); },
         "section header table"},
        {"section name table index", [](auto& b, auto& f) { put16(b, 50, f.header().shnum); }, "section name table"},
        {"section past the end",
         [](auto& b, auto& f) { put32(b, section_header(f, ".text") + 20, 0x7FFFFFFF); }, "section 1"},
        {"name offset outside the table",
         [](auto& b, auto& f) { put32(b, section_header(f, ".text"), 0x10000); }, "outside its string table"},
        {"name without its NUL",
         [](auto& b, auto& f) {
             const Section* names = f.find_section(".shstrtab");
             // The table's last byte is the NUL that ends its last name. Without it that name has
             // no end inside the table.
             b[names->offset + names->size - 1] = 'x';
         },
         "runs past the end"},
        {"symbol entry size", [](auto& b, auto& f) { put32(b, section_header(f, ".symtab") + 36, 12); },
         "symbol table entry size"},
        {"symbol table size", [](auto& b, auto& f) {
             const Section* s = f.find_section(".symtab");
             // Symbols take 16 bytes each, so four bytes less leaves a last entry of 12.
             put32(b, section_header(f, ".symtab") + 20, s->size - 4);
         },
         "multiple of 16"},
        {"symbol strings not a string table", [](auto& b, auto& f) { put32(b, section_header(f, ".symtab") + 24, 1); },
         "not a string table"},
        {"symbol name outside its table",
         [](auto& b, auto& f) { put32(b, f.find_section(".symtab")->offset + symbol_size, 0xFFFFFF); },
         "symbol 1"},
    };
    const auto good = fixture_bytes();
    // Parsed from the good bytes once, so lookups still work after a case has wrecked its own
    // copy.
    const File reference = File::parse(good);
    for (const Damage& d : damages) {
        auto bytes = good;
        d.apply(bytes, reference);
        try {
            File::parse(bytes);
            // Reached only if parse() did not throw. It records the failure without ending the
            // loop, so the other cases still run.
            ADD_FAILURE() << d.what << ": accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << d.what << ": " << e.what();
        }
    }
}

TEST(Elf32, ErrorsOfAFileNameIt)
{
    EXPECT_THROW(
        {
            try {
                File::read("/nonexistent/loader.elf");
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("/nonexistent/loader.elf"), std::string::npos);
                // Thrown on so that EXPECT_THROW sees it. The inner catch is there only to look at
                // the message, and a read that succeeds fails the outer check.
                throw;
            }
        },
        std::runtime_error);
}

} // namespace
} // namespace selvark::elf
