#pragma once
// Fake UART registers behind uart_lsr_load and uart_thr_store: every access
// is logged, and LSR loads answer from a script.
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

struct UartAccess {
    bool store;      // a THR store, else an LSR load
    uint32_t value;  // the word stored or the status answered
    bool operator==(const UartAccess&) const = default;
};
void PrintTo(const UartAccess& access, std::ostream* out);

// Clears the log; LSR loads answer these values in order, then show the
// transmitter empty (0x40) for good.
void reset_uart(std::initializer_list<uint32_t> lsr_script = {});
const std::vector<UartAccess>& uart_accesses();

// What an always-ready UART sees when these bytes are sent: a ready poll, the
// byte's sign-extended store, a ready poll, for each byte.
std::vector<UartAccess> idle_uart_log(const std::string& bytes);
