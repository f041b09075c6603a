#pragma once
// What the formatting engine needs from the machine. The loader defines it in
// spin.S; the host tests link a double in its place.

extern "C" {
// Stops for good: the end of the formatting engine's fatal message.
[[noreturn]] void console_spin();
}
