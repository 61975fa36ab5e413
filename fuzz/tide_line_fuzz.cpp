// A tide line as the tide job hands it over (parseTideSentence with the log
// "realtimetide.tide"). A refused line adds no record and writes no log line;
// an accepted one adds exactly one record and one log line of the system's
// form, and the log reads back as a tide file with the same time and, as it
// keeps two decimals, the tide within a centimetre.
#include "FuzzSupport.h"

#include "vuzoZER_RT/depths/Tide.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

bool digits(const std::string& s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "YYYYMMDDhhmmss <metres with two decimals>".
bool logLine(const std::string& line) {
  if (!digits(line, 0, 14) || line.size() < 19 || line[14] != ' ') return false;
  size_t i = 15;
  if (line[i] == '-') ++i;
  const size_t dot = line.find('.', i);
  return dot != std::string::npos && dot > i && digits(line, i, dot - i) && dot + 3 == line.size() &&
         digits(line, dot + 1, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  static const std::string log = fuzz::dataFolder() + "realtimetide.tide";
  realtimeTides.clear();
  ::unlink(log.c_str());

  const std::string line(reinterpret_cast<const char*>(data), size);
  const int result = parseTideSentence(line, log.c_str());
  fuzz::check(result == 0 || result == -1);
  if (result != 0) {
    fuzz::check(!realtimeTides.hasRecords());
    fuzz::check(::access(log.c_str(), F_OK) != 0);
    return 0;
  }
  fuzz::check(realtimeTides.size() == 1);
  int64_t key = 0;
  int32_t cm = 0;
  {
    std::lock_guard<std::mutex> lock(realtimeTides.mutex());
    key = realtimeTides.first->timeMs;
    cm = realtimeTides.first->tideCm;
    int32_t found = 0;
    fuzz::check(interpolateTide(key, realtimeTides, found) == 0 && found == cm);
  }

  const std::string text = fuzz::readFile(log);
  const std::string heading = "( Tide )\n";
  fuzz::check(text.compare(0, heading.size(), heading) == 0 && text.back() == '\n');
  const std::string entry = text.substr(heading.size(), text.size() - heading.size() - 1);
  fuzz::check(entry.find('\n') == std::string::npos && logLine(entry));

  fuzz::check(readPredictedTide(log.c_str()) == 0);
  {
    std::lock_guard<std::mutex> lock(predictedTides.mutex());
    const CTideRec* r = predictedTides.first;
    fuzz::check(r != nullptr && r->next == nullptr);
    fuzz::check(r->timeMs == key);
    fuzz::check(std::llabs(static_cast<long long>(r->tideCm) - cm) <= 1);
  }
  return 0;
}
