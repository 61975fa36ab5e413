// Whole datagram streams through the feed side's joiner (CDatagramJoiner) and
// the main object's entry (CPAVR_Main::handleDatagram), directly or through
// the ping position interpolation, with the depth computation, the side scan
// and a recording module at the end of the chain, over a projection, a geoid
// model and a predicted tide made once. The model of what must come out:
// - a datagram the entry refuses (shorter than a header or its own length
//   field, a length field below a header) reaches no module;
// - directly, every other datagram reaches the chain at once and unchanged;
// - through the interpolation, a "#SPO" reaches it only as itself, unchanged,
//   after the pings it released; other types reach it at once and unchanged,
//   and every "#MRZ" at most once (see PingModel.h);
// - nothing of the current-datagram buffer beyond the datagram is read while
//   the chain handles it (the rest of the buffer is poisoned meanwhile).
// The depth computation's outlets send to the loopback of a network namespace
// of the target's own.
//
// Input: one flags byte (bit 0: direct, bit 1: each datagram's length fields
// are set to its size), then framed datagrams (2-byte size, bytes).
#include "FuzzSupport.h"
#include "MercatorProjection.h"
#include "PingModel.h"

#include "vuzoZER_RT/chain/BaseProcessing.h"
#include "vuzoZER_RT/chain/DatagramJoiner.h"
#include "vuzoZER_RT/depths/Geoid.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/geodesy/Projection.h"
#include "vuzoZER_RT/sidescan/SideScan.h"
#include "vuzoZER_RT/depths/Tide.h"

#include <sanitizer/asan_interface.h>
#include <vhall/le_bytes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool gDirect = false;

int token(const char* name) { return std::strcmp(name, "MRZ_INTERPOLATE") == 0 && gDirect ? 1 : 0; }

// The process's surroundings of the chain, made once: the projection, a geoid
// model of two cross lines and a predicted tide around the seeds' pings
// (59.9 N, 10.7 E; 2023-11-14 22:13:20 UTC).
CProjection* surroundings() {
  static CProjection* projection = [] {
    const std::string& folder = fuzz::dataFolder();
    CProjection* p = &fuzz::mercatorProjection();
    fuzz::check(readGeoidModel(fuzz::writeFile(folder + "geoidmodel.geoid",
                                               "1 59.80 10.60 40.1 0.2\n2 59.80 10.80 40.3 0.2\n"
                                               "3 59.80 11.00 40.5 0.3\n1 60.00 10.60 40.2 0.1\n"
                                               "2 60.00 10.80 40.4 0.1\n")
                                    .c_str(),
                                p) == 0);
    fuzz::check(readPredictedTide(fuzz::writeFile(folder + "predictedtide.tide",
                                                  "Predicted\n20231114210000 1.20\n20231114220000 1.35\n"
                                                  "20231114230000 1.10\n")
                                      .c_str()) == 0);
    CmakeDepths::setTokenReader(token);
    return p;
  }();
  return projection;
}

// The end of the chain: what reaches it, as it is in the current datagram.
class Recorder : public CBaseProcessing {
 public:
  int datagramArrived() override {
    fuzz::check(owner->datagramLength >= CPAVR_Main::kMinDatagramLength);
    got.emplace_back(owner->datagram, static_cast<size_t>(owner->datagramLength));
    return 0;
  }
  std::vector<std::string> got;
};

// The main object with the buffer beyond the current datagram poisoned while
// the chain handles it.
class Main : public CPAVR_Main {
 public:
  Main() : CPAVR_Main(QStringLiteral("PAVR_ZQ60_101")) {}
  int datagramArrived() override {
    constexpr int32_t kGuard = 1 << 20;
    const int32_t from = std::max(datagramLength, 0);
    const int32_t guard = std::min(kGuard, kDatagramBufferSize - from);
    ASAN_POISON_MEMORY_REGION(datagram + from, guard);
    const int result = CPAVR_Main::datagramArrived();
    ASAN_UNPOISON_MEMORY_REGION(datagram + from, guard);
    return result;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp(fuzz::kPrivateNetwork);
  CProjection* projection = surroundings();
  if (size == 0) return 0;
  gDirect = (data[0] & 1) != 0;
  const bool fixLengths = (data[0] & 2) != 0;

  Main main;
  main.setProjection(projection);
  fuzz::check(main.setDbOperations(nullptr) == gDirect);
  auto* sideScan = new CSideScan;
  sideScan->seabedImageProcessing = true;
  sideScan->outputPort = 4999;
  sideScan->sendAttempts = 1;
  sideScan->retryDelayMs = 0;
  main.addProcessing(sideScan);
  auto* recorder = new Recorder;
  main.addProcessing(recorder);
  CDatagramJoiner joiner;
  fuzz::PingModel model;

  for (std::vector<char>& item : fuzz::framedItems(data + 1, size - 1)) {
    fuzz::shapeDatagram(item, nullptr, fixLengths);
    const char* whole = nullptr;
    size_t length = 0;
    if (!joiner.join(item.data(), item.size(), whole, length)) continue;
    const std::vector<char> dgm(whole, whole + length);  // exact size

    recorder->got.clear();
    main.handleDatagram(dgm.data(), static_cast<int>(dgm.size()));
    const std::vector<std::string>& got = recorder->got;

    const uint32_t own = dgm.size() >= 4 ? vhall::le::u32(dgm.data()) : 0;
    if (dgm.size() < 20 || own > dgm.size() || own < 20) {
      fuzz::check(got.empty());
      continue;
    }
    const std::string type(dgm.data() + 4, 4);
    if (gDirect || (type != "#MRZ" && type != "#SPO")) {
      fuzz::check(got.size() == 1 && got[0] == std::string(dgm.begin(), dgm.end()));
      continue;
    }
    model.in(std::string(dgm.data(), own));
    std::vector<std::string> pings = got;
    if (!pings.empty() && pings.back().compare(4, 4, "#SPO") == 0) {
      fuzz::check(type == "#SPO" && pings.back() == std::string(dgm.begin(), dgm.end()));
      pings.pop_back();
    }
    for (const std::string& d : pings) {
      fuzz::check(d.compare(4, 4, "#MRZ") == 0);
      model.left(d);
    }
  }
  return 0;
}
