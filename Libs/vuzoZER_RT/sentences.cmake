# Outlets of the depth computation: per-ping status lines, the seabed-slope
# sentence, the publishers of the depth sentences, the thinned depth sentence
# and the corridor control.
target_sources(vuzoZER_RT PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sentences/Corridor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sentences/StatusSentences.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sentences/StatusSentences.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sentences/LocalUdpQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sentences/LocalUdpQueue.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sentences/SeabedSlope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sentences/SeabedSlope.h
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sentences/RdsSentence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vuzoZER_RT/sentences/RdsSentence.h
)
target_link_libraries(vuzoZER_RT PRIVATE SurveyDb vhall_udp)

pavr_add_gtest(vuzoZER_sentences_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/sentences/SentencesTestSupport.h
    ${CMAKE_CURRENT_LIST_DIR}/tests/sentences/StatusSentencesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sentences/SeabedSlopeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sentences/RdsSentenceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sentences/CorridorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sentences/LocalUdpQueueTest.cpp
  LIBS vuzoZER_RT vhall_writer netpeers surveydb_fixture log_capture SurveyDb Platform
  LABELS threaded
  TIMEOUT 120)
