# The cloud connector's file transfer: watched folders, collected terrain and
# transfer files, batches.
target_sources(LumarixConnector PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/LumarixConnector/FileTransfer.cpp)
# Files are opened without following links (openNoFollow).
target_link_libraries(LumarixConnector PRIVATE Platform)

pavr_add_gtest(LumarixConnector_filetransfer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/FileTransferTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/QtTestApp.cpp
  LIBS LumarixConnector SurveyDbCore netpeers surveydb_fixture
  LABELS threaded
  TIMEOUT 120)
