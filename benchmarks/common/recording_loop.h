#pragma once
// A recording of the sounder's stream replayed in a loop: each loop moves its
// datagrams on, so the stream stays continuous in time (the positions start
// over).

#include <vhall/le_bytes.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// One datagram of the recording for its next loop: the wire time (and a
// "#SPO"'s time from the sensor) later by `ns`, a "#MRZ" partition's ping
// counter on by `pings`.
inline void moveOneLoopOn(char* datagram, std::int64_t ns, std::uint16_t pings) {
  auto addTime = [ns](char* at) {
    const std::int64_t t = std::int64_t(vhall::le::u32(at)) * 1000000000LL + vhall::le::u32(at + 4) + ns;
    vhall::le::put_u32(at, static_cast<std::uint32_t>(t / 1000000000LL));
    vhall::le::put_u32(at + 4, static_cast<std::uint32_t>(t % 1000000000LL));
  };
  addTime(datagram + 12);
  if (std::memcmp(datagram + 4, "#SPO", 4) == 0) addTime(datagram + 28);
  if (std::memcmp(datagram + 4, "#MRZ", 4) == 0)
    vhall::le::put_u16(datagram + 26, static_cast<std::uint16_t>(vhall::le::u16(datagram + 26) + pings));
}
