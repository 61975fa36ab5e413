# UDP transport of the vhall library: the command-socket receiver, the
# one-shot sender, the local port numbering, the plain text splitter and the
# reading of telegram numbers.
add_library(vhall_udp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/vhall/udp_receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vhall/udp_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vhall/udp_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vhall/udp_ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vhall/udp_split.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vhall/telegram_number.cpp
)
target_include_directories(vhall_udp PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
# pusocktcp brings the socket callbacks and the trimming helper.
target_link_libraries(vhall_udp PUBLIC pusocktcp Boost::system Threads::Threads PRIVATE log4cplus::log4cplus)

pavr_add_gtest(vhall_udp_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/udp/udp_test.cpp
  LIBS vhall_udp netpeers log_capture
  LABELS threaded
  TIMEOUT 60)

# The fixed ports of one sounder, in a network namespace of its own.
pavr_add_gtest(vhall_udp_fixed_ports_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/udp/udp_fixed_ports_test.cpp
  LIBS vhall_udp pusocktcp netpeers
  LABELS threaded
  TIMEOUT 60)
