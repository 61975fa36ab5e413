// The jobs that bring processing up: the database read with the set-up of
// the processing objects, the feed thread, the sockets and the companion
// program, and the start wait with projection, side-scan defaults, geoid
// model and predicted tide.

// oneTBB before any Qt header.
#include <tbb/concurrent_queue.h>

#include "PAVRv2/PAVRControl.h"

#include "PAVRv2/GridEngineClient.h"
#include "Platform/Paths.h"
#include "SurveyDb/GetToken.h"
#include "SurveyDb/Messages.h"
#include "SurveyDb/SurveyData.h"
#include "pusocktcp/tcp_client.h"
#include "pusocktcp/tcp_server.h"
#include "vhall/udp_ports.h"
#include "vuzoZER_RT/distributor/DataDistributor.h"
#include "vuzoZER_RT/subscribe/DatagramSubscribe.h"
#include "vuzoZER_RT/depthtail/DepthTail.h"
#include "vuzoZER_RT/depths/Geoid.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/geodesy/Projection.h"
#include "vuzoZER_RT/sidescan/SideScan.h"
#include "vuzoZER_RT/sidescan/SonarImageParams.h"
#include "vuzoZER_RT/depths/Tide.h"

#include <log4cplus/loggingmacros.h>

#include <QDebug>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

// Maps a path in the database's Windows form to this host through platform::mapWindowsPath; the
// file-system calls below go through it, while the paths that are kept and traced stay in the
// database's form.
std::string HostPath(const std::string& path) { return platform::mapWindowsPath(path); }

// Counts a path as present only when stat succeeds, so a path that stat cannot reach for any
// reason counts as absent and the callers then try to create it.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Copies the file byte for byte in 64 KiB blocks, creating or truncating the target; on failure it
// returns false with error set (and with errno's text when an open fails), and a partly written
// target stays where it is.
bool CopyModelFile(const std::string& from, const std::string& to, std::string& error) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) {
    error = "cannot open " + from + ": " + std::strerror(errno);
    return false;
  }
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) {
    error = "cannot create " + to + ": " + std::strerror(errno);
    std::fclose(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  std::size_t n = 0;
  // fread returns 0 both at the end and on a read error; the ferror test below tells the two
  // apart.
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (std::fwrite(buffer, 1, n, out) != n) {
      ok = false;
      break;
    }
  }
  if (std::ferror(in) != 0) ok = false;
  // Closing the output can report a write error that was held back until then, so that counts as a
  // failed copy too.
  if (std::fclose(out) != 0) ok = false;
  std::fclose(in);
  if (!ok) error = "cannot copy " + from + " to " + to;
  return ok;
}

}  // namespace

// Returns false, leaving m_processParameters as it was, when there is no database or its read
// fails; otherwise the survey's cell count, cell size and grid path replace the grid figures the
// process row gave.
bool CPAVRControl::dbReadParameters() {
  tagProcessParameters parameters{};
  if (processDb() == nullptr || processDb()->GetProcessParameters(parameters, m_name.c_str()) != 0) {
    TraceData("%s", "\nERROR: Not able to read 'HandleBRQ Parameters' from QELDB\n");
    return false;
  }
  tagProcessParameters& p = m_processParameters;
  p.grid_num_of_cells_x = parameters.grid_num_of_cells_x;
  p.grid_num_of_cells_y = parameters.grid_num_of_cells_y;
  p.grid_size_of_cells_x = parameters.grid_size_of_cells_x;
  p.grid_size_of_cells_y = parameters.grid_size_of_cells_y;
  p.max_interpol_seconds = parameters.max_interpol_seconds;
  p.max_interpol_meters = parameters.max_interpol_meters;
  p.ping_interval_treshold = parameters.ping_interval_treshold;
  p.best_fit_plane_index = parameters.best_fit_plane_index;

  CSurveyData survey;
  survey.LoadSurvey(surveyGroup());
  // One count for both axes, so the grid is square; a count that is not a number gives 0.
  const int cells = survey.GetNumGridCells().toInt();
  p.grid_num_of_cells_x = cells;
  p.grid_num_of_cells_y = cells;
  // Centimetres, rounded: "2.10" is 210 cm.
  const int cellCm = CGridEngineClient::gridCellSizeCm(survey.GetGridSizeMetres());
  p.grid_size_of_cells_x = cellCm;
  p.grid_size_of_cells_y = cellCm;

  // Copying through "%s" keeps a '%' in the text literal, and snprintf cuts each string to its
  // field and always ends it with a terminator.
  std::snprintf(p.grid_action, sizeof p.grid_action, "%s", parameters.grid_action);
  std::snprintf(p.pavr_argument_str, sizeof p.pavr_argument_str, "%s", parameters.pavr_argument_str);
  std::snprintf(p.comment, sizeof p.comment, "%s", parameters.comment);
  std::snprintf(p.spare_str, sizeof p.spare_str, "%s", parameters.spare_str);
  std::snprintf(p.pavr_path, sizeof p.pavr_path, "%s", parameters.pavr_path);
  std::snprintf(p.grid_path, sizeof p.grid_path, "%s", survey.GetSurveyGridPath().toLocal8Bit().constData());
  TraceData("%s", "\nINFO: HandleBRQ::pavr_parameters successfully read from QELDB\n");
  return true;
}

