#pragma once
// Conversions of values read from datagrams into integers, defined for every
// input (NaN, infinities and values out of range included).

#include <cstdint>
#include <limits>

namespace numcast {

// Truncation toward zero of a value from the datagram; `fallback` when it is
// not finite or does not fit [lo, hi]. (The cast truncates; the range test
// comes first so that it is always defined.)
inline int64_t truncIn(double v, int64_t lo, int64_t hi, int64_t fallback) {
  if (!(v > static_cast<double>(lo) - 1.0 && v < static_cast<double>(hi) + 1.0)) return fallback;  // NaN too
  return static_cast<int64_t>(v);
}
inline int32_t toInt32(double v, int32_t fallback) {
  return static_cast<int32_t>(truncIn(v, INT32_MIN, INT32_MAX, fallback));
}
// Saturating truncation into a narrower type (NaN gives 0).
template <typename T>
inline T saturate(double v) {
  if (v != v) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace numcast
