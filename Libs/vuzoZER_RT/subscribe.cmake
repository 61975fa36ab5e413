# Subscription sender: relays derived records of the main object to the
# subscribers of the survey database by UDP.
target_sources(vuzoZER_RT PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/subscribe/DatagramSubscribe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/subscribe/DatagramSubscribe.h
)
target_link_libraries(vuzoZER_RT PUBLIC SurveyDb PRIVATE vhall_udp Platform)

# The partition split alone.
pavr_add_gtest(vuzoZER_subscribe_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/subscribe/SplitTest.cpp
  LIBS vuzoZER_RT
  TIMEOUT 60)

# The sender on its own thread against the test survey database and UDP
# listeners on loopback.
pavr_add_gtest(vuzoZER_subscribe_threaded_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/subscribe/SubscribeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/subscribe/SubscribeTestSupport.h
  LIBS vuzoZER_RT surveydb_fixture netpeers Platform
  LABELS threaded
  TIMEOUT 120)
