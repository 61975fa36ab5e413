// The distributor needs a Qt application object for its thread's event loop.
// In a network namespace of its own the run also gets a throw-away survey
// data folder with the tokens the distributor reads: BINARY_XYZ_DIST 1, and
// VUZOZER_NMEA_TID when DIST_TEST_TALKER names one.

#include "vuzoZER_RT/distributor/DataDistributor.h"

#include <SurveyDb/GetToken.h>
#include <SurveyDbFixture.h>
#include <netpeers/test_support.h>

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <log4cplus/initializer.h>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  log4cplus::Initializer logging;
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<surveydb_fixture::SurveyDb> survey;
  std::unique_ptr<CGetToken> tokens;
  if (netpeers::in_private_netns()) {
    survey = std::make_unique<surveydb_fixture::SurveyDb>();
    survey->addToken("BINARY_XYZ_DIST", 1);
    if (const char* talker = std::getenv("DIST_TEST_TALKER")) survey->addToken("VUZOZER_NMEA_TID", talker);
    tokens = std::make_unique<CGetToken>();
    CDataDistributor::setTokenStore(tokens.get());
  }
  const int result = RUN_ALL_TESTS();
  CDataDistributor::setTokenStore(nullptr);
  return result;
}
