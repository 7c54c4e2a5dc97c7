// A harness with planted faults, to show that tools/fuzz.sh fails on each kind: the seed named by the
// test is the input that triggers it. Left out of `make lint` on purpose.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
bool starts(const uint8_t* d, size_t n, const char* word)
{
    const size_t w = std::strlen(word);
    return n >= w && std::memcmp(d, word, w) == 0;
}
// Unsigned, so that the planted hang wraps without a sanitizer report and only the time-out ends it.
volatile unsigned sink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (starts(data, size, "CRASH")) std::abort();
    if (starts(data, size, "LEAK")) sink = *new unsigned(static_cast<unsigned>(size));
    if (starts(data, size, "OVERFLOW")) {
        unsigned* a = new unsigned[2];
        sink = a[size];   // size >= 8: past the end
        delete[] a;
    }
    if (starts(data, size, "HANG"))
        for (;;) sink = sink + 1;
    return 0;
}
