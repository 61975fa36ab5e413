# Disk monitor: drive scan, "$VTQEL,754" report, usage and reset telegrams.
target_sources(PAVRv2Core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/DiskManager.h
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/DiskManager.cpp
)
target_link_libraries(PAVRv2Core PUBLIC PkgConfig::ACE Qt5::Core PRIVATE Platform SurveyDb vhall_udp)

# The scan test mounts tmpfs file systems in a mount namespace of its own (as root).
pavr_add_gtest(PAVRv2_disk_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/DiskManagerTest.cpp
  LIBS PAVRv2Core SurveyDb surveydb_fixture netpeers
  LABELS threaded
  TIMEOUT 120)
