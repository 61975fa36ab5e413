# Real-time depth computation with tide, geoid and vertical reference, and the
# processing base class that holds the current datagram.
add_library(vuzoZER_RT STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depths/vuzoZER_Qt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depths/vuzoZER_Qt.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depths/makeDepths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depths/makeDepths.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depths/PingRecords.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depths/Tide.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/depths/Geoid.cpp
)
set_target_properties(vuzoZER_RT PROPERTIES AUTOMOC ON)
target_include_directories(vuzoZER_RT PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(vuzoZER_RT
  PUBLIC vuzoZER_geodesy VHUtils vhall Qt5::Core log4cplus::log4cplus Threads::Threads
  PRIVATE Platform)

pavr_add_gtest(vuzoZER_depths_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/depths/TideTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/depths/GeoidTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/depths/DepthsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/depths/RawReaderTest.cpp
  LIBS vuzoZER_RT vhall_writer Platform
  LABELS threaded
  TIMEOUT 120)
