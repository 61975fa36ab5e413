#pragma once
// Which two fans of a dual-head sounder may be the two heads of one ping.
// Both heads of a ping arrive together; a fan that waits far longer than
// that has lost its partner, and once the 16-bit ping counter has come
// round it would otherwise pair with a later ping of the same counter.
// Shared by the ping conversion and by the depth tail's edge collection.

#include <cstdint>

namespace vhall {

// Fans more than this many pings apart (either way round the counter), or
// further apart than this in header time, never pair.
constexpr int max_fan_ping_distance = 64;
constexpr std::int64_t max_fan_age_ns = 10LL * 1000000000LL;

inline bool fans_may_pair(std::uint16_t counter_a, std::int64_t time_a_ns, std::uint16_t counter_b,
                          std::int64_t time_b_ns)
{
    // Distance both ways round the 16-bit counter.
    const int distance = static_cast<std::int16_t>(static_cast<std::uint16_t>(counter_a - counter_b));
    if (distance > max_fan_ping_distance || distance < -max_fan_ping_distance)
        return false;
    // Without overflow for any two times.
    const std::uint64_t apart = time_a_ns >= time_b_ns
                                    ? static_cast<std::uint64_t>(time_a_ns) - static_cast<std::uint64_t>(time_b_ns)
                                    : static_cast<std::uint64_t>(time_b_ns) - static_cast<std::uint64_t>(time_a_ns);
    return apart <= static_cast<std::uint64_t>(max_fan_age_ns);
}

}  // namespace vhall
