# Protocol schema documents and the protocol text.
target_sources(velmora_kestrion_shared PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/schemas.cpp)

if(VELMORA_BUILD_TESTS)
  velmora_add_gtest(proto_schemas_documents
    ${CMAKE_CURRENT_LIST_DIR}/tests/schemas_documents_test.cpp
    LIBS velmora_kestrion_shared)
  target_compile_definitions(proto_schemas_documents PRIVATE
    VELMORA_GOLDEN_DIR="${PROJECT_SOURCE_DIR}/tests/golden")
endif()
