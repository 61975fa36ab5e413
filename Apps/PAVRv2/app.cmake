# The process: options, banner and debug console in the core library; the
# main window (with the process-wide survey database, token store and message
# logger) and the entry in the executable.
target_sources(PAVRv2Core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/StartupOptions.h
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/StartupOptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/Q_DebugStream.h
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/Q_DebugStream.cpp
)
target_link_libraries(PAVRv2Core PUBLIC Qt5::Core log4cplus::log4cplus)

add_executable(PAVRv2
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/PAVRv2.h
  ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/PAVRv2.cpp
)
set_target_properties(PAVRv2 PROPERTIES AUTOMOC ON)
target_link_libraries(PAVRv2 PRIVATE PAVRv2Core Platform SurveyDb LogTrace MessageSystem Qt5::Widgets Qt5::Gui)

pavr_add_gtest(PAVRv2_startup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/StartupTest.cpp
  LIBS PAVRv2Core
  TIMEOUT 60)
if(PAVR_TSAN)
  target_sources(PAVRv2 PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/PAVRv2/TsanDefaults.cpp)
endif()
pavr_add_tsan_support(PAVRv2)
