# Ping position calculator, grid-engine socket classes, the TCP relay server
# and the timer worker.
add_library(vuzoZER_pingpos STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/pingpos/CalcPingPos.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/pingpos/CalcPingPos.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/pingpos/GESocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/pingpos/GESocket.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/pingpos/TCPServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/pingpos/TCPServer.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/pingpos/TimeWorker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/pingpos/TimeWorker.h
)
set_target_properties(vuzoZER_pingpos PROPERTIES AUTOMOC ON)
target_include_directories(vuzoZER_pingpos PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(vuzoZER_pingpos
  PUBLIC vuzoZER_geodesy VHUtils Qt5::Core Qt5::Network log4cplus::log4cplus Threads::Threads)

pavr_add_gtest(vuzoZER_pingpos_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/pingpos/TestMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pingpos/CalcPingPosTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pingpos/GESocketTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pingpos/TCPServerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pingpos/TimeWorkerTest.cpp
  LIBS vuzoZER_pingpos vhall_writer netpeers log_capture
  LABELS threaded
  TIMEOUT 120)
if(TARGET vuzoZER_pingpos_tests)
  set_target_properties(vuzoZER_pingpos_tests PROPERTIES AUTOMOC ON)
endif()
