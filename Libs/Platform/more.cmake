# No-follow file opening and open-file-description locks; survey database set-up.
target_sources(Platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/Platform/SafeFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Platform/SurveyDbSetup.cpp
)

pavr_add_gtest(Platform_safefile_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/SafeFileTest.cpp
  LIBS Platform flock_holder
  TIMEOUT 60)
