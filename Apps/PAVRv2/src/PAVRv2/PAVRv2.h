#pragma once
// The main window and the start-up of the whole process. The constructor
// reads the options, writes the banner, sets up the debug aids (trace sink,
// debug console, tray icon: only with a non-zero trace mask), the watchdog
// client, the survey database connection and the process registration, and
// creates and starts the control object. Outside debug mode the window is
// never shown. The process ends through doQuit, after the control object's
// terminate signal (the shutdown telegram) or the tray's exit action.

// oneTBB before any Qt header (the control object's queue).
#include <tbb/concurrent_queue.h>

#include <QMainWindow>
#include <QSystemTrayIcon>

class CWatchDogInterface;
class LogTrace;
class QAction;
class QCloseEvent;
class QEvent;
class QMenu;
class QPlainTextEdit;

class PAVRv2 : public QMainWindow {
  Q_OBJECT

 public:
  PAVRv2(int argc, char** argv);
  ~PAVRv2() override;

  // The version text of the help box.
  static QString versionText();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 public Q_SLOTS:
  void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
  void trayIconMessageclicked();
  void showHideWindow();
  void showHelp();
  void doQuit();
  void terminatePAVR();

 private:
  void createTrayActions();
  void createDebugConsole();

  QSystemTrayIcon* m_trayIcon = nullptr;
  QMenu* m_trayMenu = nullptr;
  QAction* m_showHideAction = nullptr;
  QAction* m_helpAction = nullptr;
  QAction* m_exitAction = nullptr;
  QPlainTextEdit* m_console = nullptr;
  bool m_bClosing = false;
  CWatchDogInterface* m_watchDog = nullptr;
  LogTrace* m_trace = nullptr;
};
