#include "LumarixConnector/LumarixConnector.h"

#include "LumarixConnector/EdgeConnector.h"
#include "SurveyDb/PlainIni.h"
#include "SurveyDb/StringHelpers.h"

#include <QSettings>
#include <QTimer>

namespace {

// An integer of "gui.ini", written with its default first when it is absent.
// When the file cannot be written the default is still what the call returns.
int guiIniValue(const char* group, const char* key, int defaultValue) {
  QSettings settings(GetGuiIniPath(), plainIniFormat());
  settings.beginGroup(QLatin1String(group));
  if (!settings.contains(QLatin1String(key))) settings.setValue(QLatin1String(key), defaultValue);
  return settings.value(QLatin1String(key), defaultValue).toInt();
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

int CLumarixConnector::getGEType() { return guiIniValue("RUNTIME", "GRIDENGINE", 1); }

int CLumarixConnector::getSendfileQuarantine() {
  return guiIniValue("REMOTESETTINGS", "SENDFILE_QUARANTINE_SEC", 30);
}
