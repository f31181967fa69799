// The byte stream beneath the WebSocket and the HTTP client: plain TCP or the TLS stack behind virtual
// calls, so that Beast's protocol operations are made once for both and each stack's operations once
// for one handler type. Included by those two clients' sources only.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "signal_client/transport/net.h"

namespace velmora_api::net {

// A handler of the stream's caller, bound to the executor it is to complete on (the erased handler's
// own executor cannot be posted to).
using IoHandler = asio::executor_binder<asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>,
                                        Strand>;
using TeardownHandler = asio::executor_binder<asio::any_completion_handler<void(boost::beast::error_code)>, Strand>;

template <class Erased, class Handler>
asio::executor_binder<Erased, Strand> erase_handler(Handler&& handler, const Strand& fallback) {
  Strand executor = asio::get_associated_executor(handler, fallback);
  return asio::bind_executor(std::move(executor), Erased(std::forward<Handler>(handler)));
}

// The buffers of one write, up to a bound: a write of more sends the first ones and reports what it
// sent, as a partial write may. Beast's frames take two (header and payload); its handshake request
// and an HTTP request's head one per header line and a few more.
inline constexpr std::size_t kWriteBufferLimit = 32;
struct WriteBuffers {
  std::array<asio::const_buffer, kWriteBufferLimit> buffers{};
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return buffers.data(); }
  const asio::const_buffer* end() const { return buffers.data() + count; }
};

// Every call runs on the connection's strand, which is the stream's executor.
class ByteStream {
 public:
  using executor_type = Strand;

  class Layers {
   public:
    virtual ~Layers() = default;
    virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(WriteBuffers buffers, IoHandler handler) = 0;
    virtual void async_teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
    // The TCP socket beneath.
    virtual tcp::socket& socket() = 0;
    // Closes the TCP socket beneath.
    virtual void close() = 0;
  };

  ByteStream(executor_type executor, std::unique_ptr<Layers> layers)
      : executor_(std::move(executor)), layers_(std::move(layers)) {}

  executor_type get_executor() noexcept { return executor_; }
  Layers& layers() { return *layers_; }

  // Reads into the first non-empty buffer (a read may fill fewer bytes than it is offered).
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = asio::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    return asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [](auto handler, ByteStream* self, asio::mutable_buffer buffer) {
          self->layers_->read_some(buffer, erase_handler<IoHandler::target_type>(std::move(handler), self->executor_));
        },
        token, this, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    WriteBuffers leading;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (leading.count == kWriteBufferLimit) break;
      leading.buffers[leading.count++] = b;
    }
    return asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [](auto handler, ByteStream* self, WriteBuffers b) {
          self->layers_->write_some(b, erase_handler<IoHandler::target_type>(std::move(handler), self->executor_));
        },
        token, this, leading);
  }

 private:
  executor_type executor_;
  std::unique_ptr<Layers> layers_;
};

// The WebSocket's closing handshake and its timeouts reach the stacks through these (found by
// argument-dependent lookup). Only the asynchronous teardown is given: the connection makes no blocking
// calls.
template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  stream.layers().async_teardown(
      role, erase_handler<TeardownHandler::target_type>(std::forward<Handler>(handler), stream.get_executor()));
}
void beast_close_socket(ByteStream& stream);

// The secure stream: TLS over the TCP stream, beneath a flat stream that hands each write to TLS as
// one buffer (one record for a frame's header and payload). This is the stack that beast::ssl_stream
// holds behind a pointer, named directly: its closing handshake (TLS close_notify, then the TCP
// teardown) is Beast's overload for the flat and the TLS stream, which every compiler resolves alike.
using TlsStream = boost::beast::flat_stream<asio::ssl::stream<boost::beast::tcp_stream>>;

// One stack beneath the byte stream; its calls are made in byte_stream.cpp for the two stacks below.
template <class Stream>
class StreamLayers final : public ByteStream::Layers {
 public:
  template <class... Args>
  explicit StreamLayers(Args&&... args) : stream_(std::forward<Args>(args)...) {}
  Stream& stream() { return stream_; }
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override;
  void write_some(WriteBuffers buffers, IoHandler handler) override;
  void async_teardown(boost::beast::role_type role, TeardownHandler handler) override;
  tcp::socket& socket() override;
  void close() override;

 private:
  Stream stream_;
};

using PlainLayers = StreamLayers<boost::beast::tcp_stream>;
using TlsLayers = StreamLayers<TlsStream>;
extern template class StreamLayers<boost::beast::tcp_stream>;
extern template class StreamLayers<TlsStream>;

// The TLS stream of the secure stack, for its handshake before the protocol's.
inline asio::ssl::stream<boost::beast::tcp_stream>& tls_of(TlsLayers& layers) {
  return layers.stream().next_layer();
}

}  // namespace velmora_api::net
