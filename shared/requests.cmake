# Generation and tool types: sampling parameters, constrained decoding, tools and their schemas.
target_sources(velmora_shared PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/shared/generation.cpp)

if(VELMORA_BUILD_TESTS)
  velmora_add_gtest(proto_requests_generation
    ${CMAKE_CURRENT_LIST_DIR}/tests/generation_test.cpp
    LIBS velmora_shared)
endif()
