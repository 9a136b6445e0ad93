# Protocol schema documents and the protocol text.
target_sources(velmora_kestrion_shared PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/schemas.cpp)

# The generic schema printer belongs to the codec library; it is attached from here until the
# codec's own source list names it.
target_sources(velmora_codec PRIVATE ${PROJECT_SOURCE_DIR}/libs/codec/src/codec/schema.cpp)

if(VELMORA_BUILD_TESTS)
  velmora_add_gtest(proto_schemas_documents
    ${CMAKE_CURRENT_LIST_DIR}/tests/schemas_documents_test.cpp
    LIBS velmora_kestrion_shared)
  target_compile_definitions(proto_schemas_documents PRIVATE
    VELMORA_GOLDEN_DIR="${PROJECT_SOURCE_DIR}/tests/golden")
endif()
