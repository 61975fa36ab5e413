/*
 * Builds one process-wide edge proxy from environment variables and gives it a worker thread on
 * which an edge connector and a cloud connector live. Settings are read at the first isEnabled or
 * instance call under gMutex and cached until reset. The first successful instance call creates
 * both connectors, relays the edge status to the cloud connector, adds the error-reset timer,
 * moves everything to the thread and starts it. reset tears the proxy down and makes the next call
 * read the environment again.
 */
#include "QELProxy/QELProxy.h"

#include "LumarixConnector/EdgeConnector.h"
#include "LumarixConnector/LumarixConnector.h"
#include "SurveyDb/IntSetting.h"

#include <QDebug>
#include <QHostAddress>
#include <QThread>
#include <QTimer>

#include <mutex>

namespace {

// Any non-empty problem keeps the proxy from being created; the port check runs after the host
// check, so its text replaces the host's.
struct Settings {
  bool enabled = false;
  QHostAddress host;
  int port = 0;
  QString path;
  QString vessel;
  int resetSeconds = 60;
  QString problem;  // why the settings cannot be used ("" when they can)
};

QString env(const char* name) { return qEnvironmentVariable(name); }

Settings readSettings() {
  Settings s;
  // Trimmed and lowercased, so " On", "YES" or "1" enable the link; unset or any other text leaves
  // it off.
  const QString enabled = env("PAVR_EDGE_ENABLED").trimmed().toLower();
  s.enabled = enabled == QLatin1String("1") || enabled == QLatin1String("true") || enabled == QLatin1String("yes") ||
              enabled == QLatin1String("on");
  const QString host = env("PAVR_EDGE_HOST").trimmed();
  // An unset host means the local machine; text QHostAddress cannot parse gives a null address and
  // a problem.
  s.host = QHostAddress(host.isEmpty() ? QStringLiteral("127.0.0.1") : host);
  if (s.host.isNull()) s.problem = QStringLiteral("PAVR_EDGE_HOST is not an address: ") + host;
  bool ok = false;
  // An unset port fails toInt, so a port is required: "8080" passes, while "0" or "70000" are
  // refused.
  s.port = env("PAVR_EDGE_PORT").trimmed().toInt(&ok);
  if (!ok || s.port < 1 || s.port > 65535) s.problem = QStringLiteral("PAVR_EDGE_PORT is not a port number");
  s.path = env("PAVR_EDGE_PATH");
  s.vessel = env("PAVR_EDGE_VESSEL");
  s.resetSeconds = EnvIntSetting("PAVR_EDGE_RESET_SEC", s.resetSeconds, 0, 86400);
  return s;
}

// All of these are read and written only under gMutex; gReported limits the problem warning to
// once per load.
std::mutex gMutex;
bool gLoaded = false;
bool gReported = false;
Settings gSettings;
CQELProxy* gProxy = nullptr;

// Under gMutex.
const Settings& settings() {
  if (!gLoaded) {
    gSettings = readSettings();
    gLoaded = true;
  }
  return gSettings;
}

}  // namespace

struct CQELProxy::Impl {
  QThread thread;
  std::shared_ptr<CLumarixConnector> connector;
};

bool CQELProxy::isEnabled() {
  std::lock_guard<std::mutex> lock(gMutex);
  return settings().enabled;
}

CQELProxy* CQELProxy::instance(int id) {
  // Disabled or unusable settings also give null, and later calls keep giving null until reset.
  if (id != 0) return nullptr;
  std::lock_guard<std::mutex> lock(gMutex);
  const Settings& s = settings();
  if (!s.enabled) return nullptr;
  if (gProxy) return gProxy;
  if (!s.problem.isEmpty()) {
    if (!gReported) qWarning().noquote() << "CQELProxy: edge copies are off:" << s.problem;
    gReported = true;
    return nullptr;
  }

  auto* proxy = new CQELProxy();
  proxy->m_impl = std::make_unique<Impl>();
  Impl& d = *proxy->m_impl;
  d.thread.setObjectName(QStringLiteral("EdgeConnector"));

  auto* edge = new CEdgeConnector();
  edge->setHost(s.host);
  edge->setHostPort(s.port);
  edge->setUrlPath(s.path);
  auto* connector = new CLumarixConnector();
  connector->setEdgeConnector(edge);
  connector->setVesselId(s.vessel);
  QObject::connect(edge, &CEdgeConnector::edgeConnectorStatus, connector,
                   &CLumarixConnector::relayedEdgeConnectorStatus);
  // With 0 seconds no timer is made, and nothing here clears a reported error.
  if (s.resetSeconds > 0) {
    // A reported network error blocks every send until it is reset.
    auto* timer = new QTimer(edge);
    timer->setInterval(s.resetSeconds * 1000);
    QObject::connect(timer, &QTimer::timeout, edge, &CEdgeConnector::resetHasError);
    // started is emitted on the new thread, where the timer already lives because it moved with
    // its parent edge.
    QObject::connect(&d.thread, &QThread::started, timer, qOverload<>(&QTimer::start));
  }
  edge->moveToThread(&d.thread);
  connector->moveToThread(&d.thread);
  // Both are deleted on their own thread as it ends.
  QObject::connect(&d.thread, &QThread::finished, edge, &QObject::deleteLater);
  // The connector is deleted with deleteLater when its last shared holder lets go, which may be
  // after the proxy is gone.
  d.connector = std::shared_ptr<CLumarixConnector>(connector, [](CLumarixConnector* c) { c->deleteLater(); });
  d.thread.start();
  gProxy = proxy;
  return proxy;
}

std::shared_ptr<CLumarixConnector> CQELProxy::getLumarixConnectorInstance() { return m_impl->connector; }

CQELProxy::~CQELProxy() {
  // Dropping this reference before quit queues the connector's deletion while the thread can still
  // handle it; wait() then returns after the edge's finished-time deletion has been queued.
  m_impl->connector.reset();
  m_impl->thread.quit();
  m_impl->thread.wait();
}

void CQELProxy::reset() {
  std::lock_guard<std::mutex> lock(gMutex);
  // Deleting the proxy stops and joins its thread; clearing both flags makes the next instance()
  // reread the environment and warn afresh.
  delete gProxy;
  gProxy = nullptr;
  gLoaded = false;
  gReported = false;
}
