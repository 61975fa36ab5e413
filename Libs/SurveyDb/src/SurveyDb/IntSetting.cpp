#include "SurveyDb/IntSetting.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <QtDebug>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text as a log line may show it: at most 40 characters, control and
// other non-printing bytes as "\xNN".
std::string shown(const std::string& text) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  const std::size_t limit = 40;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

std::string quoted(const char* name, const std::string& text) {
  return std::string(name != nullptr ? name : "setting") + ": \"" + shown(text) + "\"";
}

// The decimal number of the text; a number beyond long long, however long
// its text, is held to long long's limits (`beyond` set): no overflow.
// Whole: blanks around it and a sign allowed, nothing else (false for any
// other text). Leading, as atoi reads it: blanks, a sign, then the digits up
// to the first other character; no digit gives 0. With `prefixed` (leading
// only), as scanf's %i and strtol with base 0 read it: "0x" or "0X" before a
// hexadecimal digit starts a hexadecimal number, another leading 0 an octal
// one.
bool readNumber(const std::string& text, bool leading, long long& value, bool& beyond, bool prefixed = false) {
  beyond = false;
  std::size_t i = 0;
  std::size_t end = text.size();
  while (i < end && isBlank(text[i])) ++i;
  if (!leading) {
    while (end > i && isBlank(text[end - 1])) --end;
  }
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == end && !leading) return false;
  unsigned base = 10;
  if (leading && prefixed && i < end && text[i] == '0') {
    base = 8;
    if (i + 2 < end && (text[i + 1] == 'x' || text[i + 1] == 'X') && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      base = 16;
      i += 2;
    }
  }
  const auto digitOf = [base](char c, unsigned& digit) {
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    return digit < base;
  };
  // The magnitude in unsigned arithmetic, stopped at 2^63 (the magnitude of
  // the most negative value).
  const unsigned long long limit = 1ULL << 63;
  unsigned long long magnitude = 0;
  for (; i < end; ++i) {
    unsigned digit = 0;
    if (!digitOf(text[i], digit)) {
      if (leading) break;
      return false;
    }
    if (beyond) continue;
    if (magnitude > (limit - digit) / base) {
      beyond = true;
      continue;
    }
    magnitude = magnitude * base + digit;
  }
  if (negative) {
    value = beyond || magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude);
  } else if (beyond || magnitude >= limit) {
    beyond = true;
    value = LLONG_MAX;
  } else {
    value = static_cast<long long>(magnitude);
  }
  return true;
}

// A number held to [min, max]; `warning` says when it was changed.
int holdToRange(const char* name, const std::string& text, long long value, bool beyond, int min, int max,
                std::string& warning) {
  if (!beyond && value >= min && value <= max) return static_cast<int>(value);
  const int taken = value < min ? min : max;
  warning = quoted(name, text) + " is outside " + std::to_string(min) + " to " + std::to_string(max) + "; " +
            std::to_string(taken) + " is used";
  return taken;
}

// The value of a present text: a whole number held to [min, max], or
// `notNumber` (held to the range too) for anything else.
int settle(const char* name, const std::string& text, int notNumber, const char* notNumberIs, int min, int max,
           std::string& warning) {
  warning.clear();
  long long value = 0;
  bool beyond = false;
  if (readNumber(text, false, value, beyond)) return holdToRange(name, text, value, beyond, min, max, warning);
  const int taken = std::clamp(notNumber, min, max);
  warning = quoted(name, text) + " is not a whole number; " + notNumberIs + std::to_string(taken) + " is used";
  return taken;
}

}  // namespace

bool ParseIntInRange(const std::string& text, long long min, long long max, long long& value) {
  long long number = 0;
  bool beyond = false;
  if (!readNumber(text, false, number, beyond) || beyond || number < min || number > max) return false;
  value = number;
  return true;
}

int IntSetting(const char* name, const char* text, int fallback, int min, int max, std::string& warning) {
  warning.clear();
  if (text == nullptr || *text == '\0') return fallback;
  return settle(name, text, fallback, "the default ", min, max, warning);
}

int LeadingIntSetting(const char* name, const char* text, int min, int max, std::string& warning) {
  warning.clear();
  if (text == nullptr) return std::clamp(0, min, max);
  long long value = 0;
  bool beyond = false;
  readNumber(text, true, value, beyond, true);
  return holdToRange(name, text, value, beyond, min, max, warning);
}

void WarnSettingOnce(const std::string& warning) {
  if (warning.empty()) return;
  static std::mutex mutex;
  static std::set<std::string> given;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Bounded: a process has a few dozen settings at most.
    if (given.count(warning) != 0 || given.size() >= 256) return;
    given.insert(warning);
  }
  qWarning("%s", warning.c_str());
}

int EnvIntSetting(const char* name, int fallback, int min, int max) {
  std::string warning;
  const int value = IntSetting(name, std::getenv(name), fallback, min, max, warning);
  WarnSettingOnce(warning);
  return value;
}

int IniIntSetting(const QSettings& settings, const QString& key, const char* name, int fallback, int min, int max) {
  const QVariant stored = settings.value(key);
  if (!stored.isValid()) return fallback;
  // A value with a comma reads as a list: it is not a number either.
  const QString text = stored.type() == QVariant::StringList ? stored.toStringList().join(QLatin1Char(','))
                                                             : stored.toString();
  std::string warning;
  const int value = settle(name, text.toStdString(), 0, "", min, max, warning);
  WarnSettingOnce(warning);
  return value;
}
