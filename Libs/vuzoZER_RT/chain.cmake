# The processing main object with its chain of modules, the module interface,
# the ping position interpolation and the joining of partitioned datagrams
# before the main object. Part of the vuzoZER_RT library: the modules and the
# main object refer to each other.
target_sources(vuzoZER_RT PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/chain/BaseProcessing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/chain/BaseProcessing.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/chain/PAVR_Main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/chain/PAVR_Main.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/chain/PingInterpolation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/chain/PingInterpolation.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/chain/DatagramJoiner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/chain/DatagramJoiner.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/common/TaskStrand.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/common/TaskStrand.h
)
target_link_libraries(vuzoZER_RT PUBLIC SurveyDb)

pavr_add_gtest(vuzoZER_chain_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/chain/ChainTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/chain/InterpolationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/chain/JoinerTest.cpp
  LIBS vuzoZER_RT vhall_writer surveydb_fixture log_capture Platform
  LABELS threaded
  TIMEOUT 120)
if(TARGET vuzoZER_chain_tests)
  set_target_properties(vuzoZER_chain_tests PROPERTIES AUTOMOC ON)
endif()
