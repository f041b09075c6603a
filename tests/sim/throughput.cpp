// Prints how fast the board runs a store-heavy loop, counting per block and
// in precise mode, and the process's peak resident memory after each run.
// Not a test: figures only.
#include "fixture.hpp"
#include "resident_memory.hpp"

#include <chrono>
#include <cstdio>

int main()
{
    using namespace selvark::sim;
    for (const bool precise : {false, true}) {
        BoardOptions options;
        options.precise = precise;
        Board board(options);
        test::enter_fixture(board, "churn", "_start");
        const auto started = std::chrono::steady_clock::now();
        const Outcome o = board.run();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("%-9s %s: %llu instructions in %.3f s, %.1f million per second\n",
                    precise ? "precise" : "per block", describe(o).c_str(),
                    static_cast<unsigned long long>(o.instructions), seconds,
                    static_cast<double>(o.instructions) / seconds / 1e6);
        const auto peak = selvark::test::peak_resident_bytes();
        std::printf("%-9s max resident memory so far: %.1f MB\n", "", peak ? static_cast<double>(*peak) / 1e6 : 0.0);
    }
}
