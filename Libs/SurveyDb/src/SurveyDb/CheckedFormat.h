#pragma once
// printf-style formatting of a format text that comes from outside (the
// operator message catalogue): the arguments are applied only when every
// conversion matches an argument of a fitting kind, in number and order;
// "%n" and "*" widths are never honoured. Otherwise the text is kept as it
// stands. A bad catalogue text never crashes the process.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

struct FormatArg {
  enum Kind { Integer, Unsigned, Real, Text, Pointer } kind;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  std::string s;
  const void* p = nullptr;

  template <class T, std::enable_if_t<std::is_integral<T>::value && std::is_signed<T>::value, int> = 0>
  FormatArg(T v) : kind(Integer), i(v) {}
  template <class T, std::enable_if_t<std::is_integral<T>::value && !std::is_signed<T>::value, int> = 0>
  FormatArg(T v) : kind(Unsigned), u(v) {}
  template <class T, std::enable_if_t<std::is_enum<T>::value, int> = 0>
  FormatArg(T v) : kind(Integer), i(static_cast<long long>(v)) {}
  FormatArg(double v) : kind(Real), d(v) {}
  FormatArg(float v) : kind(Real), d(v) {}
  FormatArg(const char* v) : kind(Text), s(v ? v : "(null)") {}
  FormatArg(char* v) : FormatArg(static_cast<const char*>(v)) {}
  FormatArg(const std::string& v) : kind(Text), s(v) {}
  FormatArg(const QByteArray& v) : kind(Text), s(v.constData(), static_cast<size_t>(v.size())) {}
  FormatArg(const QString& v) : FormatArg(v.toLocal8Bit()) {}
  FormatArg(const void* v) : kind(Pointer), p(v) {}
};

// The formatted text, or fmt unchanged when the conversions and the arguments do not match.
// matched (optional) tells which of the two happened.
std::string CheckedFormat(const char* fmt, const std::vector<FormatArg>& args, bool* matched = nullptr);
