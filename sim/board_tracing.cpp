// The board's measuring aids: watched writes, how far writes reach, and the
// execution profile. The run itself is in board.cpp; what is here only
// follows it.
#include "board.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <iterator>

namespace selvark::sim {

// Write callbacks from Unicorn; they reach the board's private state.
struct TracingHooks {
    // The data pointer is the Watch itself, so one callback serves several ranges, and the index
    // it records is what watched_writes() filters by. Writes made while probing_ is set are left
    // out.
    static void watched(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* data)
    {
        const auto& w = *static_cast<const Board::Watch*>(data);
        Board& b = *w.board;
        if (b.probing_)
            return;
        const auto at = static_cast<std::uint32_t>(address);
        // A write counts if it overlaps the range, even when it starts below begin: with begin
        // 0x1004, 8 bytes at 0x1000 end at 0x1008 and are kept. The 64-bit sum cannot wrap to 0 at
        // the top of the address space.
        if (at >= w.end || std::uint64_t{at} + static_cast<unsigned>(size) <= w.begin)
            return;
        b.watched_writes_.push_back({w.index, at, static_cast<unsigned>(size), static_cast<std::uint64_t>(value),
                                     b.current_pc_estimate()});
    }

    static void reach(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* data)
    {
        Board& b = *static_cast<Board*>(data);
        // Clipped, so that a write straddling the range's end cannot push the mark past it.
        const std::uint64_t end = std::min<std::uint64_t>(address + static_cast<unsigned>(size), b.reach_.end);
        if (!b.probing_ && address < b.reach_.end && end > b.reach_.high)
            b.reach_.high = static_cast<std::uint32_t>(end);
    }
};

std::size_t Board::watch_writes(std::uint32_t begin, std::uint32_t end)
{
    if (end <= begin)
        throw Error("empty watch range " + hex(begin) + " to " + hex(end));
    const std::size_t index = watches_.size();
    // The hook holds this element's address as callback data, so the element must not move while
    // the hook lives.
    Watch& watch = watches_.emplace_back(Watch{this, index, begin, end});
    hook_writes(begin, end, reinterpret_cast<void*>(&TracingHooks::watched), &watch);
    return index;
}

std::vector<WatchedWrite> Board::watched_writes(std::size_t watch) const
{
    std::vector<WatchedWrite> found;
    std::copy_if(watched_writes_.begin(), watched_writes_.end(), std::back_inserter(found),
                 [&](const WatchedWrite& w) { return w.watch == watch; });
    return found;
}

void Board::track_write_reach(std::uint32_t begin, std::uint32_t end)
{
    if (end <= begin)
        throw Error("empty range " + hex(begin) + " to " + hex(end));
    // An old hook would go on moving the mark, since reach_ is shared by all calls.
    if (reach_.hook)
        unhook(*reach_.hook);
    // The mark starts at begin, so write_reach() equals begin until something is written.
    reach_ = {begin, end, begin, std::nullopt};
    reach_.hook = hook_writes(begin, end, reinterpret_cast<void*>(&TracingHooks::reach), this);
}

std::uint32_t Board::write_reach() const { return reach_.high; }

void Board::profile(std::uint32_t begin, std::uint32_t end)
{
    if (options_.precise)
        throw Error("the profile counts per block: not in precise mode");
    if (end <= begin || begin % 4 != 0 || end % 4 != 0)
        throw Error("bad profile range " + hex(begin) + " to " + hex(end));
    // The extra last edge takes the closing mark of a run that reaches the range's end.
    profiles_.push_back({begin, end, std::vector<std::int64_t>((end - begin) / 4 + 1)});
}

void Board::count_words(std::uint32_t begin, std::uint32_t end, std::int64_t times)
{
    for (Profile& p : profiles_) {
        const std::uint32_t from = std::max(begin, p.begin);
        const std::uint32_t to = std::min(end, p.end);
        if (from >= to)
            continue;
        // Only the run's two ends are marked, whatever its length, and profile_counts() sums them
        // up. In a profile from 0x1000 to 0x1010, the run 0x1004 to 0x100c counted 3 times gives
        // edges 0, 3, 0, -3, 0 and so counts 0, 3, 3, 0.
        p.edges[(from - p.begin) / 4] += times;
        p.edges[(to - p.begin) / 4] -= times;
    }
}

std::vector<std::uint64_t> Board::profile_counts(std::uint32_t begin) const
{
    const auto p = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& q) { return q.begin == begin; });
    if (p == profiles_.end())
        throw Error("no profile of a range from " + hex(begin));
    std::vector<std::uint64_t> counts(p->edges.size() - 1);
    std::int64_t running = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        running += p->edges[i];
        counts[i] = static_cast<std::uint64_t>(running);
    }
    return counts;
}

} // namespace selvark::sim
