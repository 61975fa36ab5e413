# Side scan: the first module of the processing chain.
target_sources(vuzoZER_RT PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sidescan/SideScan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sidescan/SideScan.h
)
# Lines go out through the process-wide UDP sender.
target_link_libraries(vuzoZER_RT PRIVATE vhall_udp)

pavr_add_gtest(vuzoZER_sidescan_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/sidescan/SideScanTest.cpp
  LIBS vuzoZER_RT vhall_udp vhall_writer surveydb_fixture netpeers log_capture Platform
  LABELS threaded
  TIMEOUT 120)
