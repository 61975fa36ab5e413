// oneTBB before any Qt header.
#include <tbb/concurrent_queue.h>

#include "PAVRv2/PAVRv2.h"

#include "LogTrace/LogTrace.h"
#include "MessageSystem/MessageSystem.h"
#include "PAVRv2/PAVRControl.h"
#include "PAVRv2/Q_DebugStream.h"
#include "PAVRv2/StartupOptions.h"
#include "PAVRv2/WatchDogInterface.h"
#include "Platform/Paths.h"
#include "Platform/SurveyDbSetup.h"
#include "SurveyDb/DBoperations.h"
#include "SurveyDb/GetToken.h"
#include "SurveyDb/Messages.h"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopWidget>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

// Process-wide objects of the start-up, in this order.
CDBoperations gSurveyDb("PAVR");
CGetToken gTokenStore;
CMessages gMessages;
static const QString kShowText = "Show Debug Window";
static const QString kHideText = "Hide Debug Window";
// Same logger name as the Qt message handler in Q_DebugStream, so start-up errors and Qt messages
// go to one logger.
static const log4cplus::Logger gPavrLogger = log4cplus::Logger::getInstance("PAVR");

namespace {

// Ends the process now: no destructors, no exit handlers. Logging goes last.
[[noreturn]] void QuitNow() {
  // Flushes every C++ and C stream first, because _exit skips the flushing that exit would do.
  // log4cplus is shut down after that so that its appenders write out whatever came before.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  log4cplus::Logger::shutdown();
  ::_exit(0);
}

}  // namespace

// The stored text separates its parts with commas; the help box shows them separated by dots.
QString PAVRv2::versionText() { return QString("5,3,1,447").replace(',', '.'); }

PAVRv2::PAVRv2(int argc, char** argv) : QMainWindow(nullptr) {
  tagStartupOptions options;
  const int rejected = ReadStartupOptions(argc, argv, options, std::cerr);
  // Help comes before rejected options: with help asked for, the help answer is printed and the
  // process ends with status 0 even if other options were rejected.
  if (options.help) {
    std::cerr << HelpAnswer();
    std::cerr.flush();
    std::exit(0);
  }
  if (rejected != 0) {
    std::cerr << "Usage:" << HelpText() << "\n";
    // Only in debug mode does it wait for a key, so that the usage stays readable in a console
    // before the exit.
    if (options.traceMask != 0) {
      std::cerr << "\n\n" << "Please press a key to close down program." << "\n";
      std::cin.get();
    }
    std::exit(0);
  }
  std::cerr << BannerText(options);
  std::cerr.flush();

  // Without a trace mask, m_trace stays null and is passed on as null to the control object. No
  // console, tray or window is made then.
  if (options.traceMask != 0) {
    m_trace = new LogTrace();
    m_trace->Reserved1();
    m_trace->SetEcho(!options.noConsole);
    createDebugConsole();
    createTrayActions();
    m_trayMenu = new QMenu(this);
    m_trayMenu->addAction(m_showHideAction);
    m_trayMenu->addAction(m_helpAction);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_exitAction);
    // The tray appears only where a desktop offers one.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      m_trayIcon = new QSystemTrayIcon(this);
      m_trayIcon->setContextMenu(m_trayMenu);
      m_trayIcon->setToolTip(tr("PAVR"));
      connect(m_trayIcon, &QSystemTrayIcon::activated, this, &PAVRv2::trayIconActivated);
      connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, &PAVRv2::trayIconMessageclicked);
      m_trayIcon->setIcon(QIcon(":/images/map_edit.png"));
      m_trayIcon->setVisible(true);
    }
    show();
  }

  m_watchDog = new CWatchDogInterface(this);
  m_watchDog->init("PAVR");
  m_watchDog->setGroupAddress("234.234.1.1");
  m_watchDog->setPort(33455);
  QString commandLine = CWatchDogInterface::joinArguments(argc, argv);
  // A program started by a relative name is given with the program's folder
  // ("C:" marks an absolute Windows path, "/" an absolute path here).
  if (!commandLine.contains(':') && !commandLine.startsWith('/'))
    commandLine = QCoreApplication::applicationDirPath() + "/" + commandLine;
  m_watchDog->setCommandLine(commandLine);
  m_watchDog->setEnabled(1);
  // Joining is put off 500 ms through the event loop, so it runs after the constructor has
  // returned and the loop is running.
  QTimer::singleShot(500, m_watchDog, &CWatchDogInterface::wd_join);

  qDebug() << "PAVR running, Connecting to Database and Starting FSM Framework...\n";
  gMessages.SetDatabase(&gSurveyDb);
  MessageSystem::AttachSurveyData(&gSurveyDb, &gMessages);
  const std::string password = platform::surveyDbPassword();
  // A failed open is only logged: start-up goes on and still loads the message types and registers
  // the process.
  if (gSurveyDb.OpenDatabase(platform::kSurveyDsn, platform::kSurveyDbUser, password.c_str(), nullptr) != 0)
    LOG4CPLUS_ERROR(gPavrLogger, "PAVRv2: ERROR: cannot connect to the survey database (data source "
                                     << platform::kSurveyDsn << ")");
  gMessages.LoadMessageTypes();

  // If GetDbVersion fails, the trace shows -1 and an empty procedure name.
  int version = -1;
  char* versionName = nullptr;
  const int versionResult = gSurveyDb.GetDbVersion(version, versionName);
  if (m_trace != nullptr) {
    m_trace->Append("DATABASE INFO: ver. %i, proc. %s - Release \n", version, versionName != nullptr ? versionName : "");
    m_trace->Append("argv = [%s]\n", options.commandLine.c_str());
  }
  // The name is released only when GetDbVersion returned 0.
  if (versionResult == 0) delete[] versionName;

  gSurveyDb.RegisterProcess(int(::getpid()), options.processName.c_str());

  // Must come before the constructor, which takes these objects through the static accessors.
  CPAVRControl::setProcessObjects(&gSurveyDb, &gTokenStore, &gMessages);
  gPavrControl = new CPAVRControl(options.processName.c_str(), options.replayDelayMs, options.vuzoZerSocket,
                                  options.vuzoZerRealtimeTracks, options.nmeaGps, options.nmeaDpt, Idle, m_trace,
                                  options.traceMask);
  // Connected before the machine starts, so that a fast failed first read still ends the process.
  connect(gPavrControl, &CPAVRControl::terminate, this, &PAVRv2::terminatePAVR);
  gPavrControl->Start(0);
}

