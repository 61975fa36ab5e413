# Data distributor: the last module of the processing chain.
target_sources(vuzoZER_RT PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/DataDistributor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/DataDistributor.h
)
