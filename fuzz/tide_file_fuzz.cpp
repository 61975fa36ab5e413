// A tide file ("predictedtide.tide", and the real-time log "realtimetide.tide"
// in the same form) read by readPredictedTide, then the tide looked up as the
// depth computation does, at every record's time, between records and beyond
// the ends, in an order the input chooses:
// - the records are in ascending time, no more than the file has lines;
// - a look-up gives a value or "no value" and nothing else; the same look-up
//   with the cursor and cache of earlier look-ups gives what a fresh walk
//   gives;
// - at the time of a record whose time no other record shares, the value is
//   that record's; between two records it lies between their values.
#include "FuzzSupport.h"

#include "vuzoZER_RT/depths/Tide.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {

// interpolateTide as from a list that has never been searched.
int coldLookup(int64_t key, CTidelist& list, int32_t& cm) {
  CTideRec* const cursor = list.cursor;
  const bool cacheValid = list.cacheValid;
  const int64_t cachedKey = list.cachedKey;
  const int32_t cachedCm = list.cachedCm;
  list.cursor = nullptr;
  list.cacheValid = false;
  const int result = interpolateTide(key, list, cm);
  list.cursor = cursor;
  list.cacheValid = cacheValid;
  list.cachedKey = cachedKey;
  list.cachedCm = cachedCm;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  static const std::string path = fuzz::dataFolder() + "predictedtide.tide";
  fuzz::writeFile(path, data, size);
  fuzz::check(readPredictedTide(path.c_str()) == 0);

  std::lock_guard<std::mutex> lock(predictedTides.mutex());
  std::vector<const CTideRec*> records;
  for (const CTideRec* r = predictedTides.first; r != nullptr; r = r->next) {
    fuzz::check(records.empty() || (records.back()->timeMs <= r->timeMs && r->prev == records.back()));
    records.push_back(r);
  }
  fuzz::check(records.empty() ? predictedTides.last == nullptr : predictedTides.last == records.back());
  fuzz::check(records.size() <= static_cast<size_t>(std::count(data, data + size, '\n')));

  // The keys: each record's time, the middle of each pair, the ends and just
  // beyond the bridged gaps.
  std::vector<int64_t> keys;
  for (size_t i = 0; i < records.size(); ++i) {
    const int64_t t = records[i]->timeMs;
    keys.push_back(t);
    if (i + 1 < records.size()) keys.push_back(t + (records[i + 1]->timeMs - t) / 2);
  }
  if (!records.empty()) {
    for (int64_t d : {kTideBridgeMs, kTideBridgeMs + 1}) {
      keys.push_back(records.front()->timeMs - d);
      keys.push_back(records.back()->timeMs + d);
    }
  }
  // Order chosen by the input's first bytes (reversed, or rotated).
  if (size > 0 && (data[0] & 1) != 0) std::reverse(keys.begin(), keys.end());
  if (size > 1 && !keys.empty()) std::rotate(keys.begin(), keys.begin() + data[1] % keys.size(), keys.end());

  for (int64_t key : keys) {
    int32_t cm = 12345, fresh = 12345;
    const int result = interpolateTide(key, predictedTides, cm);
    fuzz::check(result == 0 || result == kNoTideValue);
    fuzz::check(coldLookup(key, predictedTides, fresh) == result);
    if (result != 0) continue;
    fuzz::check(cm == fresh);

    // Records at the key, and the pair around it.
    size_t at = 0, firstAt = records.size();
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i]->timeMs == key) {
        ++at;
        firstAt = std::min(firstAt, i);
      }
    }
    if (at == 1) fuzz::check(cm == records[firstAt]->tideCm);
    for (size_t i = 0; at == 0 && i + 1 < records.size(); ++i) {
      if (records[i]->timeMs < key && key < records[i + 1]->timeMs) {
        const int32_t c1 = records[i]->tideCm, c2 = records[i + 1]->tideCm;
        if (records[i + 1]->timeMs - records[i]->timeMs <= kTideBridgeMs)
          fuzz::check(std::min(c1, c2) <= cm && cm <= std::max(c1, c2));
        break;
      }
    }
  }
  return 0;
}
