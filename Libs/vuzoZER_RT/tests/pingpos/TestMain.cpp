// The socket classes need a Qt application object for their event loop.
#include <QCoreApplication>

#include <gtest/gtest.h>
#include <log4cplus/initializer.h>

int main(int argc, char** argv) {
  log4cplus::Initializer logging;
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
