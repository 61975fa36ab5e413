# Grid-engine gateway client (cpprestsdk).
target_sources(PAVRv2Core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/GridEngineClient.h
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/GridEngineClient.cpp
)
target_link_libraries(PAVRv2Core PUBLIC cpprestsdk::cpprest OpenSSL::SSL OpenSSL::Crypto Qt5::Core
                                 PRIVATE SurveyDb vhall_udp)
# cpprestsdk's macro U() clashes with template parameters of other headers (GoogleTest, Boost).
target_compile_definitions(PAVRv2Core PUBLIC _TURN_OFF_PLATFORM_STRING)

pavr_add_gtest(PAVRv2_gateway_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/GridEngineClientTest.cpp
  LIBS PAVRv2Core SurveyDb surveydb_fixture netpeers
  LABELS threaded
  TIMEOUT 120)
