// The depth tail as the main object drives it while raw-data files are
// logged: datagrams handed to the module (its "#SPO" track and "#MRZ" edge
// readers, dual-head pairing) or through the main object (the depth
// computation, then the tail of each computed ping on the task pool), file
// starts and ends with the ship track and GeoJSON index written in the
// target's folder. Checked:
// - each "#SPO" adds a track point exactly when the module's description
//   says (whole fixed part within the bytes held, a usable fix, a position
//   on the earth), with the datagram's time, position, speed and course;
// - edge points come in pairs;
// - each relayed tail is "$VTQEL,30,<model>,<serial>,0,<n>," with n 28-byte
//   records of placed soundings with a depth, then ",\n\r\0";
// - a ship track, when written, is its head (1, 1, course, speed) and whole
//   16-byte points; an index parses as GeoJSON with one MultiPoint of the
//   file's edge points.
// Tails and edge copies go to the loopback of a network namespace of the
// target's own.
//
// Input: one byte of flags (bit 0: extra detections in the tail, bit 1: a
// tail delay of 1 s, bit 2: edge copies as well), then framed items (2-byte
// size, bytes). An item's first byte: bits 0-1 say what it is (0: a datagram
// to the module, 1: a datagram through the main object, 2: a file starts, its
// name from the rest, 3: the file ends); for a datagram, bits 2-3 pick a type
// written over bytes 4-7 (0: as given, then "#SPO", "#MRZ", "#SKM") and bit 6
// sets the length fields to the size.
#include "FuzzSupport.h"
#include "MercatorProjection.h"

#include "vuzoZER_RT/depthtail/DepthTail.h"
#include "vuzoZER_RT/common/MrzOffsets.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/geodesy/Projection.h"

#include <Platform/Paths.h>
#include <vhall/le_bytes.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using vhall::le::f32;
using vhall::le::f64;
using vhall::le::u16;
using vhall::le::u32;

const char* const kTypes[] = {"#SPO", "#MRZ", "#SKM"};
int gExtDet = 0;

class Main : public CPAVR_Main {
 public:
  Main() : CPAVR_Main(QStringLiteral("PAVR_ZQ60_101")) { mrzDirect = true; }
  void datagramSubscrArrived(QString type, QByteArray bytes) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (type == QLatin1String("$VTQEL_30")) tails.push_back(bytes.toStdString());
  }
  std::mutex mutex;
  std::vector<std::string> tails;
};

struct Rig {
  Rig() {
    const std::string& folder = fuzz::dataFolder();
    // Edge copies of every ping, a quarter of the results.
    fuzz::writeFile(folder + "gui.ini", "[DECIMATIONS]\nRT_DEPTH_ALONG=1\nRT_DEPTH_ACROSS=25\n");
    CmakeDepths::setTokenReader([](const char* name) {
      return std::strcmp(name, "RUNT_PARAM_PU_EXT_DET_DISPLAY_ENABLE") == 0 ? gExtDet : 0;
    });
    main.setProjection(&fuzz::mercatorProjection());
    tail = new CDepthTail(main.modelId, main.serialNumber, true);
    main.addProcessing(tail);  // owned by the chain
    tail->mainObject = &main;
    main.depthTail = tail;
    grid = folder + "grid";
    raw = folder + "raw/";
    tail->setGridDataRoot(grid);
  }
  Main main;
  CDepthTail* tail = nullptr;
  std::string grid, raw;
};

// A float32 × 100 as the track keeps it: cut toward zero, missing when it is
// no number or beyond int32.
int32_t hundredths(float value) {
  const float v = value * 100.0f;
  if (std::isnan(v) || v <= -2147483648.0f || v >= 2147483648.0f) return kTrackValueMissing;
  return static_cast<int32_t>(v);
}

// The track point a "#SPO" of these bytes adds, if any.
bool expectedPoint(const std::vector<char>& d, STrackPoint& p) {
  if (d.size() < 8 || std::memcmp(d.data() + 4, "#SPO", 4) != 0) return false;
  const uint32_t length = u32(d.data());
  if (length < 64 || length > d.size() || (u16(d.data() + spo::sensorStatus) & 1) == 0) return false;
  p.latitude = f64(d.data() + spo::latitude);
  p.longitude = f64(d.data() + spo::longitude);
  if (!(std::fabs(p.latitude) <= 90.0) || !(std::fabs(p.longitude) <= 180.0)) return false;
  p.timeMs = static_cast<int64_t>(u32(d.data() + 12)) * 1000 + u32(d.data() + 16) / 1000000;
  p.speedCms = hundredths(f32(d.data() + spo::speed));
  p.courseCentideg = hundredths(f32(d.data() + spo::course));
  return true;
}

void checkTails(Main& main) {
  std::lock_guard<std::mutex> lock(main.mutex);
  for (const std::string& t : main.tails) {
    int model = 0, serial = 0, count = -1, head = 0;
    fuzz::check(std::sscanf(t.c_str(), "$VTQEL,30,%d,%d,0,%d,%n", &model, &serial, &count, &head) == 3 && head > 0);
    fuzz::check(model == main.modelId && serial == main.serialNumber && count >= 0);
    fuzz::check(t.size() == static_cast<size_t>(head) + 28u * static_cast<size_t>(count) + 4);
    fuzz::check(t.compare(t.size() - 4, 4, std::string(",\n\r\0", 4)) == 0);
    for (int i = 0; i < count; ++i) {
      const char* r = t.data() + head + 28 * i;
      fuzz::check(u32(r) != 0 && u32(r + 4) != 0 && u32(r + 8) != 0);  // placed, with a depth
    }
  }
  main.tails.clear();
}

