/*
 * Passes its variable arguments to lp_Print by address for it to consume.
 */
#include "console.hpp"

extern "C" void console_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    lp_Print(format, &args);
    va_end(args);
}
