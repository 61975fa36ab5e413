// The data distributor's kept datagrams and the "#MND" status record built
// from them: datagrams handed to the distributor as the main object hands
// them on (datagramArrived, any type, any length), the buffer ageing on a
// clock of the target's own, and status records (mode 0 or mode 1) read from
// the status port in a network namespace of the target's own. Checked:
// - the kept datagrams: at least a header each, whole (their own length), at
//   most one per type, a "#SPO" only with a usable fix;
// - every record: 5788 bytes, the "#MND" header with the sounder's ids, each
//   valid flag 0 or 1; its sections against the kept datagrams: the time of a
//   kept "#SCL"; "#SDE" (mode 0 and 1), "#SCL", "#SVT", "#SPO" with its text,
//   "#IIP", "#IOP" and the sensors "#TV0"..."#TV5" (mode 1) present exactly
//   when the kept datagram holds the section, and then its bytes.
//
// Input: one byte of flags (bit 0: mode 1), then framed items (2-byte size,
// bytes). An item's first byte: bits 0-1 say what it is (0, 1: a datagram,
// 2: the clock moves on by the next two bytes in ms and the buffer ages,
// 3: a status record); for a datagram, bits 2-5 pick a type written over
// bytes 4-7 (0: as given) and bit 6 sets the length fields to the size.
#include "FuzzSupport.h"

#include "vuzoZER_RT/distributor/DataDistributor.h"
#include "vuzoZER_RT/distributor/DistributorFields.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/distributor/StatusRecord.h"
#include "netpeers/netpeers.h"

#include <vhall/le_bytes.h>


#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using vhall::le::u16;
using vhall::le::u32;

const char* const kTypes[] = {"#MRZ", "#SPO", "#SVP", "#SCL", "#SDE", "#SVT", "#IIP", "#IOP",
                              "#TVM", "#MWC", "#XXX", "#MST", "#MSC", "#TV1", "#SKM"};
constexpr uint16_t kSounderType = 60;
constexpr uint16_t kSounderSerial = 101;

class Distributor : public CDataDistributor {
 public:
  using CDataDistributor::CDataDistributor;
  int64_t nowMs = 1700000000000LL;

 protected:
  int64_t currentTimeMs() const override { return nowMs; }
};

struct Rig {
  Rig() : main(QStringLiteral("PAVR_ZQ60_101")) {
    d = new Distributor(&main);
    main.dataDistributor = d;
    main.addProcessing(d);  // owned by the chain
    // No main-application port: no uploads and no relays to it.
    d->init(0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("127.0.0.1"), 4811, 4810,
            QStringLiteral("Mission"));
    d->sounderType = kSounderType;
    d->sounderSerial = kSounderSerial;
  }
  CPAVR_Main main;
  Distributor* d = nullptr;
};

void deliver(Rig& rig, const std::vector<char>& dgm) {
  if (!dgm.empty()) std::memcpy(rig.main.datagram, dgm.data(), dgm.size());
  rig.main.datagramLength = static_cast<int32_t>(dgm.size());
  rig.main.pingSummary = SPingSummary();
  rig.d->datagramArrived();
}

// The kept datagrams by type, checked as they are read.
std::map<std::string, std::string> kept(Rig& rig) {
  std::map<std::string, std::string> out;
  std::lock_guard<std::mutex> lock(rig.d->bufferMutex);
  for (const auto& e : rig.d->keptDatagrams) {
    const std::string d = e.second.toStdString();
    fuzz::check(d.size() >= 20 && u32(d.data()) == d.size());
    const std::string type = d.substr(4, 4);
    fuzz::check(out.emplace(type, d).second);
    if (type == "#SPO") fuzz::check(d.size() > 24 && (static_cast<uint8_t>(d[24]) & 1) != 0);
  }
  return out;
}

// A section is present exactly when the kept datagram holds it, and then it is its first bytes.
void section(const std::string& r, const std::map<std::string, std::string>& k, const char* type,
             const mnd::Section& s, size_t needed) {
  const auto it = k.find(type);
  const bool holds = it != k.end() && it->second.size() >= needed;
  fuzz::check(r[s.flag] == (holds ? 1 : 0));
  if (holds) fuzz::check(r.compare(s.data, needed, it->second, 0, needed) == 0);
}

