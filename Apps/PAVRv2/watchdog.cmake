# Watchdog client: life reports by UDP to the watchdog service.
target_sources(PAVRv2Core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/WatchDogInterface.h
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/WatchDogInterface.cpp
)
target_link_libraries(PAVRv2Core PUBLIC Qt5::Core Qt5::Network)

pavr_add_gtest(PAVRv2_watchdog_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WatchDogInterfaceTest.cpp
  LIBS PAVRv2Core
  TIMEOUT 60)
