# The land emulators (processing unit and survey-system relay) and the XML
# token tree, on top of the cloud connector.
add_library(LandEmulator STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/LandEmulator/DomDocument.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LandEmulator/LandDatagrams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LandEmulator/PuLandEmulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LandEmulator/QelLandEmulator.cpp
)
set_target_properties(LandEmulator PROPERTIES AUTOMOC ON)
target_include_directories(LandEmulator PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(LandEmulator
  PUBLIC LumarixConnector Qt5::Core Qt5::Network Qt5::Xml
  PRIVATE vhall vhall_udp)

pavr_add_gtest(LandEmulator_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/LandEmulatorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DomDocumentTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/QtTestApp.cpp
  LIBS LandEmulator netpeers
  LABELS threaded
  TIMEOUT 120)
