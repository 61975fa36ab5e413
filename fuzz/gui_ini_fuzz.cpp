// "gui.ini" as the survey system may have left it, read by every reader the
// process has: the alert service's active sounder, the cloud connector's
// grid-engine type and quarantine (each written with its default when
// absent), the depth tail's decimations, the data distributor's tail
// resolution, and the side scan's own reader of its [RUNTIME] values.
// Checked: nothing fails; the distributor's resolution is the file's number
// (at least 1, else 1); and the file the connector writes back reads as the
// file did, value for value (texts, lists, byte arrays, and the values kept
// verbatim), with only the defaults that were absent added (keys QSettings
// cannot address aside).
#include "FuzzSupport.h"

#include "LumarixConnector/LumarixConnector.h"
#include "MessageSystem/MessageSystem.h"
#include "SurveyDb/PlainIni.h"
#include "vuzoZER_RT/distributor/DataDistributor.h"
#include "vuzoZER_RT/depthtail/DepthTail.h"
#include "vuzoZER_RT/sidescan/SideScan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace {

// A value as text that tells its kind: byte arrays and lists kept apart.
std::string rendered(const QVariant& v) {
  if (!v.isValid()) return "I";
  if (v.userType() == QMetaType::QByteArray) return "B" + v.toByteArray().toStdString();
  if (v.userType() == QMetaType::QStringList || v.userType() == QMetaType::QVariantList) {
    std::string out = "L";
    for (const QVariant& item : v.toList()) out += rendered(item) + '\x01';
    return out;
  }
  return "S" + v.toString().toStdString();
}

// A key as QSettings addresses it: no '/' at either end, none doubled.
QString addressed(QString key) {
  while (key.contains(QLatin1String("//"))) key.replace(QLatin1String("//"), QLatin1String("/"));
  while (key.startsWith(QLatin1Char('/'))) key.remove(0, 1);
  while (key.endsWith(QLatin1Char('/'))) key.chop(1);
  return key;
}

// Every key of the file and its value, read afresh (a time of its own makes
// QSettings read the file again). A key that QSettings cannot address (a '/'
// at an end or doubled, from "%2F" in the file) reads as nothing, and a
// rewrite turns it into another key, as QSettings::IniFormat does: such keys
// go to `odd` as they are addressed, and are left out.
std::map<std::string, std::string> readBack(const std::string& path, std::set<std::string>& odd) {
  static int64_t tick = 1000000000;
  const timespec times[2] = {{++tick, 0}, {tick, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  QSettings settings(QString::fromStdString(path), plainIniFormat());
  std::map<std::string, std::string> out;
  for (const QString& key : settings.allKeys()) {
    if (addressed(key) != key)
      odd.insert(addressed(key).toStdString());
    else
      out[key.toStdString()] = rendered(settings.value(key));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  static const std::string gui = fuzz::dataFolder() + "gui.ini";
  static const std::string copy = fuzz::dataFolder() + "gui_copy.ini";
  fuzz::writeFile(gui, data, size);
  fuzz::writeFile(copy, data, size);
  std::set<std::string> odd;
  std::map<std::string, std::string> expected = readBack(copy, odd);
  readBack(gui, odd);

  MessageSystem::GetActiveSounder();
  CLumarixConnector::getGEType();
  CLumarixConnector::getSendfileQuarantine();
  // The depth tail reads at construction and then every 10 s, as here.
  static CDepthTail* tail = new CDepthTail(60, 101, true);
  tail->readTailSettings();
  {
    CDataDistributor distributor(nullptr);
    bool number = false;
    const int value =
        QSettings(QString::fromStdString(copy), plainIniFormat()).value("PARAMSETUP/HiResTail").toInt(&number);
    fuzz::check(distributor.hiResTail == (number ? std::max(value, 1) : 1));
  }
  {
    CSideScan sideScan;
    fuzz::check(!sideScan.activeSounder.empty());
  }

  // What the connector wrote: the file's values and the absent defaults.
  expected.emplace("RUNTIME/GRIDENGINE", "S1");
  expected.emplace("REMOTESETTINGS/SENDFILE_QUARANTINE_SEC", "S30");
  fuzz::writeFile(copy, fuzz::readFile(gui));
  std::map<std::string, std::string> written = readBack(copy, odd);
  for (const std::string& key : odd) {
    expected.erase(key);
    written.erase(key);
  }
  if (written != expected && std::getenv("FUZZ_SHOW_LOGS") != nullptr) {
    for (const auto& e : expected)
      if (written.count(e.first) == 0 || written.at(e.first) != e.second)
        std::fprintf(stderr, "gui_ini_fuzz: [%s] was [%s], written [%s]\n", e.first.c_str(), e.second.c_str(),
                     written.count(e.first) != 0 ? written.at(e.first).c_str() : "(none)");
    for (const auto& e : written)
      if (expected.count(e.first) == 0) std::fprintf(stderr, "gui_ini_fuzz: [%s] added\n", e.first.c_str());
  }
  fuzz::check(written == expected);
  return 0;
}
