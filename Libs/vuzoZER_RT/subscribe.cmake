# Subscription sender: relays derived records of the main object to subscribers.
target_sources(vuzoZER_RT PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/DatagramSubscribe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/DatagramSubscribe.h
)
