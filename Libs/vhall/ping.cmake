# Conversion of multibeam pings ("#MRZ") into ping frames for the ping stream.
add_library(vhall_ping STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/vhall/ping_dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vhall/ping_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vhall/ping_input_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vhall/ping_record.cpp)
target_include_directories(vhall_ping PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(vhall_ping PUBLIC vhall tarnwell_protobuf log4cplus::log4cplus)

if(PAVR_BUILD_TESTS)
  pavr_add_gtest(vhall_ping_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/ping/PingSchemaTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/ping/PingConversionTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/ping/PingFrameOracleTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/ping/PingRecycleTest.cpp
    LIBS vhall_ping vhall_writer
    TIMEOUT 60)
  add_dependencies(vhall_ping_tests tarnwell_protobuf_python)
  target_compile_definitions(vhall_ping_tests PRIVATE
    PING_PYTHON_CLASSES_DIR="${TARNWELL_PROTOBUF_PYTHON_DIR}"
    PING_ORACLE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/tests/ping/ping_frame_oracle.py")

  # Replaces the global allocation functions, hence its own executable.
  pavr_add_gtest(vhall_ping_fault_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ping/PingFaultTest.cpp
    LIBS vhall_ping vhall_writer log_capture
    TIMEOUT 60)
endif()
