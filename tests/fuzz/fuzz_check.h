#pragma once

#include <cstdio>
#include <cstdlib>

// A property of the parser that does not hold: libFuzzer keeps the input as a crash.
inline void fuzzCheck(bool holds, const char *property)
{
    if (holds)
        return;
    std::fprintf(stderr, "property violated: %s\n", property);
    std::abort();
}
