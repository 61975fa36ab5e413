# Survey database (ODBC), operator message store and logger, token store,
# survey settings, text translation.
add_library(SurveyDb STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/SurveyDb/DebugOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SurveyDb/TranslateChar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SurveyDb/DBoperations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SurveyDb/CheckedFormat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SurveyDb/Messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SurveyDb/GetToken.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SurveyDb/SurveyData.cpp
)
target_include_directories(SurveyDb PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(SurveyDb PUBLIC SurveyDbCore Platform ODBC::ODBC Qt5::Core Qt5::Sql PRIVATE SQLite::SQLite3)

pavr_add_gtest(SurveyDb_db_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/DBoperationsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/TranslateCharTest.cpp
  LIBS SurveyDb surveydb_fixture
  TIMEOUT 120)

pavr_add_gtest(SurveyDb_messages_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/MessagesTest.cpp
  LIBS SurveyDb surveydb_fixture
  TIMEOUT 120)

pavr_add_gtest(SurveyDb_token_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/GetTokenTest.cpp
  LIBS SurveyDb surveydb_fixture
  LABELS threaded
  TIMEOUT 120)

pavr_add_gtest(SurveyDb_surveydata_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/SurveyDataTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/PlainIniTest.cpp
  LIBS SurveyDb surveydb_fixture
  TIMEOUT 60)

# Row loops against a driver that leaves a NULL column's buffer as it was: the
# program answers the ODBC calls itself, in memory (no data source).
pavr_add_gtest(SurveyDb_bound_buffers_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/BoundBuffersTest.cpp
  LIBS SurveyDb
  TIMEOUT 60)
