// Leaks one block on purpose. Built only with AddressSanitizer: its test passes when
// LeakSanitizer reports the leak, which shows that the leak check of the suite is on (an
// ASAN_OPTIONS of detect_leaks=0, say, would fail it).
#include <cstdlib>

void* volatile kept = nullptr;

int main() {
    kept = std::malloc(64);
    kept = nullptr;  // the last pointer to the block is gone
    return 0;
}
