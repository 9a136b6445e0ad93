# Requests, turns and images on the wire, their diagnostic forms and the protocol helpers.
target_sources(velmora_kestrion_shared PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/turns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/request_debug.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/protocol_helpers.cpp)
# The spawn constructor logs its training-length notice; a spawn's diagnostic form hides the key that
# a model path's query may carry.
target_link_libraries(velmora_kestrion_shared PUBLIC velmora_telemetry PRIVATE velmora_url)

if(VELMORA_BUILD_TESTS)
  velmora_add_gtest(proto_requests_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/turns_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/requests_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/requests_debug_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/requests_helpers_test.cpp
    LIBS velmora_kestrion_shared)
endif()
