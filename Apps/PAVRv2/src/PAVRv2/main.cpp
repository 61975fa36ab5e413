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

#include <malloc.h>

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

// Every datagram passes through buffers of a few hundred kB that one thread
// fills and another frees (received datagrams, joined pings, uploads). By
// default the allocator maps blocks of that size from the system one by one
// and gives freed memory back at once, so every such buffer is faulted in
// page by page again. Blocks up to 32 MB come from the allocator's heaps
// instead, and up to 256 MB of freed memory is kept there for the next ones.
void KeepLargeBuffersInTheHeap() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  KeepLargeBuffersInTheHeap();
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
