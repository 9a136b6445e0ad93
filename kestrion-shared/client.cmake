# The worker client: session connect and protocol check, request submission, typed replies, close.
# A library of its own above the transport, which itself uses the protocol records below it.
add_library(velmora_kestrion_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/client_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/client_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/client_connect.cpp)
target_include_directories(velmora_kestrion_client PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(velmora_kestrion_client PUBLIC velmora_vurek velmora_kestrion_shared velmora_runtime velmora_url)

if(VELMORA_BUILD_TESTS)
  # TLS cases use the certificate authority that the HTTP client's tests make.
  velmora_add_gtest(session_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/soak.cpp
    ${PROJECT_SOURCE_DIR}/libs/http-client/tests/test_pki.cpp
    ${PROJECT_SOURCE_DIR}/libs/http-client/tests/loopback_server.cpp
    LIBS velmora_kestrion_client velmora_telemetry OpenSSL::SSL OpenSSL::Crypto)
  target_include_directories(session_tests PRIVATE ${PROJECT_SOURCE_DIR}/libs/http-client/tests)
  target_compile_definitions(session_tests PRIVATE
    VELMORA_TEST_SERVER_SCRIPT="${PROJECT_SOURCE_DIR}/libs/http-client/tests/loopback_server.py"
    VELMORA_TEST_PYTHON="${Python_EXECUTABLE}"
    VELMORA_FAKE_WORKER="${PROJECT_SOURCE_DIR}/tests/peers/fake_worker.py"
    VELMORA_GOLDEN_DIR="${PROJECT_SOURCE_DIR}/tests/golden")
endif()
