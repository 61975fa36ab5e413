/*
 * Formats a printf-style text against a typed argument list, but only when the two agree. parse
 * splits the text into literal pieces and conversions. It rejects '*', '$', %n, unknown letters
 * and any width or precision longer than four digits. fits then checks each conversion against the
 * kind of the argument at the same position. When every check passes, CheckedFormat joins the
 * literals with each rendered argument: %s goes through text, which cuts and pads by hand, and
 * every other conversion goes through one, which rebuilds a single-conversion format for snprintf;
 * on any mismatch the format text is returned as it is.
 */
#include "SurveyDb/CheckedFormat.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace {

// One parsed conversion; spec and length are kept apart so that one can re-emit the spec with a
// length of its own choosing.
struct Conversion {
  std::string spec;  // flags, width and precision, without '%' and length
  std::string length;
  char conv;
};

// Splits fmt into literal pieces and conversions; false for anything we do not honour.
bool parse(const char* fmt, std::vector<std::string>& literals, std::vector<Conversion>& conversions) {
  // Text gathered since the last conversion. After a successful parse there is always one more
  // literal than conversions, and literals[i] comes before conversion i; for example "a%db" gives
  // literals {"a","b"} and one conversion.
  std::string literal;
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      literal.push_back(*p++);
      continue;
    }
    ++p;
    // "%%" becomes a literal percent sign and produces no conversion, so it takes no argument.
    if (*p == '%') {
      literal.push_back('%');
      ++p;
      continue;
    }
    Conversion c;
    while (*p && std::strchr("-+ #0'", *p)) c.spec.push_back(*p++);
    // Widths and precisions of at most four digits.
    for (int digits = 0; *p >= '0' && *p <= '9'; ++digits) {
      // A fifth digit fails the whole parse, which keeps a width or precision at 9999 or less.
      if (digits == 4) return false;
      c.spec.push_back(*p++);
    }
    if (*p == '.') {
      c.spec.push_back(*p++);
      for (int digits = 0; *p >= '0' && *p <= '9'; ++digits) {
        if (digits == 4) return false;
        c.spec.push_back(*p++);
      }
    }
    while (*p && std::strchr("hlLqjzt", *p)) c.length.push_back(*p++);
    // A '%' at the end of the text, or followed only by flags, width or length, has no conversion
    // letter.
    if (!*p) return false;
    c.conv = *p++;
    if (!std::strchr("diouxXeEfFgGaAcsp", c.conv)) return false;  // %n, '*', '$' and unknown ones
    literals.push_back(literal);
    literal.clear();
    conversions.push_back(c);
  }
  // The text after the last conversion, which may be empty.
  literals.push_back(literal);
  return true;
}

// Integer conversions take signed and unsigned arguments alike because one reapplies the length
// itself; floating conversions take only Real with no length, l or L; %s and %p take no length at
// all.
bool fits(const Conversion& c, const FormatArg& a) {
  switch (c.conv) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
      if (c.conv == 'c' && !c.length.empty()) return false;  // wide characters
      return a.kind == FormatArg::Integer || a.kind == FormatArg::Unsigned;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      return a.kind == FormatArg::Real && (c.length.empty() || c.length == "l" || c.length == "L");
    case 's':
      return a.kind == FormatArg::Text && c.length.empty();
    case 'p':
      return a.kind == FormatArg::Pointer && c.length.empty();
  }
  return false;
}

// snprintf of one conversion with its one argument, as long as it comes out
// (a width or precision may ask for up to 9999 characters).
template <class T>
std::string printed(const std::string& f, T value) {
  // snprintf returns the full length even when it had to cut the output. A longer result is
  // therefore printed a second time into a string of exactly that size: width 1000 gives n = 1000,
  // and the second call gets room for 1001 bytes including the terminator.
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
  // A negative return means snprintf failed, and the conversion then contributes nothing.
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, f.c_str(), value);
  return out;
}

