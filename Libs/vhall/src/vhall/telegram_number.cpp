/*
 * Reads the integer in one comma-separated field of a telegram the way std::stoi would, but on a
 * pointer range with no terminating NUL and no exception: telegram_field finds the field's bounds
 * by counting commas, and read_leading_int parses the number at its start.
 */
#include "vhall/telegram_number.h"

#include <climits>
#include <cstring>

namespace vhall {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool read_leading_int(const char* begin, const char* end, int& value, std::string& error) {
  const char* p = begin;
  while (p < end && is_space(*p)) ++p;
  bool negative = false;
  // The sign is consumed whether it is '+' or '-'; a sign with no digit after it fails in the
  // check that follows.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p >= end || *p < '0' || *p > '9') {
    error = "invalid stoi argument";
    return false;
  }
  // Stops as soon as the magnitude leaves the int range: no overflow
  // however many digits follow.
  long long number = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    number = number * 10 + (*p - '0');
    // INT_MAX + 1 is let through so that "-2147483648" becomes INT_MIN once negated; "2147483648"
    // without a sign is then caught by the range check below.
    if (number > static_cast<long long>(INT_MAX) + 1) {
      error = "stoi argument out of range";
      return false;
    }
  }
  if (negative) number = -number;
  if (number > INT_MAX || number < INT_MIN) {
    error = "stoi argument out of range";
    return false;
  }
  value = static_cast<int>(number);
  return true;
}

bool telegram_field(const char* text, std::size_t length, std::size_t index, const char*& begin, const char*& end) {
  if (text == nullptr) return false;
  const char* const stop = text + length;
  const char* p = text;
  // Skips `index` commas: for "$VTQEL,24,..." and index 1, p ends just after the first comma.
  for (std::size_t i = 0; i < index; ++i) {
    const void* comma = std::memchr(p, ',', static_cast<std::size_t>(stop - p));
    if (comma == nullptr) return false;
    p = static_cast<const char*>(comma) + 1;
  }
  const void* comma = std::memchr(p, ',', static_cast<std::size_t>(stop - p));
  begin = p;
  // The last field has no trailing comma and runs to the end of the text.
  end = comma != nullptr ? static_cast<const char*>(comma) : stop;
  return true;
}

bool read_telegram_number(const char* text, std::size_t length, int& number, std::string& error) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!telegram_field(text, length, 1, begin, end)) {
    error = "invalid stoi argument";
    return false;
  }
  return read_leading_int(begin, end, number, error);
}

}  // namespace vhall
