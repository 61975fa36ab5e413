# The control object: state tables, command socket, datagram road, feed
# thread and the jobs that bring processing up.
target_sources(PAVRv2Core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/PAVRControl.h
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/PAVRControl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/StartProcessing.cpp
)
target_link_libraries(PAVRv2Core PUBLIC
  Fsm LogTrace LumarixConnector SurveyDb Platform vhall vhall_ping vhall_udp pusocktcp vuzoZER_RT vuzoZER_pingpos
  TBB::tbb log4cplus::log4cplus Boost::system Qt5::Core Qt5::Network Threads::Threads)

# In-process tests of the control object; the fixed ports (25123, the
# sounder's) are taken inside a network namespace of the test's own.
pavr_add_gtest(PAVRv2_control_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ControlTest.cpp
  LIBS PAVRv2Core surveydb_fixture netpeers vhall_source_lib vhall_writer
  LABELS threaded
  TIMEOUT 180)

# Every row of the seven state tables (no threads of the machine), and the
# jobs that only a running machine shows (in a network namespace of their own).
pavr_add_gtest(PAVRv2_statetable_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/StateTableTest.cpp
  LIBS PAVRv2Core surveydb_fixture netpeers
  LABELS threaded
  TIMEOUT 180)
