/*
 * Turns reaching console_spin into a result a test can check: ends_in_spin arms a jump point, and
 * the spin jumps back there to make it return true.
 */
#include "spin_double.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "platform.hpp"

namespace {
std::jmp_buf spin_exit;
bool armed = false;
}  // namespace

extern "C" void console_spin()
{
    if (!armed) {
        std::fputs("console_spin reached outside ends_in_spin\n", stderr);
        std::abort();
    }
    // The jump skips the disarming after print(), so it happens here; a later stray spin then
    // aborts instead of jumping into a finished frame.
    armed = false;
    std::longjmp(spin_exit, 1);
}

bool ends_in_spin(const std::function<void()>& print)
{
    armed = true;
    if (setjmp(spin_exit) != 0) {
        return true;
    }
    print();
    armed = false;
    return false;
}
