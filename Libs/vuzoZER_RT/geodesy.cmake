# Geodesy, projection and geometry: the projection through PROJ, ellipsoid
# scales and radii, plane geometry on point lists, the NMEA checksum and the
# start of the helper threads.
add_library(vuzoZER_geodesy STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/geodesy/Projection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/geodesy/ProjectionAhead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/geodesy/CommonUtils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/geodesy/Geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/common/NmeaChecksum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/common/HelperThread.cpp
)
target_include_directories(vuzoZER_geodesy PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(vuzoZER_geodesy
  PUBLIC PROJ::proj Threads::Threads
  PRIVATE SurveyDbCore Platform log4cplus::log4cplus)

pavr_add_gtest(vuzoZER_geodesy_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/geodesy/ProjectionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/geodesy/CommonUtilsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/geodesy/GeometryTest.cpp
  LIBS vuzoZER_geodesy Platform log_capture
  LABELS threaded
  TIMEOUT 120)
