# The vhall datagram format: header, partition joiner, "#MRZ" reader, memory streams.
# The socket (udp_*) and ping-conversion (ping_*) pieces build their own targets.
file(GLOB _vhall_format_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/vhall/*.cpp)
list(FILTER _vhall_format_sources EXCLUDE REGEX "/(ping|udp)_[^/]*$")
add_library(vhall STATIC ${_vhall_format_sources})
target_include_directories(vhall PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(vhall PUBLIC Qt5::Core)
if(PAVR_BUILD_FUZZ)
  # Undefined behaviour found while fuzzing must stop the run.
  target_compile_options(vhall PRIVATE -fno-sanitize-recover=all)
endif()

# vhall_writer (tools/) is a test tool that writes valid datagrams.
pavr_add_gtest(vhall_format_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/MemStreamTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/HeaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/MrzReaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/MrzReuseTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/PartitionAssemblerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/WriterLayoutTest.cpp
  LIBS vhall vhall_writer
  TIMEOUT 60)
