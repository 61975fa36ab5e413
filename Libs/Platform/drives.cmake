# Drives (mount points) and their free space, for the disk monitor.
target_sources(Platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/Platform/Drives.cpp)

pavr_add_gtest(Platform_drives_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/DrivesTest.cpp
  LIBS Platform
  TIMEOUT 60)
