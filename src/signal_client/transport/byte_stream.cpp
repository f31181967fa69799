// Each stack's reads, writes and teardown, made once for the erased handlers.
#include "signal_client/transport/byte_stream.h"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace velmora_api::net {

void beast_close_socket(ByteStream& stream) { stream.layers().close(); }

// The buffer holds only pointers, so its memory must stay valid until the handler has run; that
// falls to the caller.
template <class Stream>
void StreamLayers<Stream>::read_some(asio::mutable_buffer buffer, IoHandler handler) {
  stream_.async_read_some(buffer, std::move(handler));
}

template <class Stream>
void StreamLayers<Stream>::write_some(WriteBuffers buffers, IoHandler handler) {
  stream_.async_write_some(buffers, std::move(handler));
}

template <class Stream>
void StreamLayers<Stream>::async_teardown(boost::beast::role_type role, TeardownHandler handler) {
  using boost::beast::websocket::async_teardown;
  // The using-declaration is needed: without it the unqualified name would find this member and
  // stop there. With it, Beast's overloads and those found through the stream's type compete.
  async_teardown(role, stream_, std::move(handler));
}

template <class Stream>
tcp::socket& StreamLayers<Stream>::socket() {
  return boost::beast::get_lowest_layer(stream_).socket();
}

template <class Stream>
void StreamLayers<Stream>::close() {
  // The error is taken and dropped, so closing an already closed socket does not throw.
  boost::beast::error_code ec;
  socket().close(ec);
}

template class StreamLayers<boost::beast::tcp_stream>;
template class StreamLayers<TlsStream>;

}  // namespace velmora_api::net
