#include "console.hpp"
#include "uart_registers.hpp"

namespace {

// LSR bit 6: holding and shift register both empty. Bit 5 alone is not
// enough: waiting for the byte to leave keeps the FIFO at one byte.
constexpr uint32_t lsr_transmitter_empty = 0x40;

void wait_transmitter_empty()
{
    while ((uart_lsr_load() & lsr_transmitter_empty) == 0) {
    }
}

}  // namespace

extern "C" void uart_tx_byte(int32_t character)
{
    wait_transmitter_empty();
    uart_thr_store(static_cast<uint32_t>(character));
    wait_transmitter_empty();
}
