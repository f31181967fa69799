// Each stack's reads, writes and teardown, made once for the erased handlers.
#include "signal_client/transport/byte_stream.h"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace velmora_api::net {

void beast_close_socket(ByteStream& stream) { stream.layers().close(); }

PlainLayers::PlainLayers(tcp::socket socket) : stream_(std::move(socket)) {}

void PlainLayers::read_some(asio::mutable_buffer buffer, IoHandler handler) {
  stream_.async_read_some(buffer, std::move(handler));
}

void PlainLayers::write_some(WriteBuffers buffers, IoHandler handler) {
  stream_.async_write_some(buffers, std::move(handler));
}

void PlainLayers::async_teardown(boost::beast::role_type role, TeardownHandler handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream_, std::move(handler));
}

tcp::socket& PlainLayers::socket() { return stream_.socket(); }

void PlainLayers::close() {
  boost::beast::error_code ec;
  stream_.socket().close(ec);
}

TlsLayers::TlsLayers(tcp::socket socket, asio::ssl::context& context) : stream_(std::move(socket), context) {}

void TlsLayers::read_some(asio::mutable_buffer buffer, IoHandler handler) {
  stream_.async_read_some(buffer, std::move(handler));
}

void TlsLayers::write_some(WriteBuffers buffers, IoHandler handler) {
  stream_.async_write_some(buffers, std::move(handler));
}

void TlsLayers::async_teardown(boost::beast::role_type role, TeardownHandler handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream_, std::move(handler));
}

tcp::socket& TlsLayers::socket() { return boost::beast::get_lowest_layer(stream_).socket(); }

void TlsLayers::close() {
  boost::beast::error_code ec;
  socket().close(ec);
}

}  // namespace velmora_api::net
