// One QCoreApplication for the whole test program, as the process has one.

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

class QtApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "pavr_tests";
    static char* argv[] = {name, nullptr};
    // Kept until exit: connector threads may outlive the last test.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
  }
};

const auto* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace
