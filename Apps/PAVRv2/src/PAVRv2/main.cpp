// The process entry: logging from "log4cplus_configurePAVR.ini" (the data
// folder's, else the working directory's), the application object, the main
// window that starts everything, and the event loop. SIGTERM and SIGINT run
// the control object's ordered shutdown; one that comes during the start-up,
// before the control object takes them over, is kept for it.

// oneTBB before any Qt header.
#include <tbb/concurrent_queue.h>

#include "PAVRv2/PAVRControl.h"
#include "PAVRv2/PAVRv2.h"
#include "Platform/Display.h"
#include "SurveyDb/StringHelpers.h"

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include <QApplication>
#include <QFileInfo>

#include <csignal>

namespace {

void StopSignalDuringStartUp(int number) { CPAVRControl::NoteStopSignalBeforeStart(number); }

void KeepStopSignalsForTheControl() {
  struct sigaction action {};
  action.sa_handler = StopSignalDuringStartUp;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  KeepStopSignalsForTheControl();
  log4cplus::initialize();
  QString config = GetProgramDataPath() + "log4cplus_configurePAVR.ini";
  if (!QFileInfo::exists(config)) config = "log4cplus_configurePAVR.ini";
  log4cplus::PropertyConfigurator::doConfigure(LOG4CPLUS_STRING_TO_TSTRING(config.toLocal8Bit().toStdString()));

  platform::selectDisplayPlatform();
  QApplication app(argc, argv);
  auto* window = new PAVRv2(argc, argv);
  window->setAttribute(Qt::WA_DeleteOnClose);
  QApplication::setQuitOnLastWindowClosed(false);
  const int result = app.exec();
  delete window;
  return result;
}
