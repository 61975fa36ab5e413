#include "vuzoZER_RT/depths/Tide.h"

#include "vuzoZER_RT/common/NumberText.h"

#include <Platform/Paths.h>
#include <SurveyDb/StringHelpers.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string_view>

CTidelist predictedTides;
CTidelist realtimeTides;

namespace {

log4cplus::Logger tideLogger() { return log4cplus::Logger::getInstance("CmakeDepths"); }

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

int digitsValue(std::string_view text) {
  int v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  return v;
}

// floor(x / d) for d > 0.
int64_t floorDiv(int64_t x, int64_t d) {
  const int64_t q = x / d;
  return (x % d != 0 && x < 0) ? q - 1 : q;
}

// The tide in centimetres of a decimal number of metres as written: the floor
// of the written value times 100, taken from the digits, so "0.29" gives 29
// (the nearest double times 100 lies just below 29) and "0.295" gives 29.
// `number` is what std::from_chars read: an optional '-', digits with an
// optional '.', and an optional exponent. False when it does not fit.
bool writtenCentimetres(std::string_view number, int32_t& cm) {
  size_t i = 0;
  const bool negative = i < number.size() && number[i] == '-';
  if (negative) ++i;
  std::string digits;  // the significant digits, leading zeros dropped
  int64_t point = 0;   // digits before the decimal point, counted from digits' start
  bool afterPoint = false;
  for (; i < number.size(); ++i) {
    const char c = number[i];
    if (c == '.') {
      afterPoint = true;
    } else if (c >= '0' && c <= '9') {
      if (digits.empty() && c == '0') {
        if (afterPoint) --point;  // a zero just after the point shifts the value down
        continue;
      }
      digits.push_back(c);
      if (!afterPoint) ++point;
    } else {
      break;  // 'e' or 'E'
    }
  }
  if (i < number.size()) {
    size_t e = i + 1;  // after the 'e'; from_chars takes a '-' but no '+'
    if (e < number.size() && number[e] == '+') ++e;
    int64_t exponent = 0;
    const auto res = std::from_chars(number.data() + e, number.data() + number.size(), exponent);
    if (res.ec != std::errc()) return false;
    point += exponent;
  }
  if (digits.empty()) {
    cm = 0;
    return true;
  }
  point += 2;  // centimetres
  if (point > 10) return false;  // far beyond any int32 of centimetres
  int64_t whole = 0;
  bool fraction = false;  // digits below the centimetre that are not all zero
  for (int64_t k = 0; k < static_cast<int64_t>(digits.size()); ++k) {
    if (k < point)
      whole = whole * 10 + (digits[static_cast<size_t>(k)] - '0');
    else if (digits[static_cast<size_t>(k)] != '0')
      fraction = true;
  }
  for (int64_t k = static_cast<int64_t>(digits.size()); k < point; ++k) whole *= 10;
  const int64_t value = negative ? -whole - (fraction ? 1 : 0) : whole;
  if (value < -2147483647LL || value > 2147483647LL) return false;
  cm = static_cast<int32_t>(value);
  return true;
}

// A tide in metres at the start of text (after blanks and an optional '+'):
// its value and its centimetres as written. With whole set nothing but blanks
// may follow the number.
bool parseTideMetres(std::string_view text, bool whole, double& metres, int32_t& cm) {
  if (!parseNumber(text, metres, whole)) return false;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  double ignored = 0;
  const auto res = std::from_chars(text.data() + i, text.data() + text.size(), ignored);
  return writtenCentimetres(text.substr(i, static_cast<size_t>(res.ptr - (text.data() + i))), cm);
}

void refuseTideLine(const std::string& line, const char* reason) {
  LOG4CPLUS_WARN(tideLogger(), "parseTideSentence(): Tide line refused (" << reason << "): " << LogSafeText(line));
}

}  // namespace

// ---------------------------------------------------------------------------
// CTidelist

CTidelist::~CTidelist() { clearLocked(); }

void CTidelist::addLocked(int64_t timeMs, int32_t tideCm) {
  auto* rec = new CTideRec(timeMs, tideCm);
  // Records mostly arrive in time order: look for the place from the end.
  CTideRec* after = last;
  while (after != nullptr && after->timeMs > timeMs) after = after->prev;
  if (after == nullptr) {
    rec->next = first;
    if (first != nullptr) first->prev = rec;
    first = rec;
    if (last == nullptr) last = rec;
  } else {
    rec->prev = after;
    rec->next = after->next;
    if (after->next != nullptr) {
      after->next->prev = rec;
    } else {
      last = rec;
    }
    after->next = rec;
  }
  ++addedCount;
  cacheValid = false;
}

