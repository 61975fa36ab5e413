# Data distributor: the last module of the processing chain, with its status
# record and depth sentences.
target_sources(vuzoZER_RT PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/DataDistributor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/DataDistributor.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/DistributorFields.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/StatusRecord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/StatusRecord.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/DepthSentences.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/DepthSentences.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/GatewayHttp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/GatewayHttp.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/GatewayReply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/GatewayReply.h
)
# cpprestsdk's macro U() clashes with template parameters of other headers.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/DataDistributor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/GatewayHttp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/distributor/GatewayReply.cpp
  PROPERTIES COMPILE_DEFINITIONS _TURN_OFF_PLATFORM_STRING)
target_link_libraries(vuzoZER_RT
  PUBLIC Qt5::Network
  PRIVATE MessageSystem pusocktcp vhall_udp cpprestsdk::cpprest OpenSSL::SSL OpenSSL::Crypto Boost::system Threads::Threads)

# Everything that sends runs in network namespaces of its own (fixed ports);
# the wait for a kept ping to age is a test of its own.
pavr_add_gtest(vuzoZER_distributor_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/distributor/TestMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/distributor/DepthSentencesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/distributor/DistributorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/distributor/DistributorNetTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/distributor/GatewayReadTest.cpp
  LIBS vuzoZER_RT MessageSystem vhall_writer netpeers surveydb_fixture log_capture SurveyDb Platform
    cpprestsdk::cpprest OpenSSL::SSL OpenSSL::Crypto
  LABELS threaded
  TIMEOUT 180)
if(TARGET vuzoZER_distributor_tests)
  # The readers the gateway's replies were read with before, as the oracle.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tests/distributor/GatewayReadTest.cpp
    PROPERTIES COMPILE_DEFINITIONS _TURN_OFF_PLATFORM_STRING)
  set_tests_properties(vuzoZER_distributor_tests PROPERTIES
    ENVIRONMENT_MODIFICATION "GTEST_FILTER=set:-DistributorSlowRuns.*")
  add_test(NAME vuzoZER_distributor_ageing_tests
    COMMAND vuzoZER_distributor_tests --gtest_filter=DistributorSlowRuns.*)
  set_tests_properties(vuzoZER_distributor_ageing_tests PROPERTIES TIMEOUT 120 LABELS threaded
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;PAVR_SOURCE_DIR=${PROJECT_SOURCE_DIR};PAVR_PYTHON3=${PAVR_PYTHON3}")
endif()

# The gateway client against faulty gateways (ephemeral ports). Replaces the
# global allocation functions to see the largest allocation, hence its own
# executable.
pavr_add_gtest(vuzoZER_gateway_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/distributor/GatewayClientTest.cpp
  LIBS vuzoZER_RT netpeers
  LABELS threaded
  TIMEOUT 180)
