# The network client layer (HTTP(S) and WebSocket over Boost.Beast and
# OpenSSL) and the gateway transport built on it.
file(GLOB transport_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/transport/*.cpp)
capture_library(capture_transport
  SOURCES ${transport_sources}
  DEPS capture_model capture_delivery_policy capture_foundation_async OpenSSL::SSL OpenSSL::Crypto)
target_precompile_headers(capture_transport PRIVATE
  <boost/asio.hpp>
  <boost/asio/ssl.hpp>
  <boost/beast/core.hpp>
  <boost/beast/http.hpp>
  <boost/beast/ssl.hpp>
  <boost/beast/websocket.hpp>
  <boost/beast/websocket/ssl.hpp>)