std::string one(const Conversion& c, const FormatArg& a) {
  std::string f = "%" + c.spec;
  switch (c.conv) {
    case 'c':
      // %c is passed an int, as variadic promotion requires; an Unsigned argument goes through
      // long long first.
      return printed(f + "c", static_cast<int>(a.kind == FormatArg::Integer ? a.i : static_cast<long long>(a.u)));
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
      // Apply the length as the C rules would, then format 64 bits wide.
      const bool isSigned = c.conv == 'd' || c.conv == 'i';
      // raw holds all 64 bits, and the length then narrows them as C would. With no length,
      // 4294967295u under %d becomes int -1 and prints "-1", while under %u it stays 4294967295;
      // the lengths l, ll, j, z, t, q and L keep all 64 bits.
      unsigned long long raw = a.kind == FormatArg::Integer ? static_cast<unsigned long long>(a.i) : a.u;
      if (c.length == "hh") raw = isSigned ? static_cast<unsigned long long>(static_cast<signed char>(raw))
                                          : static_cast<unsigned char>(raw);
      else if (c.length == "h") raw = isSigned ? static_cast<unsigned long long>(static_cast<short>(raw))
                                              : static_cast<unsigned short>(raw);
      else if (c.length.empty()) raw = isSigned ? static_cast<unsigned long long>(static_cast<int>(raw))
                                               : static_cast<unsigned>(raw);
      // The parsed length is replaced by "ll", so the value passed always matches the format that
      // snprintf sees.
      const std::string g = f + "ll" + c.conv;
      return isSigned ? printed(g, static_cast<long long>(raw)) : printed(g, raw);
    }
    case 's':
      return std::string();  // handled by the caller (any length)
    case 'p':
      return printed(f + "p", a.p);
    default:
      // Floating conversions: the parsed l or L is dropped and a double is passed, which matches
      // the bare conversion.
      return printed(f + c.conv, a.d);
  }
}

// Only the '-' flag has an effect here, and padding is always blanks. For example, spec "-8.3"
// with "abcdef" gives "abc" followed by five blanks.
std::string text(const Conversion& c, const FormatArg& a) {
  // Width and precision of %s by hand: the text may be longer than any buffer.
  bool left = c.spec.find('-') != std::string::npos;
  size_t width = 0, precision = std::string::npos;
  size_t i = 0;
  while (i < c.spec.size() && std::strchr("-+ #0'", c.spec[i])) ++i;
  while (i < c.spec.size() && c.spec[i] >= '0' && c.spec[i] <= '9') width = width * 10 + (c.spec[i++] - '0');
  if (i < c.spec.size() && c.spec[i] == '.') {
    precision = 0;
    ++i;
    while (i < c.spec.size() && c.spec[i] >= '0' && c.spec[i] <= '9') precision = precision * 10 + (c.spec[i++] - '0');
  }
  std::string s = a.s.substr(0, std::min(precision, a.s.size()));
  if (s.size() < width) {
    const std::string pad(width - s.size(), ' ');
    s = left ? s + pad : pad + s;
  }
  return s;
}

}  // namespace

std::string CheckedFormat(const char* fmt, const std::vector<FormatArg>& args, bool* matched) {
  if (matched) *matched = false;
  // A null format gives an empty string, not the format.
  if (!fmt) return std::string();
  std::vector<std::string> literals;
  std::vector<Conversion> conversions;
  // A parse failure or a count mismatch returns fmt unchanged, with matched left false.
  if (!parse(fmt, literals, conversions) || conversions.size() != args.size()) return fmt;
  for (size_t i = 0; i < args.size(); ++i)
    if (!fits(conversions[i], args[i])) return fmt;
  std::string out = literals[0];
  for (size_t i = 0; i < args.size(); ++i) {
    out += conversions[i].conv == 's' ? text(conversions[i], args[i]) : one(conversions[i], args[i]);
    out += literals[i + 1];
  }
  if (matched) *matched = true;
  return out;
}
