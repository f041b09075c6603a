/*
 * Plays the UART's registers for the code under test: a status load takes the next scripted value,
 * and loads and stores alike go into one shared log that tests compare with an expected sequence.
 * Log and script are globals that outlive a test, so reset_uart has to run before each scenario.
 */
#include "fake_uart.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "uart_registers.hpp"

namespace {

constexpr uint32_t transmitter_empty = 0x40;
// A routine that loops on the UART without end fails instead of hanging.
constexpr size_t access_limit = 1 << 20;

std::vector<UartAccess> accesses;
std::deque<uint32_t> lsr_script;

void log_access(UartAccess access)
{
    if (accesses.size() >= access_limit) {
        std::fputs("fake UART: too many register accesses\n", stderr);
        std::abort();
    }
    accesses.push_back(access);
}

}  // namespace

void PrintTo(const UartAccess& access, std::ostream* out)
{
    *out << (access.store ? "THR<-0x" : "LSR->0x") << std::hex << access.value
         << std::dec;
}

void reset_uart(std::initializer_list<uint32_t> script)
{
    accesses.clear();
    lsr_script.assign(script.begin(), script.end());
}

const std::vector<UartAccess>& uart_accesses()
{
    return accesses;
}

std::vector<UartAccess> idle_uart_log(const std::string& bytes)
{
    std::vector<UartAccess> log;
    for (const char byte : bytes) {
        log.push_back({false, transmitter_empty});
        // Going through signed char makes 0x8A widen to 0xFFFFFF8A whether or not the host's plain
        // char is signed.
        log.push_back({true, static_cast<uint32_t>(static_cast<signed char>(byte))});
        log.push_back({false, transmitter_empty});
    }
    return log;
}

extern "C" uint32_t uart_lsr_load()
{
    uint32_t status = transmitter_empty;
    // A script that runs out falls back to 0x40, so a transmit loop can still finish.
    if (!lsr_script.empty()) {
        status = lsr_script.front();
        lsr_script.pop_front();
    }
    log_access({false, status});
    return status;
}

extern "C" void uart_thr_store(uint32_t word)
{
    log_access({true, word});
}
