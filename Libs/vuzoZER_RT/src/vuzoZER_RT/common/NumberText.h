#pragma once
// Locale-independent number text for the tide and geoid files and lines (the
// process runs with the user's locale, whose decimal mark may be a comma).

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

// Reads a decimal number after optional blanks and an optional '+'. With whole
// set the number must fill the text up to trailing blanks; otherwise anything
// may follow it (as scanf's "%f" does). The number must be finite.
inline bool parseNumber(std::string_view text, double& value, bool whole) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size()) return false;
  double v = 0.0;
  const char* begin = text.data() + i;
  const char* end = text.data() + text.size();
  const auto res = std::from_chars(begin, end, v, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr == begin || !std::isfinite(v)) return false;
  if (whole) {
    for (const char* p = res.ptr; p < end; ++p) {
      if (*p != ' ' && *p != '\t') return false;
    }
  }
  value = v;
  return true;
}

// The value in fixed notation with the given number of decimals ("%.*f" in the C locale).
inline std::string fixedText(double value, int decimals) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (res.ec == std::errc()) return std::string(buf, res.ptr);
  // Too long for the usual buffer (a value above 1e60 or so, or many
  // decimals): every digit of it, at most 309 before the point.
  std::string text(312 + static_cast<size_t>(decimals < 0 ? 0 : decimals), '\0');
  const auto all = std::to_chars(&text[0], &text[0] + text.size(), value, std::chars_format::fixed, decimals);
  text.resize(all.ec == std::errc() ? static_cast<size_t>(all.ptr - text.data()) : 0);
  return text;
}
