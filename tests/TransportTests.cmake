# Tests of the transport and the loopback peer.

# Test doubles of the transport's collaborators, the test certificate
# authority and the fake gateway transport for the session controller's tests.
file(GLOB transport_test_support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/transport/*.cpp)
add_library(capture_transport_test_support STATIC ${transport_test_support_sources})
target_include_directories(capture_transport_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(capture_transport_test_support
  PUBLIC capture_transport capture_test_support OpenSSL::SSL OpenSSL::Crypto GTest::gtest)

capture_tests(capture_transport_tests
  GLOBS "CaptureClientCore/transport/*Tests.cpp"
        "tools/*Tests.cpp"
  DEPS capture_transport capture_transport_test_support capture_gateway_peer
  LABELS tsan)
