// The URL of the signalling WebSocket: the service URL turned to ws/wss with the path "rtc" (and "v1")
// and the query that tells the service who the client is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/messages/signal_request.h"
#include "runtime/outcome.h"
#include "signal_client/signal_error.h"
#include "signal_client/signal_options.h"
#include "signal_client/transport/url.h"

namespace velmora_api {

// What the client reports about the machine it runs on.
struct ClientFacts {
  std::string os;
  std::string os_version;
  std::string device_model;  // empty when the device probe failed
};

using SignalUrlResult = velmora::runtime::Outcome<Url, SignalError>;

// Builds the connect URL from the given facts. `reconnect_reason` and `publisher_offer` are used
// only in the v1 form.
SignalUrlResult build_signal_url_with(std::string_view url, const SignalOptions& options, bool use_v1,
                                      bool reconnect, std::optional<std::int32_t> reconnect_reason,
                                      std::string_view participant_sid,
                                      const velmora_protocol::SessionDescription* publisher_offer,
                                      const ClientFacts& facts);

// The facts of this machine: the operating system's name and version, and the device probe's product
// name (empty when the probe fails; the failure is dropped).
ClientFacts current_client_facts();

// Builds the connect URL with the facts of this machine, asked again on every call.
SignalUrlResult build_signal_url(std::string_view url, const SignalOptions& options, bool use_v1, bool reconnect,
                                 std::optional<std::int32_t> reconnect_reason, std::string_view participant_sid,
                                 const velmora_protocol::SessionDescription* publisher_offer);

// Appends one path segment: a slash goes before it unless the path is exactly "/", and a trailing slash
// already there stays ("/base/" gives "/base//rtc").
void append_path_segment(Url& url, std::string_view segment);

// gzip (RFC 1952) at level 6; nothing when compression fails.
std::optional<velmora_protocol::Bytes> gzip_compress(const velmora_protocol::Bytes& input);
// Base64 with the URL-safe alphabet and padding.
std::string base64url_encode(const velmora_protocol::Bytes& input);

}  // namespace velmora_api
