#include "SurveyDb/IntSetting.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <QtDebug>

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

std::string warningText(const char* name, const std::string& text, int fallback, int min, int max) {
  return std::string(name != nullptr ? name : "setting") + ": \"" + shown(text) + "\" is not a whole number from " +
         std::to_string(min) + " to " + std::to_string(max) + "; the default " + std::to_string(fallback) + " is used";
}

}  // namespace

bool ParseIntInRange(const std::string& text, long long min, long long max, long long& value) {
  std::size_t i = 0;
  std::size_t end = text.size();
  while (i < end && isBlank(text[i])) ++i;
  while (end > i && isBlank(text[end - 1])) --end;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == end) return false;
  // The magnitude in unsigned arithmetic, stopped before it passes 2^63 (the
  // magnitude of the most negative value): no overflow however long the text.
  const unsigned long long limit = 1ULL << 63;
  unsigned long long magnitude = 0;
  for (; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  long long number = 0;
  if (negative)
    number = magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude);
  else if (magnitude >= limit)
    return false;
  else
    number = static_cast<long long>(magnitude);
  if (number < min || number > max) return false;
  value = number;
  return true;
}

int IntSetting(const char* name, const char* text, int fallback, int min, int max, std::string& warning) {
  warning.clear();
  if (text == nullptr || *text == '\0') return fallback;
  long long value = 0;
  if (ParseIntInRange(text, min, max, value)) return static_cast<int>(value);
  warning = warningText(name, text, fallback, min, max);
  return fallback;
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
  const std::string bytes = text.toStdString();
  // Present but empty is not a number either.
  if (bytes.empty()) {
    WarnSettingOnce(warningText(name, bytes, fallback, min, max));
    return fallback;
  }
  std::string warning;
  const int value = IntSetting(name, bytes.c_str(), fallback, min, max, warning);
  WarnSettingOnce(warning);
  return value;
}
