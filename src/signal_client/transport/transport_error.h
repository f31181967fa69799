// The errors of the WebSocket and HTTP transport.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "protocol/text/text_sink.h"

namespace velmora_api {

class TransportError {
 public:
  enum class Kind { Timeout, Connection, Http, Closed, Other };

  static TransportError timeout() { return TransportError(Kind::Timeout, {}, 0); }
  static TransportError connection(std::string text) { return TransportError(Kind::Connection, std::move(text), 0); }
  static TransportError http(std::uint16_t status) { return TransportError(Kind::Http, {}, status); }
  static TransportError closed() { return TransportError(Kind::Closed, {}, 0); }
  static TransportError other(std::string text) { return TransportError(Kind::Other, std::move(text), 0); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Connection and Other
  std::uint16_t status() const { return status_; }  // Http

  // The display text ("transport timed out", "transport http error: status 404", ...).
  std::string fmt() const;
  // The variant name and its payload: Timeout, Connection("..."), Http { status: 404 }, Closed, Other("..."),
  // in the sink's layout; without a sink, in the compact one.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string fmt_debug() const;

  bool operator==(const TransportError&) const = default;

 private:
  TransportError(Kind k, std::string t, std::uint16_t s) : kind_(k), text_(std::move(t)), status_(s) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_;
};

}  // namespace velmora_api
