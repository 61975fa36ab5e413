# Depth tail: the second module of the processing chain.
target_sources(vuzoZER_RT PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/DepthTail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/DepthTail.h
)
