// Linked into the programs of the thread cases in the AddressSanitizer build.
// They fork while other threads are inside the kit. At a child's exit
// LeakSanitizer would take every lock of the sanitizer's allocator, and one
// that a vanished thread held at the fork never comes free there (a hang of
// the sanitizer, not of the kit); what that thread held would also look
// leaked. Memory errors are still caught. ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