void checkRecord(const std::string& r, const std::map<std::string, std::string>& k, bool modeOne) {
  fuzz::check(r.size() == static_cast<size_t>(mnd::kLength));
  fuzz::check(u32(r.data()) == mnd::kLength && r.compare(4, 4, "#MND") == 0 && r[8] == 0);
  fuzz::check(static_cast<uint8_t>(r[9]) == (kSounderSerial & 0xFF) && u16(r.data() + 10) == kSounderType);
  for (int flag : mnd::kFlags) fuzz::check(r[flag] == 0 || r[flag] == 1);
  // The time: of the kept "#SCL"; in mode 0 only beside a readable "#MRZ",
  // else of an "#SDE" that fills its section, else none.
  const auto timeOf = [&k](const char* type) {
    const auto it = k.find(type);
    return it != k.end() && u32(it->second.data() + 12) != mnd::kNoTime ? it->second.substr(12, 8) : std::string();
  };
  const std::string time = r.substr(mnd::kTimeSeconds, 8);
  const auto mrz = k.find("#MRZ");
  const bool readable =
      mrz != k.end() && dist::viewMrz(mrz->second.data(), static_cast<uint32_t>(mrz->second.size())).readable();
  if (modeOne || readable) {
    if (!timeOf("#SCL").empty()) fuzz::check(time == timeOf("#SCL"));
  } else {
    const auto sde = k.find("#SDE");
    const bool sdeTime = sde != k.end() && sde->second.size() >= 92 && !timeOf("#SDE").empty();
    fuzz::check(sdeTime ? time == timeOf("#SDE") : u32(time.data()) == mnd::kNoTime);
  }
  section(r, k, "#SDE", mnd::kDepthSensor, 92);
  if (!modeOne) {
    fuzz::check(u32(r.data() + mnd::kMode) == 0 && r[mnd::kSummary.flag] == 1);
    if (k.find("#MRZ") == k.end())
      fuzz::check(r[mnd::kPingInfo.flag] == 0 && r[mnd::kCommonPart.flag] == 0 && r[mnd::kRxInfo.flag] == 0);
    return;
  }
  fuzz::check(u32(r.data() + mnd::kMode) == 1 && u32(r.data() + mnd::kClientCount) == 0);
  fuzz::check(r[mnd::kPingInfo.flag] == 0 && r[mnd::kCommonPart.flag] == 0 && r[mnd::kRxInfo.flag] == 0);
  section(r, k, "#SCL", mnd::kClock, 100);
  section(r, k, "#SVT", mnd::kSoundVelocity, 64);
  // "#SPO": the fixed part and the text after it, when it fits.
  const auto spo = k.find("#SPO");
  const bool fix = spo != k.end() && spo->second.size() >= 72;
  fuzz::check(r[mnd::kPosition.flag] == (fix ? 1 : 0) && r[mnd::kSummary.flag] == (fix ? 1 : 0));
  if (fix) {
    const std::string& s = spo->second;
    fuzz::check(r.compare(mnd::kPosition.data, 68, s, 0, 68) == 0);
    const size_t text = s.size() - 72;
    if (text <= mnd::kPositionTextMax) fuzz::check(r.compare(mnd::kPositionText, text, s, 68, text) == 0);
  }
  // The whole "#IIP" and "#IOP" when they fit their sections.
  for (const auto& w : {std::make_pair("#IIP", mnd::kInstallation), std::make_pair("#IOP", mnd::kRuntime)}) {
    const auto it = k.find(w.first);
    const bool fits = it != k.end() && it->second.size() <= static_cast<size_t>(w.second.size);
    fuzz::check(r[w.second.flag] == (fits ? 1 : 0));
    if (fits) fuzz::check(r.compare(w.second.data, it->second.size(), it->second) == 0);
  }
  // Sensors: the info and the last whole sample.
  for (int n = 0; n < 6; ++n) {
    const mnd::SensorSection& s = mnd::kSensors[n];
    const auto it = k.find("#TV" + std::to_string(n));
    bool sample = false;
    if (it != k.end() && it->second.size() >= 36) {
      const std::string& d = it->second;
      fuzz::check(r.compare(s.info, mnd::kSensorInfoSize, d, 20, mnd::kSensorInfoSize) == 0);
      const uint32_t samples = u16(d.data() + 26);
      const uint64_t at = 32 + 132ull * (samples - 1);
      sample = samples != 0 && at + mnd::kSensorSampleSize <= d.size() - 4;
      if (sample) fuzz::check(r.compare(s.sample, mnd::kSensorSampleSize, d, at, mnd::kSensorSampleSize) == 0);
    }
    fuzz::check(r[s.flag] == (sample ? 1 : 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp(fuzz::kPrivateNetwork | fuzz::kQtApplication);
  static auto* port = new netpeers::udp_listener(4810);
  static Rig* rig = new Rig;
  if (size == 0) return 0;

  // Nothing of the last input: no kept datagram, no head slot or waiting
  // fan, no summary, and the sound-speed flag of a profile that ends well.
  Distributor& d = *rig->d;
  d.distributorMode = (data[0] & 1) != 0 ? 1 : 0;
  d.deallocateAllNewFmt();
  d.fanSlot0.release();
  d.fanSlot1.release();
  d.pendingFans.clear();
  d.dualHead = false;
  d.mrzMaxAgeMs = 0;
  d.nowMs = 1700000000000LL;
  std::vector<char> noPing(24, '\0');
  vhall::le::put_u32(noPing.data(), 24);
  std::memcpy(noPing.data() + 4, "#MRZ", 4);
  vhall::le::put_u32(noPing.data() + 20, 24);
  deliver(*rig, noPing);  // too short to keep: only its (empty) summary stays
  std::string profile(72, '\0');
  vhall::le::put_u16(&profile[22], 1);
  CDataDistributor::soundSpeedAtTransducer(QByteArray(profile.data(), static_cast<int>(profile.size())), 1.0f);
  port->drain();

  auto record = [&] {
    const std::map<std::string, std::string> k = kept(*rig);
    d.reportTimeoutNewFmt();
    // The status port also carries the pings' "$VTQEL,31" and the "#XXX" relays.
    std::vector<std::string> records;
    for (const std::string& sent : port->drain())
      if (sent.size() >= 8 && sent.compare(4, 4, "#MND") == 0) records.push_back(sent);
    fuzz::check(records.size() == 1);
    checkRecord(records[0], k, d.distributorMode == 1);
  };
  for (fuzz::KindedItem& item : fuzz::kindedItems(data + 1, size - 1)) {
    const uint8_t kind = item.kind;
    std::vector<char>& body = item.body;
    switch (kind & 3) {
      case 0:
      case 1: {
        const size_t type = (kind >> 2) & 15;
        fuzz::shapeDatagram(body, type != 0 ? kTypes[type - 1] : nullptr, (kind & 0x40) != 0);
        deliver(*rig, body);
        kept(*rig);
        break;
      }
      case 2: {
        uint16_t step = 0;
        if (!body.empty()) std::memcpy(&step, body.data(), std::min<size_t>(body.size(), 2));
        d.nowMs += step * 10;
        d.cleanBufferNewFmt();
        break;
      }
      default:
        record();
        break;
    }
  }
  record();
  return 0;
}
