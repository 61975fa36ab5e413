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
// When the file cannot be written the default is still what the call returns;
// a value that is not a whole number within [min, max] gives the default,
// with a warning.
int guiIniValue(const char* group, const char* key, int defaultValue, int min, int max) {
  QSettings settings(GetGuiIniPath(), plainIniFormat());
  settings.beginGroup(QLatin1String(group));
  if (!settings.contains(QLatin1String(key))) settings.setValue(QLatin1String(key), defaultValue);
  const std::string name = std::string(group) + "/" + key;
  return IniIntSetting(settings, QLatin1String(key), name.c_str(), defaultValue, min, max);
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

int CLumarixConnector::getGEType() { return guiIniValue("RUNTIME", "GRIDENGINE", 1, 0, INT_MAX); }

int CLumarixConnector::getSendfileQuarantine() {
  // A negative quarantine would collect every file again at each batch.
  return guiIniValue("REMOTESETTINGS", "SENDFILE_QUARANTINE_SEC", 30, 0, 86400);
}