void CTidelist::clearLocked() {
  CTideRec* rec = first;
  while (rec != nullptr) {
    CTideRec* next = rec->next;
    delete rec;
    rec = next;
  }
  first = last = cursor = nullptr;
  cacheValid = false;
  cachedKey = 0;
  cachedCm = 0;
}

void CTidelist::swapRecordsLocked(CTidelist& other) {
  std::swap(first, other.first);
  std::swap(last, other.last);
  cursor = other.cursor = nullptr;
  cacheValid = other.cacheValid = false;
}

void CTidelist::add(int64_t timeMs, int32_t tideCm) {
  std::lock_guard<std::mutex> lock(m_mutex);
  addLocked(timeMs, tideCm);
}

void CTidelist::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  clearLocked();
}

bool CTidelist::hasRecords() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return first != nullptr;
}

int32_t CTidelist::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  int32_t n = 0;
  for (const CTideRec* r = first; r != nullptr; r = r->next) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Times and interpolation

int64_t tideTimeMs(int32_t date, int32_t time, int64_t extraMs) {
  struct tm tmv {};
  tmv.tm_year = date / 10000 - 1900;
  tmv.tm_mon = (date / 100) % 100 - 1;
  tmv.tm_mday = date % 100;
  tmv.tm_hour = time / 10000;
  tmv.tm_min = (time / 100) % 100;
  tmv.tm_sec = time % 100;
  const time_t seconds = timegm(&tmv);
  return static_cast<int64_t>(seconds) * 1000 + extraMs;
}

int interpolateTide(int64_t key, CTidelist& list, int32_t& cm) {
  if (list.cacheValid && key == list.cachedKey) {
    cm = list.cachedCm;
    return 0;
  }
  CTideRec* first = list.first;
  CTideRec* last = list.last;
  if (first == nullptr || last == nullptr) return kNoTideValue;
  if (key < first->timeMs) {
    if (first->timeMs - key <= kTideBridgeMs) {
      cm = first->tideCm;
      return 0;
    }
    list.cacheValid = false;
    return kNoTideValue;
  }
  if (key >= last->timeMs) {
    if (key - last->timeMs <= kTideBridgeMs) {
      cm = last->tideCm;
      return 0;
    }
    list.cacheValid = false;
    return kNoTideValue;
  }

  // From the cursor only when it lies before the key: at a time that several
  // records share, the walk from the first record finds the pair ending at
  // the first of them, and so must a walk from the cursor.
  CTideRec* start = first;
  if (list.cursor != nullptr && list.cursor->timeMs > first->timeMs && list.cursor->timeMs < key) {
    start = list.cursor;
  }
  for (CTideRec* r = start; r != nullptr && r->next != nullptr; r = r->next) {
    const CTideRec* n = r->next;
    const int64_t t1 = r->timeMs;
    const int64_t t2 = n->timeMs;
    if (!(t1 <= key && key <= t2)) continue;
    list.cursor = r;
    const int32_t c1 = r->tideCm;
    const int32_t c2 = n->tideCm;
    if (t2 - t1 <= kTideBridgeMs) {
      int32_t value = c1;
      if (t1 != t2 && c1 != c2) {
        // floor(c1 + (key - t1)·(c2 - c1) / (t2 - t1)) in exact integers: a
        // key where the line crosses a whole centimetre gets that centimetre,
        // where a rounded slope would give one less. The gap is at most
        // 7,200,000 ms and the tides fit 32 bits, so the products fit 64 bits.
        const int64_t dt = t2 - t1;
        value = static_cast<int32_t>(
            floorDiv(static_cast<int64_t>(c1) * dt + (key - t1) * (static_cast<int64_t>(c2) - c1), dt));
      }
      list.cachedKey = key;
      list.cachedCm = value;
      list.cacheValid = true;
      cm = value;
      return 0;
    }
    if (key - t1 <= kTideBridgeMs - 1) {
      cm = c1;
      return 0;
    }
    if (t2 - key <= kTideBridgeMs - 1) {
      cm = c2;
      return 0;
    }
    return kNoTideValue;
  }
  return kNoTideValue;
}

namespace {

int tideFromList(CTidelist& list, int32_t date, int32_t time, int32_t& cm) {
  const int64_t key = tideTimeMs(date, time, 0);
  std::lock_guard<std::mutex> lock(list.mutex());
  if (list.emptyLocked()) return kNoTideValue;
  return interpolateTide(key, list, cm) == 0 ? 0 : kNoTideValue;
}

}  // namespace

int tideFromPredicted(int32_t date, int32_t time, int32_t& cm) {
  return tideFromList(predictedTides, date, time, cm);
}

int tideFromRealtime(int32_t date, int32_t time, int32_t& cm) {
  return tideFromList(realtimeTides, date, time, cm);
}