// The files of a finished raw-data file; removed after the checks.
void checkFiles(Rig& rig, size_t edgeValues) {
  const std::filesystem::path tracks = rig.grid + "/tracks";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tracks, ec)) {
    const std::string bytes = fuzz::readFile(e.path().string());
    fuzz::check(e.path().extension() == ".shipstrack");
    fuzz::check(bytes.size() >= 32 && (bytes.size() - 16) % 16 == 0);
    fuzz::check(u32(bytes.data()) == 1 && u32(bytes.data() + 4) == 1);
  }
  const std::filesystem::path index = rig.raw + "index";
  for (const auto& e : std::filesystem::directory_iterator(index, ec)) {
    QFile file(QString::fromStdString(e.path().string()));
    fuzz::check(file.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    fuzz::check(error.error == QJsonParseError::NoError);
    const QJsonArray features = doc.object().value(QStringLiteral("features")).toArray();
    fuzz::check(features.size() == 1);
    const QJsonObject geometry = features.at(0).toObject().value(QStringLiteral("geometry")).toObject();
    fuzz::check(geometry.value(QStringLiteral("type")).toString() == QLatin1String("MultiPoint"));
    fuzz::check(static_cast<size_t>(geometry.value(QStringLiteral("coordinates")).toArray().size()) * 2 == edgeValues);
  }
  std::filesystem::remove_all(tracks, ec);
  std::filesystem::remove_all(index, ec);
}

// The end of the raw-data file being logged: its lists go to the file writers.
void endFile(Rig& rig) {
  const size_t edges = rig.tail->edgePoints.size();
  rig.main.fileFinished();
  rig.tail->waitForTasks();
  fuzz::check(rig.tail->trackPoints.empty() && rig.tail->edgePoints.empty());
  checkFiles(rig, edges);
}

// The raw-data file of a start item: a name of the rest's letters, digits,
// '_', '-' and '.' in the target's raw folder.
std::string rawFileName(const Rig& rig, const std::vector<char>& rest) {
  std::string name;
  for (char c : rest)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') name += c;
  if (name.empty() || name[0] == '.') name = "0001_20231114_221320_Vessel.all";
  return rig.raw + name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp(fuzz::kPrivateNetwork);
  static Rig* rig = new Rig;
  if (size == 0) return 0;
  Main& main = rig->main;
  CDepthTail& tail = *rig->tail;

  // Nothing of the last input.
  tail.waitForTasks();
  gExtDet = data[0] & 1;
  CDepthTail::rereadTokens();
  CDepthTail::resetProcessTimes();
  tail.iTailDelayMs = (data[0] & 2) != 0 ? 1000 : 0;
  tail.bSubscribersOnly = (data[0] & 4) == 0;
  main.rawFileActive = false;
  std::filesystem::create_directories(rig->raw);
  endFile(*rig);  // the last input's file
  tail.fileStarted("");
  tail.pendingFans.clear();
  tail.fan0 = CDepthTail::tagFanInfo();
  tail.fan1 = CDepthTail::tagFanInfo();
  {
    std::lock_guard<std::mutex> lock(main.mutex);
    main.tails.clear();
  }

  for (fuzz::KindedItem& item : fuzz::kindedItems(data + 1, size - 1)) {
    const uint8_t kind = item.kind;
    std::vector<char>& body = item.body;
    switch (kind & 3) {
      case 0:
      case 1: {
        const size_t type = (kind >> 2) & 3;
        fuzz::shapeDatagram(body, type != 0 ? kTypes[type - 1] : nullptr, (kind & 0x40) != 0);
        const size_t before = tail.trackPoints.size();
        STrackPoint expected;
        const bool adds = main.rawFileActive && expectedPoint(body, expected);
        if ((kind & 3) == 0) {
          if (body.size() > static_cast<size_t>(CPAVR_Main::kDatagramBufferSize)) break;
          if (!body.empty()) std::memcpy(main.datagram, body.data(), body.size());
          main.datagramLength = static_cast<int32_t>(body.size());
          tail.datagramArrived();
        } else {
          main.handleDatagram(body.data(), static_cast<int>(body.size()));
          tail.waitForTasks();
          checkTails(main);
        }
        // Through the main object a refused datagram reaches no module.
        const bool through = (kind & 3) == 0 || (body.size() >= 20 && u32(body.data()) >= 20 &&
                                                   u32(body.data()) <= body.size());
        fuzz::check(tail.trackPoints.size() == before + (adds && through ? 1 : 0));
        if (adds && through) {
          const STrackPoint& p = tail.trackPoints.back();
          fuzz::check(p.timeMs == expected.timeMs && p.latitude == expected.latitude &&
                      p.longitude == expected.longitude && p.speedCms == expected.speedCms &&
                      p.courseCentideg == expected.courseCentideg);
        }
        fuzz::check(tail.edgePoints.size() % 2 == 0);
        break;
      }
      case 2: {
        endFile(*rig);
        main.rawFileActive = true;
        main.fileStarted(rawFileName(*rig, body).c_str());
        break;
      }
      default:
        main.rawFileActive = false;
        endFile(*rig);
        break;
    }
  }
  tail.waitForTasks();
  checkTails(main);
  return 0;
}
