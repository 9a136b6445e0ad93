# Decoded images: decoding by content, the QOI wire form, PNG data URLs and image sources.
target_sources(velmora_kestrion_shared PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/image_codecs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kestrion_shared/image_source.cpp)
target_link_libraries(velmora_kestrion_shared
  PUBLIC Boost::headers
  PRIVATE velmora_http_client velmora_url OpenSSL::SSL PNG::PNG JPEG::JPEG GIF::GIF PkgConfig::WEBP fmt::fmt)

if(VELMORA_BUILD_TESTS)
  velmora_add_gtest(proto_images_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/images_fixtures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/images_codec_tests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/images_source_tests.cpp
    LIBS velmora_kestrion_shared PNG::PNG JPEG::JPEG GIF::GIF PkgConfig::WEBP fmt::fmt)
  target_compile_definitions(proto_images_tests PRIVATE
    VELMORA_TEST_PYTHON="${Python_EXECUTABLE}"
    VELMORA_IMAGES_TEST_SERVER="${CMAKE_CURRENT_LIST_DIR}/tests/images_http_server.py")
endif()
