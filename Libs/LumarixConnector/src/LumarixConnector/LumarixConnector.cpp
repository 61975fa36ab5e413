#include "LumarixConnector/LumarixConnector.h"

#include "LumarixConnector/EdgeConnector.h"
#include "SurveyDb/IntSetting.h"
#include "SurveyDb/PlainIni.h"
#include "SurveyDb/StringHelpers.h"

#include <QSettings>
#include <QTimer>

#include <climits>
#include <string>

namespace {

// An integer of "gui.ini", written with its default first when it is absent.
// When the file cannot be written the default is still what the call returns.
// Any whole number is taken as it is; beyond int it is held to int's limits,
// and a text that is not a number reads as 0, each with a warning.
int guiIniValue(const char* group, const char* key, int defaultValue) {
  QSettings settings(GetGuiIniPath(), plainIniFormat());
  settings.beginGroup(QLatin1String(group));
  if (!settings.contains(QLatin1String(key))) settings.setValue(QLatin1String(key), defaultValue);
  const std::string name = std::string(group) + "/" + key;
  return IniIntSetting(settings, QLatin1String(key), name.c_str(), defaultValue, INT_MIN, INT_MAX);
}

}  // namespace

CLumarixConnector::CLumarixConnector(QObject* parent)
    : QObject(parent), m_batchTimer(new QTimer(this)), m_logger(log4cplus::Logger::getInstance("CLumarixConnector")) {
  // One file of the pending batch per tick (started by startBatch).
  connect(m_batchTimer, &QTimer::timeout, this, [this] { sendBatch(m_batchSize); });
}

CLumarixConnector::~CLumarixConnector() = default;

void CLumarixConnector::sendData(const QString& fileName, const QString& vesselId, const QByteArray& data) {
  if (m_edgeConnector) m_edgeConnector->sendDataToLumarix(fileName, 0, vesselId, data, 0);
}

// Only 1 means the HTTP grid-engine gateway; every other value (0, 2, -1, ...)
// means none.
int CLumarixConnector::getGEType() { return guiIniValue("RUNTIME", "GRIDENGINE", 1); }

// Compared with a difference of modification times: a quarantine below 0
// collects an unchanged file again at each collection, a long one rarely.
int CLumarixConnector::getSendfileQuarantine() { return guiIniValue("REMOTESETTINGS", "SENDFILE_QUARANTINE_SEC", 30); }
