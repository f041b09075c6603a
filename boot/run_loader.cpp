// Placeholder until the boot sequence lands: the entry routine's tests stop
// the simulated board when it reaches this address.
extern "C" [[noreturn]] void run_loader()
{
    for (;;) {
    }
}
