#pragma once

#include <cstddef>
#include <cstdint>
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

// Qt's JSON parser leaks on repeated keys (lsan.supp); its leak is told apart by
// QJsonDocument::fromJson in the allocation's stack, which ASan records to a bounded depth and
// the parser descends two frames per nesting level. Inputs nested deeper (brackets counted,
// strings or not) are left out, so that every leak report shows whose it is.
constexpr int JSON_NESTING_SHOWN = 64;

inline bool nestedDeeperThanShown(const std::uint8_t *data, std::size_t size)
{
    int depth = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '[' || data[i] == '{')
            ++depth;
        else if (data[i] == ']' || data[i] == '}')
            --depth;
        if (depth > JSON_NESTING_SHOWN)
            return true;
    }
    return false;
}
