/*
 * Formats printf-style text into strings, using a stack buffer first and then one capped heap
 * buffer for longer text. It collapses runs of a path separator and can switch every separator to
 * one kind. It makes outside bytes fit one log line: printable ASCII and well-formed UTF-8 are
 * kept, and every other byte is escaped. No state is kept between calls.
 */
#include "SurveyDb/StringHelpers.h"

#include "Platform/Paths.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

namespace {

// Texts of up to 159 characters plus the terminator fit here, so vformat needs no heap for them.
constexpr int kStackSize = 160;
// Sizes double from 160 while below 1000000: the largest buffer is 1310720 bytes.
constexpr size_t kMaxBuffer = 1310720;

// Drops each sep that directly follows a sep already copied, so "a//b" gives "a/b"; runs of any
// other character pass unchanged.
std::string collapseRuns(const std::string& in, char sep) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c == sep && !out.empty() && out.back() == sep) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

void std::stringEx::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  assign(text);
}

// Each vsnprintf call uses up its argument list, so every attempt works on its own va_copy and
// args stays intact for the second pass.
std::string vformat(const char* fmt, va_list args) {
  if (!fmt) return std::string();
  char stackBuf[kStackSize];
  va_list attempt;
  va_copy(attempt, args);
  const int needed = std::vsnprintf(stackBuf, sizeof stackBuf, fmt, attempt);
  va_end(attempt);
  if (needed < 0) return std::string();
  if (needed < kStackSize) return std::string(stackBuf);

  // The text needs needed + 1 bytes; the buffer never grows past the cap.
  const size_t size = std::min(static_cast<size_t>(needed) + 1, kMaxBuffer);
  // For needed = 200 the buffer is 201 bytes; for needed = 2000000 it is kMaxBuffer, and vsnprintf
  // cuts the text to 1310719 characters plus the terminator.
  std::unique_ptr<char[]> heap(new char[size]);
  va_copy(attempt, args);
  const int again = std::vsnprintf(heap.get(), size, fmt, attempt);
  va_end(attempt);
  if (again < 0) return std::string();
  return std::string(heap.get());
}

std::string CollapseSeparators(const std::string& path) {
  return collapseRuns(collapseRuns(path, '/'), '\\');
}

std::string NormalizeSeparators(const std::string& path, bool toSlash) {
  std::string text = CollapseSeparators(path);
  const char from = toSlash ? '\\' : '/';
  const char to = toSlash ? '/' : '\\';
  for (char& c : text)
    if (c == from) c = to;
  // Mixed runs such as "a/\b" survive the first collapse; after mapping they read "a//b", so a
  // second collapse gives "a/b".
  return collapseRuns(text, to);
}

namespace {

void appendEscape(std::string& out, unsigned char b) {
  static const char kHex[] = "0123456789abcdef";
  switch (b) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\x";
      // High nibble, then low nibble: 0x1b becomes "\x1b".
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
  }
}

// Length of the well-formed UTF-8 sequence at p (of at most n bytes) whose
// code point may stand in a log line; 0 when there is none.
std::size_t printableSequence(const unsigned char* p, std::size_t n) {
  const unsigned char b = p[0];
  std::size_t len = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    if (b == 0xe0) low = 0xa0;   // no overlong forms
    if (b == 0xed) high = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    if (b == 0xf0) low = 0x90;
    if (b == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end of the n bytes, or whose second byte lies outside [low, high],
  // is rejected: E0 80 80 fails because low is 0xa0.
  if (n < len || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  // C1 controls (U+0080..U+009F) and the line and paragraph separators.
  if (b == 0xc2 && p[1] <= 0x9f) return 0;
  if (b == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9)) return 0;
  return len;
}

}  // namespace

std::string LogSafeText(const char* bytes, std::size_t length, std::size_t maxBytes) {
  std::string out;
  if (bytes == nullptr) return out;
  // A UTF-8 sequence split by this limit is escaped byte by byte, since printableSequence sees
  // only the n - i bytes left.
  const std::size_t n = std::min(length, maxBytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
      ++i;
    } else if (b < 0x80) {
      appendEscape(out, b);
      ++i;
    } else if (const std::size_t len = printableSequence(p + i, n - i)) {
      out.append(bytes + i, len);
      i += len;
    } else {
      appendEscape(out, b);
      ++i;
    }
  }
  return out;
}

void ToUpper(std::string& text) {
  for (char& c : text) {
    // The cast keeps bytes above 127 from comparing as negative chars; they stay unchanged.
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 'a' && b <= 'z') c = static_cast<char>(b - 'a' + 'A');
  }
}

QString GetProgramDataPath() { return QString::fromStdString(platform::dataFolder()); }

QString GetGuiIniPath() { return QString("%1%2").arg(GetProgramDataPath(), "gui.ini"); }
