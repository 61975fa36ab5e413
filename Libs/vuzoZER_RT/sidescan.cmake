# Side scan: the first module of the processing chain.
target_sources(vuzoZER_RT PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/SideScan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/SideScan.h
)
