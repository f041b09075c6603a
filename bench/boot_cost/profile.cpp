/*
 * Turns the execution counts of a CodeProfile into printed reports. The reports share one mapping:
 * counts[i] belongs to the 4-byte instruction at begin + 4 * i, so the ELF passed in must be
 * linked at the addresses that were profiled. Functions are resolved here from the symbol table,
 * while source lines and disassembly come from addr2line and objdump, run as child processes whose
 * text output is parsed and joined back to the counts by address. When a tool fails, the report
 * prints the reason in parentheses and returns. function_named needs no profile and can be called
 * before one exists.
 */
#include "profile.hpp"

#include "run_command.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>

namespace selvark::bench {
namespace {

constexpr const char* objdump = SELVARK_OBJDUMP;
constexpr const char* addr2line = SELVARK_ADDR2LINE;
constexpr std::uint8_t stt_func = 2;

std::string demangled(const std::string& name)
{
    // A name that is not mangled, such as that of a C or assembly symbol, gives a nonzero status
    // and comes back unchanged. The demangler allocates its result with malloc, hence std::free as
    // the deleter.
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

std::uint32_t address_of(const CodeProfile& p, std::size_t word)
{
    // With begin 0x82000400, word 3 is at 0x8200040c. The index may be counts.size(), which gives
    // the first address past the code; print_annotated uses that as its end.
    return p.begin + static_cast<std::uint32_t>(4 * word);
}

std::uint64_t total(const CodeProfile& p)
{
    return std::accumulate(p.counts.begin(), p.counts.end(), std::uint64_t{0});
}

struct Share {
    std::string name;
    std::uint64_t count = 0;
};

// Largest first; names break ties so the order is always the same.
void print_shares(std::vector<Share> shares, const CodeProfile& p, std::size_t top, const char* what)
{
    std::sort(shares.begin(), shares.end(),
              [](const Share& a, const Share& b) { return a.count != b.count ? a.count > b.count : a.name < b.name; });
    // Shares are measured against the whole profile, not the sum of the rows, so instructions that
    // got no row still count in the percentages.
    const double all = static_cast<double>(total(p));
    std::printf("%15s %7s %7s %10s  %s\n", "instructions", "share", "sum", "per byte", what);
    double sum = 0;
    std::size_t shown = 0;
    for (const Share& s : shares) {
        // Tested before a row is printed, so a list of exactly `top` entries ends without a
        // remainder row. With 100 shares and top 40, the last row reads "(60 more)" and takes its
        // count by subtraction, which brings the sum column to 100%.
        if (shown == top) {
            const double rest = all - sum;
            std::printf("%15.0f %6.2f%% %6.2f%% %10.3f  (%zu more)\n", rest, 100 * rest / all, 100.0,
                        rest / static_cast<double>(p.unpacked), shares.size() - shown);
            break;
        }
        sum += static_cast<double>(s.count);
        std::printf("%15llu %6.2f%% %6.2f%% %10.3f  %s\n", static_cast<unsigned long long>(s.count),
                    100 * static_cast<double>(s.count) / all, 100 * sum / all,
                    static_cast<double>(s.count) / static_cast<double>(p.unpacked), s.name.c_str());
        ++shown;
    }
}

// The function symbol that holds an address, else the nearest symbol below.
class Symbols {
public:
    explicit Symbols(const elf::File& link)
    {
        // Undefined symbols have no address here and absolute ones hold plain values, so either
        // could be mistaken for a place in the code. Functions with a size go to functions_;
        // everything else, including assembly labels and functions without a size, can only mark a
        // start and goes to labels_.
        for (const elf::Symbol& s : link.symbols())
            if (!s.name.empty() && s.shndx != elf::shn_undef && s.shndx != elf::shn_abs &&
                s.type() != elf::stt_section)
                (s.type() == stt_func && s.size > 0 ? functions_ : labels_).push_back(s);
        const auto by_address = [](const elf::Symbol& a, const elf::Symbol& b) { return a.value < b.value; };
        std::sort(functions_.begin(), functions_.end(), by_address);
        std::sort(labels_.begin(), labels_.end(), by_address);
    }

    std::string name(std::uint32_t address) const
    {
        // The lower bound is tested first so that the unsigned subtraction cannot wrap; comparing
        // the offset with the size also avoids overflow of value + size.
        for (const elf::Symbol& f : functions_)
            if (address >= f.value && address - f.value < f.size)
                return demangled(f.name);
        // upper_bound finds the first label above the address, so the one before it is the nearest
        // at or below. With labels at 0x100 and 0x140, 0x13c belongs to the first and 0x140 to the
        // second. An address below the lowest label becomes "?".
        const auto above = std::upper_bound(labels_.begin(), labels_.end(), address,
                                            [](std::uint32_t a, const elf::Symbol& s) { return a < s.value; });
        return above == labels_.begin() ? "?" : demangled(std::prev(above)->name);
    }

private:
    std::vector<elf::Symbol> functions_;
    std::vector<elf::Symbol> labels_;
};

std::string source_text(const std::string& file, unsigned line)
{
    // Each file is read once and kept for the whole run. One that cannot be opened stays as an
    // empty entry, so its lines give "" and it is not tried again.
    static std::map<std::string, std::vector<std::string>> files;
    auto [at, added] = files.try_emplace(file);
    if (added) {
        std::ifstream in(file);
        for (std::string text; std::getline(in, text);)
            at->second.push_back(text);
    }
    if (line == 0 || line > at->second.size())
        return "";
    std::string text = at->second[line - 1];
    // For a line of blanks only, find_first_not_of returns npos and the erase empties the text.
    text.erase(0, text.find_first_not_of(" \t"));
    return text.size() > 70 ? text.substr(0, 67) + "..." : text;
}

} // namespace

std::optional<std::uint32_t> function_named(const elf::File& link, std::string_view name)
{
    for (const elf::Symbol& s : link.symbols()) {
        if (s.type() != stt_func)
            continue;
        const std::string plain = demangled(s.name);
        // The '(' must follow directly, so "run" does not match "run_loader()". The index is in
        // range because a longer string is all that is left once equality has failed. The first
        // match in symbol table order wins.
        if (plain == name || (plain.starts_with(name) && plain[name.size()] == '('))
            return s.value;
    }
    return std::nullopt;
}

void print_functions(const CodeProfile& p, const elf::File& link)
{
    const Symbols symbols(link);
    // Keyed by demangled name, so functions that share a name are added into one row.
    std::map<std::string, std::uint64_t> by_name;
    for (std::size_t i = 0; i < p.counts.size(); ++i)
        if (p.counts[i] != 0)
            by_name[symbols.name(address_of(p, i))] += p.counts[i];
    std::vector<Share> shares;
    for (const auto& [name, count] : by_name)
        shares.push_back({name, count});
    print_shares(shares, p, shares.size(), "function");
}

void print_lines(const CodeProfile& p, const elf::File& link, std::size_t top)
{
    if (link.find_section(".debug_line") == nullptr) {
        std::printf("(no line table in %s: the loader was built without -g; --annotate shows the count of each "
                    "instruction)\n",
                    p.link_elf.c_str());
        return;
    }
    // -a heads each address's answer with the address, -i lists the lines
    // it was inlined into after its own, innermost first.
    std::vector<std::string> args{addr2line, "-a", "-i", "-e", p.link_elf.string()};
    // Kept by address so that each answer finds its count through the address it repeats, not
    // through its position in the output.
    std::map<std::uint32_t, std::uint64_t> executed;
    for (std::size_t i = 0; i < p.counts.size(); ++i)
        if (p.counts[i] != 0) {
            executed[address_of(p, i)] = p.counts[i];
            char text[16];
            std::snprintf(text, sizeof text, "0x%08x", address_of(p, i));
            args.push_back(text);
        }
    const auto looked_up = test::run_command(args);
    if (looked_up.status != 0) {
        std::printf("(%s failed: %s)\n", addr2line, looked_up.err.c_str());
        return;
    }
    // Each address's answer: the count, then its lines.
    std::vector<std::pair<std::uint64_t, std::vector<std::string>>> answers;
    std::istringstream out(looked_up.out);
    for (std::string line; std::getline(out, line);) {
        // A line starting with 0x opens a new answer; the lines up to the next such line are its
        // places, innermost first.
        if (line.starts_with("0x"))
            answers.push_back({executed[static_cast<std::uint32_t>(std::stoul(line, nullptr, 16))], {}});
        else if (!answers.empty())
            answers.back().second.push_back(line.substr(0, line.find(" ("))); // drops "(discriminator N)"
    }
    const auto file_of = [](const std::string& place) { return place.substr(0, place.rfind(':')); };
    std::map<std::string, std::uint64_t> own_line, loop_line;
    for (const auto& [count, lines] : answers) {
        if (lines.empty())
            continue;
        own_line[lines.front()] += count;
        // The outermost line of the same file: where the loop spends it,
        // inlined helpers included.
        const auto site = std::find_if(lines.rbegin(), lines.rend(),
                                       [&](const std::string& l) { return file_of(l) == file_of(lines.front()); });
        loop_line[*site] += count;
    }
    const auto shares_of = [](const std::map<std::string, std::uint64_t>& by_place) {
        std::vector<Share> shares;
        for (const auto& [place, count] : by_place) {
            const auto colon = place.rfind(':');
            const std::string file = place.substr(0, colon);
            // addr2line writes an unknown line as "?" or 0; atoi makes both 0, for which
            // source_text returns no text.
            const unsigned line =
                colon == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(place.c_str() + colon + 1));
            const std::string name = std::filesystem::path(file).filename().string() + place.substr(colon);
            char text[128];
            std::snprintf(text, sizeof text, "%-22s %s", name.c_str(), source_text(file, line).c_str());
            shares.push_back({text, count});
        }
        return shares;
    };
    std::printf("each instruction at its own line:\n");
    print_shares(shares_of(own_line), p, top, "source line");
    std::printf("\neach instruction at the outermost line of its file it was inlined into (the decoder's\n"
                "loop, helpers included):\n");
    print_shares(shares_of(loop_line), p, top, "source line");
}

void print_annotated(const CodeProfile& p, const elf::File& link)
{
    char from[32], to[32];
    std::snprintf(from, sizeof from, "--start-address=0x%08x", p.begin);
    std::snprintf(to, sizeof to, "--stop-address=0x%08x", address_of(p, p.counts.size()));
    std::vector<std::string> args{objdump, "-d", "--no-show-raw-insn", from, to, p.link_elf.string()};
    // Inserted right after the program name; -l makes objdump print file and line above the
    // instructions.
    if (link.find_section(".debug_line") != nullptr)
        args.insert(args.begin() + 1, "-l");
    const auto listing = test::run_command(args);
    if (listing.status != 0) {
        std::printf("(%s failed: %s)\n", objdump, listing.err.c_str());
        return;
    }
    std::printf("%12s %9s  disassembly\n", "executions", "per byte");
    std::istringstream in(listing.out);
    for (std::string line; std::getline(in, line);) {
        // Instruction lines read "82000400:\tmnemonic ...".
        const auto colon = line.find(":\t");
        char* end = nullptr;
        const unsigned long address = std::strtoul(line.c_str(), &end, 16);
        // The hex number must end exactly at the colon before the tab. A heading such as "82000400
        // <name>:" stops at the space and is printed as plain text. The lower bound comes before
        // the subtraction, which would otherwise wrap.
        const bool instruction = colon != std::string::npos && end == line.c_str() + colon && address >= p.begin &&
                                 (address - p.begin) / 4 < p.counts.size();
        if (!instruction) {
            if (!line.empty() && line.find("file format") == std::string::npos)
                std::printf("%23s %s\n", "", line.c_str());
            continue;
        }
        const std::uint64_t count = p.counts[(address - p.begin) / 4];
        // Instructions that never ran get blank columns, which makes untouched paths stand out.
        if (count == 0)
            std::printf("%12s %9s  %s\n", "", "", line.c_str());
        else
            std::printf("%12llu %9.4f  %s\n", static_cast<unsigned long long>(count),
                        static_cast<double>(count) / static_cast<double>(p.unpacked), line.c_str());
    }
}

} // namespace selvark::bench