int tideForTime(int32_t date, int32_t time, int32_t& cm) {
  if (tideFromRealtime(date, time, cm) == 0) return 0;
  if (tideFromPredicted(date, time, cm) == 0) return 0;
  return kNoTideValue;
}

bool hasPredictedTide() { return predictedTides.hasRecords(); }
bool hasRealtimeTide() { return realtimeTides.hasRecords(); }

// ---------------------------------------------------------------------------
// Tide line

int parseTideSentence(const std::string& line, const char* logPath) {
  const std::string_view text(line);
  if (text.empty() || text[0] != '$') {
    refuseTideLine(line, "no leading $");
    return -1;
  }
  const size_t c1 = text.find(',');
  if (c1 == std::string_view::npos || c1 >= 20) {
    refuseTideLine(line, "no first field");
    return -1;
  }
  if (text.substr(0, c1).find("TIDE") == std::string_view::npos) {
    refuseTideLine(line, "not a TIDE sentence");
    return -1;
  }
  const size_t c2 = text.find(',', c1 + 1);
  if (c2 == std::string_view::npos || c2 - (c1 + 1) >= 20) {
    refuseTideLine(line, "no time field");
    return -1;
  }
  const std::string_view stamp = text.substr(c1 + 1, c2 - c1 - 1);
  if ((stamp.size() != 12 && stamp.size() != 14) || !allDigits(stamp)) {
    refuseTideLine(line, "time is not YYYYMMDDhhmm or YYYYMMDDhhmmss");
    return -1;
  }
  const size_t star = text.find('*', c2 + 1);
  if (star == std::string_view::npos || star - (c2 + 1) >= 20) {
    refuseTideLine(line, "no tide field");
    return -1;
  }
  double metres = 0.0;
  int32_t cm = 0;
  if (!parseTideMetres(text.substr(c2 + 1, star - c2 - 1), true, metres, cm)) {
    refuseTideLine(line, "tide is not a number");
    return -1;
  }
  const int year = digitsValue(stamp.substr(0, 4));
  const int month = digitsValue(stamp.substr(4, 2));
  const int day = digitsValue(stamp.substr(6, 2));
  const int hour = digitsValue(stamp.substr(8, 2));
  const int minute = digitsValue(stamp.substr(10, 2));
  const int second = stamp.size() == 14 ? digitsValue(stamp.substr(12, 2)) : 0;
  if (year < 1970 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 ||
      minute > 60 || second > 60) {
    refuseTideLine(line, "date or time out of range");
    return -1;
  }
  const int32_t date = year * 10000 + month * 100 + day;
  const int32_t time = hour * 10000 + minute * 100 + second;
  realtimeTides.add(tideTimeMs(date, time, 0), cm);

  if (logPath != nullptr && logPath[0] != '\0') {
    const std::string path = platform::mapWindowsPath(logPath);
    if (FILE* f = std::fopen(path.c_str(), "a")) {
      std::fseek(f, 0, SEEK_END);
      if (std::ftell(f) == 0) std::fputs("( Tide )\n", f);
      std::fprintf(f, "%d%06d %s\n", date, time, fixedText(metres, 2).c_str());
      std::fclose(f);
    } else {
      LOG4CPLUS_WARN(tideLogger(), "parseTideSentence(): cannot write the tide log " << path);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Predicted tide file

int readPredictedTide(const char* path) {
  if (path == nullptr) return -1;
  const std::string hostPath = platform::mapWindowsPath(path);
  std::ifstream in(hostPath, std::ios::binary);
  if (!in.is_open()) return -1;

  // Built aside, then swapped in: readers never see a half-read list.
  CTidelist fresh;
  std::string line;
  std::getline(in, line);  // heading line
  int lineNo = 1;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    double metres = 0.0;
    int32_t cm = 0;
    if (std::sscanf(line.c_str(), "%4d%2d%2d%2d%2d%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &used) != 6 ||
        !parseTideMetres(std::string_view(line).substr(static_cast<size_t>(used)), false, metres, cm)) {
      LOG4CPLUS_WARN(tideLogger(), "readPredictedTide(): line " << lineNo << " of " << hostPath
                                                                << " skipped: no date, time and tide");
      continue;
    }
    fresh.addLocked(tideTimeMs(year * 10000 + month * 100 + day, hour * 10000 + minute * 100 + second, 0),
                    cm);
  }
  {
    std::lock_guard<std::mutex> lock(predictedTides.mutex());
    predictedTides.swapRecordsLocked(fresh);
    predictedTides.addedCount += fresh.addedCount;
    if (std::getenv("DEBUG") != nullptr) {
      for (const CTideRec* r = predictedTides.first; r != nullptr; r = r->next) {
        std::printf("Tide: %" PRId64 " %d\n", r->timeMs, r->tideCm);
      }
    }
  }
  return 0;  // the old records go with `fresh`
}
