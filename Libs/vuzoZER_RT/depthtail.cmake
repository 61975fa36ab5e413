# Depth tail: the second module of the processing chain, with the ship tracks
# and GeoJSON index it writes at the end of each raw-data file.
target_sources(vuzoZER_RT PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depthtail/DepthTail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depthtail/DepthTail.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depthtail/ShipTrack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depthtail/ShipTrack.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depthtail/UserObjs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depthtail/UserObjs.h
)
# The tails and file writes run on the task pool of cpprestsdk.
target_link_libraries(vuzoZER_RT PRIVATE cpprestsdk::cpprest OpenSSL::SSL OpenSSL::Crypto vhall_udp Qt5::Sql)

pavr_add_gtest(vuzoZER_depthtail_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/depthtail/DepthTailTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/depthtail/ShipTrackTest.cpp
  LIBS vuzoZER_RT vhall_writer surveydb_fixture netpeers log_capture flock_holder Platform Qt5::Sql
  LABELS threaded
  TIMEOUT 120)
if(TARGET vuzoZER_depthtail_tests)
  set_target_properties(vuzoZER_depthtail_tests PROPERTIES AUTOMOC ON)
endif()