PAVRv2::~PAVRv2() {
  // Deleted before the watchdog client. This runs only on an ordinary window destruction, because
  // QuitNow's _exit skips every destructor.
  delete gPavrControl;
  gPavrControl = nullptr;
  delete m_watchDog;
  m_watchDog = nullptr;
}

void PAVRv2::createDebugConsole() {
  m_console = new QPlainTextEdit(this);
  // Keeps only the last 1000 lines.
  m_console->document()->setMaximumBlockCount(1000);
  m_console->setReadOnly(true);
  setCentralWidget(m_console);
  // These stream objects have no parent and are not deleted here, so std::cout and std::cerr stay
  // redirected. The queued connection appends text written on any thread on the window's thread.
  auto* out = new Q_DebugStream(std::cout);
  connect(out, &Q_DebugStream::updateText, m_console, &QPlainTextEdit::appendPlainText, Qt::QueuedConnection);
  auto* err = new Q_DebugStream(std::cerr);
  connect(err, &Q_DebugStream::updateText, m_console, &QPlainTextEdit::appendPlainText, Qt::QueuedConnection);
  // Qt messages are written to std::cout, which now feeds the console too.
  qInstallMessageHandler(Q_DebugStream::myQDebugMessageHandler);
  QFile::remove(QString::fromStdString(platform::mapWindowsPath("C:\\Temp\\PAVR_Debug.log")));
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Falls back to 800x600 without a primary screen. The window takes 40% of each side; a 1920x1080
  // screen gives 768x432.
  const QRect desktop = screen != nullptr ? screen->geometry() : QRect(0, 0, 800, 600);
  resize(int(desktop.width() * 0.4), int(desktop.height() * 0.4));
}

void PAVRv2::createTrayActions() {
  m_showHideAction = new QAction(kShowText, this);
  connect(m_showHideAction, &QAction::triggered, this, &PAVRv2::showHideWindow);
  m_showHideAction->setIcon(QIcon(":/images/arrow-up-3.png"));
  m_helpAction = new QAction(tr("&Help"), this);
  connect(m_helpAction, &QAction::triggered, this, &PAVRv2::showHelp);
  m_helpAction->setIcon(QIcon(":/images/help-3.png"));
  m_exitAction = new QAction(tr("&Exit"), this);
  connect(m_exitAction, &QAction::triggered, this, &PAVRv2::doQuit);
  m_exitAction->setIcon(QIcon(":/images/dialog-cancel-7.png"));
}

void PAVRv2::trayIconActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick) showHideWindow();
}

void PAVRv2::trayIconMessageclicked() { show(); }

void PAVRv2::showHideWindow() {
  // The actions exist only in debug mode, so otherwise this does nothing.
  if (m_showHideAction == nullptr) return;
  if (isVisible()) {
    hide();
    m_showHideAction->setIcon(QIcon(":/images/arrow-up-3.png"));
    m_showHideAction->setText(kShowText);
  } else {
    show();
    m_showHideAction->setIcon(QIcon(":/images/arrow-down-3.png"));
    m_showHideAction->setText(kHideText);
    if (isMinimized()) showNormal();
  }
}

void PAVRv2::showHelp() {
  QMessageBox box(QMessageBox::Information, "Help",
                  QString("Varnholt PAVR ver. %1\nThis program handles echo sounder data received from the BRQ for "
                          "gridding and other purposes.\n")
                      .arg(versionText()),
                  QMessageBox::Ok);
  box.exec();
}

void PAVRv2::doQuit() {
  if (m_trayIcon != nullptr) m_trayIcon->hide();
  // Tells closeEvent to accept any close that comes before the process ends.
  m_bClosing = true;
  QuitNow();
}

void PAVRv2::terminatePAVR() {
  qDebug() << "\nPAVR: Cleaning up after termination by OP system.\n";
  // Deleted here because the _exit in doQuit skips the destructor that would otherwise delete it.
  delete m_watchDog;  // sends the leave line
  m_watchDog = nullptr;
  doQuit();
}

void PAVRv2::closeEvent(QCloseEvent* event) {
  // The close goes through when quitting, or when there is no tray to hide into (no debug mode, or
  // no system tray).
  if (m_bClosing || m_trayIcon == nullptr) {
    event->accept();
    return;
  }
  // With the tray shown, closing only hides the window into the tray.
  if (m_trayIcon->isVisible()) {
    showHideWindow();
    event->ignore();
    return;
  }
  m_trayIcon->hide();
  event->accept();
}

void PAVRv2::changeEvent(QEvent* event) {
  (void)event;
  // On minimising, show() makes the window visible, so showHideWindow takes its hide branch: the
  // window goes to the tray and the action reads "Show" again.
  if (isMinimized()) {
    show();
    showHideWindow();
  }
}
