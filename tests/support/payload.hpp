#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace selvark::test {

// size bytes of real MIPS code and data: the cross toolchain's target
// libraries, in name order, repeated as needed. The same on every run.
std::vector<std::uint8_t> mips_payload(std::size_t size);

}  // namespace selvark::test
