#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Cuts an input into reads, as a network or a serial line might: the points follow from the
// input itself, so a run is repeatable, and reads are 1 to maxRead bytes long.
inline std::vector<std::string> splitAtPoints(const std::string &data, std::size_t maxRead)
{
    // FNV-1a of the input seeds a splitmix64 sequence.
    std::uint64_t state = 14695981039346656037ULL;
    for (const char c : data)
        state = (state ^ std::uint8_t(c)) * 1099511628211ULL;
    const auto next = [&state] {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    std::vector<std::string> reads;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t length = 1 + std::size_t(next() % maxRead);
        reads.push_back(data.substr(at, length));
        at += length;
    }
    return reads;
}
