#include "SurveyDb/StringHelpers.h"

#include "Platform/Paths.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

namespace {

constexpr int kStackSize = 160;
// Sizes double from 160 while below 1000000: the largest buffer is 1310720 bytes.
constexpr size_t kMaxBuffer = 1310720;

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
  return collapseRuns(text, to);
}

void ToUpper(std::string& text) {
  for (char& c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 'a' && b <= 'z') c = static_cast<char>(b - 'a' + 'A');
  }
}

QString GetProgramDataPath() { return QString::fromStdString(platform::dataFolder()); }

QString GetGuiIniPath() { return QString("%1%2").arg(GetProgramDataPath(), "gui.ini"); }
