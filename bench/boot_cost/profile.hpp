#pragma once
// Where a boot's instructions go: executions per instruction of the loader's
// code, attributed to its functions, to source lines (when the linked ELF
// has a line table) or shown beside its disassembly.
#include "elf32.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvark::bench {

struct CodeProfile {
    std::filesystem::path link_elf; // the loader fully linked, unstripped
    std::uint32_t begin = 0;        // link address of counts[0]
    std::vector<std::uint64_t> counts; // executions per instruction word
    std::uint64_t unpacked = 0;     // for the per-byte figures
};

// The address of a function given by its plain name, whatever its
// parameters: "lzma_unpack" finds lzma_unpack().
std::optional<std::uint32_t> function_named(const elf::File& link, std::string_view name);

void print_functions(const CodeProfile& profile, const elf::File& link);
// Prints the `top` lines that cost most, with their source text, or says why
// it cannot.
void print_lines(const CodeProfile& profile, const elf::File& link, std::size_t top);
// The disassembly of the code with the count of each instruction.
void print_annotated(const CodeProfile& profile, const elf::File& link);

} // namespace selvark::bench
