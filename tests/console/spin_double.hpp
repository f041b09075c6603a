#pragma once
#include <functional>

// Runs print and tells whether it ended in console_spin instead of returning.
// The double leaves the spin by longjmp, so print must not hold objects with
// destructors across the call.
bool ends_in_spin(const std::function<void()>& print);
