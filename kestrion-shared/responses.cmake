# Replies, payload records, session events and transport frames.
target_sources(velmora_kestrion_shared PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/responses.cpp
)

if(VELMORA_BUILD_TESTS)
  velmora_add_gtest(proto_responses_events
    ${CMAKE_CURRENT_LIST_DIR}/tests/events_test.cpp
    LIBS velmora_kestrion_shared)
  velmora_add_gtest(proto_responses_replies
    ${CMAKE_CURRENT_LIST_DIR}/tests/responses_test.cpp
    LIBS velmora_kestrion_shared)
  velmora_add_gtest(proto_responses_frames
    ${CMAKE_CURRENT_LIST_DIR}/tests/frames_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/responses_roundtrip_test.cpp
    LIBS velmora_kestrion_shared)
endif()