// Always returns true: a name that does not fit is cut to the buffer less its terminator, with a
// warning.
bool CPAVRControl::dbReadSurveyName() {
  CSurveyData survey;
  survey.LoadSurvey(surveyGroup());
  const QByteArray name = survey.GetCurrentSurvey().toLocal8Bit();
  if (name.size() >= int(sizeof m_surveyName))
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::dbReadSurveyName(): survey name of " << name.size()
                                                                                 << " bytes cut to 99");
  std::snprintf(m_surveyName, sizeof m_surveyName, "%s", name.constData());
  return true;
}

// Mode 1 refuses the read and goes back to WAIT_START; mode 2 stops processing first. The first
// call reads the parameters (the survey name only if they succeed), builds the processing objects
// and starts the feed thread, sockets and companion program. Later calls re-read both and push the
// mission, grid root and grid-server sign-up to the existing objects.
void CPAVRControl::JobReadDB(SignalPtr& pSignal) {
  TraceJob("JobReadDB\n");
  const std::string status = "READY";
  // Only the reread path clears this, so the "READY" telegram goes out on the first read and on
  // the refused read, never after a reread.
  bool finish = true;
  if (m_processingMode == 1) {
    TraceData("%s", "Warning HandleBRQ::JobReadDB - Trying to reread database, but processing of rawdata is in "
                    "progress!");
    InputInternal(WAIT_START);
  } else {
    if (m_processingMode == 2) {
      SignalPtr none;
      JobStopProcessing(none);
    }
    m_processingMode = 0;
    if (m_bReadOnce) {
      qDebug() << "dbReadSurveyName";
      m_bDatabaseRead = dbReadSurveyName();
      qDebug() << "dbReadParameters";
      // This replaces the name result, so m_bDatabaseRead follows the parameter read alone, and
      // DB_READ_SUCCESS below is sent whatever either read returned.
      m_bDatabaseRead = dbReadParameters();
      const QString survey = QString::fromLocal8Bit(m_surveyName);
      qDebug() << "Try lock 2";
      {
        // The feed thread hands the mission on with every ping: one set, under the lock.
        std::lock_guard<std::mutex> lock(gProcessingMutex);
        if (m_pMainObject != nullptr) m_pMainObject->setMissionId(survey);
      }
      qDebug() << "Rel lock 2";
      // The server is re-signed only for grid engine type 1 and only when the survey name is
      // non-empty and has changed, signing off the old mission before signing up the new one.
      if (m_gridEngineType == 1 && survey != mission() && !survey.isEmpty()) {
        qDebug() << "gridserver_signoff";
        gridserver_signoff(mission());
        gridserver_signup(survey);
        qDebug() << "gridserver_signup done";
      }
      qDebug() << "Try lock 4";
      {
        std::lock_guard<std::mutex> lock(gProcessingMutex);
        if (m_pMainObject != nullptr && m_pMainObject->depthTail != nullptr)
          m_pMainObject->depthTail->setGridDataRoot(m_processParameters.grid_path);
      }
      qDebug() << "Rel lock 4";
      InputInternal(DB_READ_SUCCESS);
      finish = false;
    } else {
      m_bReadOnce = true;
      m_bDatabaseRead = dbReadParameters();
      // initVuzoZER runs next even when this read failed, so the objects exist before the feed
      // thread can use them.
      if (m_bDatabaseRead) m_bDatabaseRead = dbReadSurveyName();
      initVuzoZER();
      if (!m_bStarted) {
        // The flag is set before the thread starts, so its loop sees it from its first pass.
        m_feedRunning = true;
        m_feedThread = std::thread([this] { ProcessingFeedThread(); });
      }
      if (m_bDatabaseRead) {
        TraceData("%s", "\n\tDatabase successfully read!");
        InputInternal(DB_READ_SUCCESS);
      } else {
        TraceData("%s", "\n\tERROR: Database read error!");
        InputInternal(DB_READ_ERROR);
      }
      // m_bStarted is set only here, so the feed thread, the sockets and the companion program are
      // each started once per process, after the read result has been handed on.
      if (!m_bStarted) {
        m_bStarted = true;
        startSockets();
        startCompanionProgram();
      }
    }
  }
  // m_mainAppAddress is first set by initVuzoZER, so a refusal before any first read sends
  // nothing.
  if (finish && !m_mainAppAddress.empty()) {
    sendToMainApp(BuildStatusTelegram(status));
    TraceData("\n\tVTQEL_86(%s) sent to MainApp (GUI)!", status.c_str());
  }
  // Each path ends here, so the signal's data is freed exactly once.
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::startSockets() {
  // The ping-frame server first: the datagram callback reads it on the I/O
  // thread for every "#MRZ", and the first one may come as soon as the
  // client connects. Made before the connect is handed to the I/O thread, it
  // is in place before any callback can run, and it is never replaced.
  m_pPingServer.reset(new wexa::pusocktcp::tcp_server(*gIoContext));
  m_pPingServer->set_connections_callback([this](std::vector<std::string> clients) { OnProtobufClients(clients); });
  m_pPingServer->set_log_callback([this](const std::string& text) {
    // A taken port (a second instance) is retried every 5 s: said once at ERROR.
    if (text.compare(0, 20, "Server try to listen") == 0 && !m_bPingServerErrorLogged) {
      m_bPingServerErrorLogged = true;
      LOG4CPLUS_ERROR(m_logger, "CPAVRControl: ping-frame server cannot listen on 127.0.0.1:25123 ("
                                    << text << "); retrying every 5 s");
      return;
    }
    logDebug(text);
  });
  qDebug() << "Start zq ping data proto tcp server on port 25123";
  // A failed start is logged and not rethrown, so the datagram client below is still set up.
  try {
    m_pPingServer->start("127.0.0.1:25123");
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(m_logger, "CPAVRControl: ping-frame server: " << e.what());
  }

  // Without a source only the ping-frame server runs.
  if (m_datagramSource.empty()) {
    LOG4CPLUS_ERROR(m_logger, "CPAVRControl::JobReadDB(): no datagram source without a sounder identity");
    return;
  }
  m_pTcpClient.reset(new wexa::pusocktcp::tcp_client_handle(*gIoContext));
  m_pTcpClient->set_log_callback([this](const std::string& text) { logDebug(text); });
  m_pTcpClient->set_datagram_callback([this](std::string* datagram) { OnTcpDatagram(datagram); });
  // The queue of the feed thread holds at most about the high-water mark:
  // above it the source waits (its own buffers and TCP hold the rest).
  const std::size_t high = queueHighWaterBytes();
  // The low mark is three quarters of the high one, rounded down at the division: a high mark of
  // 10 gives 10 / 4 * 3 = 6.
  m_pTcpClient->set_water_marks(high, high / 4 * 3);
  try {
    m_pTcpClient->connect(m_datagramSource);
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(m_logger, "CPAVRControl::JobReadDB(): datagram source " << m_datagramSource << ": " << e.what());
  }
}

// Runs the program with no arguments and with its own folder as the working folder; any missing
// check or failed start is only logged.
void CPAVRControl::startCompanionProgram() {
  const QString program = companionProgram();
  const QString folder = QFileInfo(program).path();
  qDebug().noquote() << "Starting VH.Wexa.ZQSBP.Api from " << program;
  // Started directly (no shell), detached, never stopped. Only a program that
  // is there: Qt's forked child reports a working folder it cannot enter with
  // a warning before exec, which can wait forever on a lock (stderr, the heap)
  // that another thread of this process held at the fork, and this thread
  // with it (it waits for the child's answer).
  const QFileInfo file(program);
  // The checks short-circuit, so startDetached runs only for an executable file whose folder
  // exists.
  if (!file.isFile() || !file.isExecutable() || !QFileInfo(folder).isDir() ||
      !QProcess::startDetached(program, QStringList(), folder)) {
    qDebug().noquote() << "Failed to start VH.Wexa.ZQSBP.Api from " << program;
    LOG4CPLUS_WARN(m_logger, "CPAVRControl: companion program " << program.toStdString() << " not started");
  }
}

// Creates the main object once. Later calls set the main-app address again and, under
// gProcessingMutex, re-link the database and message log and add whatever processing objects are
// still missing. They also re-apply the grid root, re-sign the grid server and recompute the
// side-scan output port.
void CPAVRControl::initVuzoZER() {
  TraceData("%s", "\n\tINFO: initVuzoZER");
  if (m_pMainObject == nullptr) {
    // The depth computation reads its tokens (corridor, thinned sentence,
    // interpolation mode) from the process's store, from its constructor on.
    if (CGetToken* tokens = processTokens())
      CmakeDepths::setTokenReader([tokens](const char* name) { return tokens->getTokValueInt(name); });
    m_pMainObject = new CPAVR_Main(QString::fromLocal8Bit(m_name.c_str()), nullptr);
    // Connected only when the object is created, so repeated calls add no duplicate connections.
    connect(this, &CPAVRControl::terminate, m_pMainObject, &CPAVR_Main::receiveTerminateSignal);
  }
  qDebug() << "MainApp IP is " << "127.0.0.1";
  m_gatewayHost = "127.0.0.1";
  m_mainAppAddress = m_gatewayHost + ":" + std::to_string(vhall::main_app_telegram_port());

  qDebug() << "Try lock 2.0";
  // The lock is held until the function returns, including the grid-server calls.
  std::lock_guard<std::mutex> lock(gProcessingMutex);
  CPAVR_Main* main = m_pMainObject;
  if (main != nullptr) {
    main->setDbOperations(processDb());
    main->setMessageLog(processMessages());
    if (main->sideScan == nullptr) {
      main->sideScan = new CSideScan();
      connect(main->sideScan, SIGNAL(msgToLogfile(const QString&)), main, SIGNAL(msgToLogfile(const QString&)));
      main->addProcessing(main->sideScan);
    }
    if (main->depthTail == nullptr) {
      main->depthTail = new CDepthTail(main->modelId, main->serialNumber, true);
      connect(main->depthTail, SIGNAL(msgToLogfile(const QString&)), main, SIGNAL(msgToLogfile(const QString&)));
      main->addProcessing(main->depthTail);
      main->depthTail->mainObject = main;
    }
    // Applied on every call, so a changed grid path reaches an existing depth tail as well.
    if (main->depthTail != nullptr) main->depthTail->setGridDataRoot(m_processParameters.grid_path);
    createDataDistributor(main, m_gatewayHost, m_mainAppPort, QString::fromLocal8Bit(m_surveyName));
    if (main->datagramSubscribe == nullptr) {
      main->datagramSubscribe = new CDatagramSubscribe(static_cast<uint16_t>(m_sounderIdentity.soundertype),
                                                       static_cast<uint16_t>(m_sounderIdentity.serialnumber), main);
      connect(main, &CPAVR_Main::startDatagramSubscribe, main->datagramSubscribe, &CDatagramSubscribe::initJob,
              Qt::QueuedConnection);
      connect(main, &CPAVR_Main::stopDatagramSubscribe, main->datagramSubscribe, &CDatagramSubscribe::stopJob,
              Qt::QueuedConnection);
      Q_EMIT main->startDatagramSubscribe();
    }
    const QString survey = QString::fromLocal8Bit(m_surveyName);
    if (m_gridEngineType == 1 && survey != mission() && !survey.isEmpty()) {
      gridserver_signoff(mission());
      gridserver_signup(survey);
    }
    std::uint16_t port = vhall::port_for_model(int(m_sounderIdentity.soundertype),
                                               int(m_sounderIdentity.serialnumber), vhall::kPortKindMainAppBase);
    // A port of 0 from port_for_model, or no sounder identity, disables the side-scan output.
    if (m_bSounderIdentity && port != 0) {
      const int tail = processTokens() != nullptr ? processTokens()->getTokValueInt("TAIL_ID") : 0;
      // Each tail is 100 ports further on: a base of 20000 with TAIL_ID 2 gives 20200. The cast
      // wraps anything above 65535.
      port = static_cast<std::uint16_t>(port + tail * 100);
      qDebug() << "sidescan output port is " << port;
      m_sideScanPort = port;
      if (main->sideScan != nullptr) main->sideScan->outputPort = port;
      TraceData("%s", "\nINFO: SonarImageOutput socket opened successfully\n");
    } else {
      m_sideScanPort = 0;
      if (main->sideScan != nullptr) main->sideScan->outputPort = 0;
      TraceData("%s", "\n\tERROR: Not able to get SonarImageOutput socket, RESTART.");
    }
  }
  qDebug() << "Rel lock 2.0";
}

void CPAVRControl::createDataDistributor(CPAVR_Main* mainObject, const std::string& host, std::uint16_t mainAppPort,
                                         const QString& surveyName) {
  // At most one distributor per main object; a second call changes nothing.
  if (mainObject == nullptr || mainObject->dataDistributor != nullptr) return;
  // The token store is set before the constructor runs.
  CDataDistributor::setTokenStore(processTokens());
  CDataDistributor* distributor = new CDataDistributor(mainObject);
  mainObject->dataDistributor = distributor;
  distributor->init(0, QString::fromStdString(host), mainAppPort, QStringLiteral("127.0.0.1"), 4811, 4810,
                    surveyName);
  // Connected before the emit below, so the queued start reaches the new distributor.
  connect(mainObject, &CPAVR_Main::startDataDistribution, distributor, &CDataDistributor::initJob,
          Qt::QueuedConnection);
  connect(mainObject, &CPAVR_Main::stopDataDistribution, distributor, &CDataDistributor::stopJob,
          Qt::QueuedConnection);
  Q_EMIT mainObject->startDataDistribution(static_cast<uint16_t>(mainObject->modelId),
                                           static_cast<uint16_t>(mainObject->serialNumber));
  connect(distributor, SIGNAL(msgToLogfile(const QString&)), mainObject, SIGNAL(msgToLogfile(const QString&)));
  mainObject->addProcessing(distributor);
}

namespace {

// Creates the folder and its parents; "C:/data/common/" as "C:\", "C:\data\", "C:\data\common\" on this host.
void MakeFolder(const std::string& path) { platform::makePath(HostPath(path)); }

}  // namespace

// Does nothing until a database read has succeeded. Then it loads the projection and, outside the
// NMEA modes, gives the side scan its default image settings. It also reads the geoid model and
// predicted tide from the common folder, copying each one that reads into the survey's raw-data
// folder.
void CPAVRControl::JobWaitStart(SignalPtr& pSignal) {
  TraceJob("JobWaitStart\n");
  if (!m_bDatabaseRead) {
    char name[64];
    TraceData("\n\tHandleBRQ Error: [%s] Data has not been read from the database. Fix database and reread or quit "
              "program!",
              GetSignalName(pSignal ? pSignal->GetSignal() : 0, name, sizeof name));
    if (pSignal) pSignal->FreeData();
    return;
  }
  CSurveyData survey;
  survey.LoadSurvey(surveyGroup());
  const std::string projectionFile = survey.InstallProjectionFile().toLocal8Bit().constData();
  std::string commonPath = survey.GetCommonDataPath().toLocal8Bit().constData();
  // The common path is cut to 254 characters before any file name is added.
  if (commonPath.size() > 254) commonPath.resize(254);
  TraceData("ProjectionFile = [%s]", projectionFile.c_str());
  if (!Exists(HostPath(commonPath))) MakeFolder(commonPath);

  const char* entry = "QEL_Projection";
  m_pProjection = CProjection::getInstance();
  m_pProjection->setProjectionFilePath(projectionFile);
  m_pProjection->readProjectionFile(projectionFile);
  // On -1 the failure is traced and message 2202 logged, and the main object keeps whatever
  // projection it had; the geoid model below is still read with this projection.
  if (m_pProjection->createTransform() == -1) {
    TraceData("Error: Invalid projection <%s> from the file \"%s\"", entry, projectionFile.c_str());
    if (processMessages() != nullptr) processMessages()->LogMessageNumber(2202);
  } else {
    TraceData("%s", "*****Survived***");
    qDebug() << "Try lock 7";
    {
      std::lock_guard<std::mutex> lock(gProcessingMutex);
      if (m_pMainObject != nullptr) m_pMainObject->setProjection(m_pProjection);
    }
    TraceData("Projection <%s> successfully read from the file \"%s\"", entry, projectionFile.c_str());
    qDebug() << "Rel lock 7";
  }

  // Only outside both NMEA modes, and only when a side scan exists.
  if (!m_bNmeaGps && !m_bNmeaDpt && m_pMainObject != nullptr && m_pMainObject->sideScan != nullptr) {
    std::unique_ptr<CSonarImageParams> params(new CSonarImageParams());
    params->imageEnabled = true;
    params->value1 = 1;
    params->numCells = 800;
    params->portLimit = -5000;
    params->starboardLimit = 5000;
    params->value5 = 0;
    params->value6 = static_cast<int8_t>(0xFB);
    params->value7 = static_cast<int8_t>(0xBA);
    params->flag8 = false;
    qDebug() << "Try lock 8";
    {
      std::lock_guard<std::mutex> lock(gProcessingMutex);
      // The old settings are replaced and the new ones handed to the side scan under one lock, so
      // the feed thread never sees the side scan holding a reference to freed settings.
      m_pSonarImageParams = std::move(params);
      m_pMainObject->sideScan->setSonarImageParams(*m_pSonarImageParams);
    }
    qDebug() << "Rel lock 8";
  }

  tagSounderIdentity identity{};
  if (processDb() != nullptr) processDb()->GetSounderIdentity(identity, m_name.c_str());

  // The raw-data root and the survey name are joined as they stand, with no separator added.
  m_workFolder = std::string(survey.GetRawDataRoot().toLocal8Bit().constData()) +
                 survey.GetCurrentSurvey().toLocal8Bit().constData();

  // Backslash-joined like the database paths; HostPath maps the separator for this host.
  const std::string geoidPath = commonPath + "\\" + "geoidmodel.geoid";
  TraceData("Trying to open = [%s]\n", geoidPath.c_str());
  // Shared by both copies; it is only read after a copy that failed has set it.
  std::string error;
  if (readGeoidModel(HostPath(geoidPath).c_str(), m_pProjection) != 0) {
    TraceData("%s", "Geoid file NOT open.");
  } else {
    // The work folder is created only once the geoid model has been read.
    if (!Exists(HostPath(m_workFolder))) MakeFolder(m_workFolder);
    const std::string target = HostPath(m_workFolder + "\\geoidmodel.geoid");
    if (!CopyModelFile(HostPath(geoidPath), target, error))
      LOG4CPLUS_ERROR(m_logger, "CPAVRControl::JobWaitStart(): geoid model not copied: " << error);
    TraceData("%s", "Geoid file open.");
  }
  TraceData("%s", geoidPath.c_str());

  const std::string tidePath = commonPath + "\\" + "predictedtide.tide";
  TraceData("Trying to open = [%s]\n", tidePath.c_str());
  if (readPredictedTide(HostPath(tidePath).c_str()) != 0) {
    TraceData("%s", "Predicted tide file NOT open.");
  } else {
    const std::string target = HostPath(m_workFolder + "\\predictedtide.tide");
    if (!CopyModelFile(HostPath(tidePath), target, error))
      LOG4CPLUS_ERROR(m_logger, "CPAVRControl::JobWaitStart(): predicted tide not copied: " << error);
    TraceData("%s", "Predicted tide file open.");
  }
  TraceData("%s", tidePath.c_str());
  if (pSignal) pSignal->FreeData();
}
