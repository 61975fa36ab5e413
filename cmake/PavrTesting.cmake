# pavr_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# Builds one GoogleTest executable and registers it as one CTest test.
#
# LABELS threaded: a test that runs threads of its own or of the code under
# test. scripts/test also builds it with ThreadSanitizer (build/tsan, target
# pavr_threaded_tests) and runs it there (ctest -L threaded); any report fails
# the run.
if(PAVR_BUILD_TESTS AND NOT TARGET pavr_threaded_tests)
  add_custom_target(pavr_threaded_tests)
endif()

# pavr_add_tsan_support(<target>): in the ThreadSanitizer build, the program
# shows the tool the hand-overs inside Qt's event queue and oneTBB's allocator
# (see vuzoZER_RT/common/TsanSupport.cpp). Nothing in any other build.
function(pavr_add_tsan_support target)
  if(PAVR_TSAN)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/Libs/vuzoZER_RT/src/vuzoZER_RT/common/TsanSupport.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/Libs/vuzoZER_RT/src)
    target_link_libraries(${target} PRIVATE Qt5::Core ${CMAKE_DL_LIBS})
  endif()
endfunction()

function(pavr_add_gtest name)
  if(NOT PAVR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  pavr_add_tsan_support(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;PAVR_SOURCE_DIR=${PROJECT_SOURCE_DIR};PAVR_PYTHON3=${PAVR_PYTHON3}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if("threaded" IN_LIST T_LABELS)
    add_dependencies(pavr_threaded_tests ${name})
  endif()
endfunction()
