/*
 * Builds the signalling client's error values and turns them into text. Each factory sets the kind
 * and only the fields that kind uses; the formatters later switch on the kind to pick which fields
 * to read, so the two sides must agree. `fmt` writes the readable message and `fmt_debug` the
 * structured form, both into a caller's sink, while the string functions run them on a sink of
 * their own. The HTTP phrase lookup and the capability conversion are standalone, though the
 * status text in `fmt` relies on the lookup.
 */
#include "signal_client/signal_error.h"

#include "signal_client/decode_error_debug.h"

#include <array>
#include <utility>

namespace velmora_api {
namespace {

namespace text = velmora_protocol::text;
using velmora_protocol::FmtResult;
using velmora_protocol::TextSink;

// One row of the status table. `phrase` views a string literal, so copies handed out by the lookup
// stay valid for the whole run.
struct Phrase {
  std::uint16_t code;
  std::string_view phrase;
};

// The array length is deduced, so a row can be added without touching a count. The lookup scans
// from the front: order does not matter for the result, but with a repeated code the first row
// would win.
constexpr std::array kPhrases = {
    Phrase{100, "Continue"}, Phrase{101, "Switching Protocols"}, Phrase{102, "Processing"},
    Phrase{103, "Early Hints"}, Phrase{200, "OK"}, Phrase{201, "Created"}, Phrase{202, "Accepted"},
    Phrase{203, "Non Authoritative Information"}, Phrase{204, "No Content"}, Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"}, Phrase{207, "Multi-Status"}, Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"}, Phrase{300, "Multiple Choices"}, Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"}, Phrase{303, "See Other"}, Phrase{304, "Not Modified"}, Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"}, Phrase{308, "Permanent Redirect"}, Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"}, Phrase{402, "Payment Required"}, Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"}, Phrase{405, "Method Not Allowed"}, Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"}, Phrase{408, "Request Timeout"}, Phrase{409, "Conflict"},
    Phrase{410, "Gone"}, Phrase{411, "Length Required"}, Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"}, Phrase{414, "URI Too Long"}, Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"}, Phrase{417, "Expectation Failed"}, Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"}, Phrase{422, "Unprocessable Entity"}, Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"}, Phrase{426, "Upgrade Required"}, Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"}, Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"}, Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"}, Phrase{502, "Bad Gateway"}, Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"}, Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"}, Phrase{507, "Insufficient Storage"}, Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"}, Phrase{511, "Network Authentication Required"},
};

// Indexed by the numeric value of `Kind` in `fmt_debug`, so the entries must stay in the
// enumerators' order. A kind added without its name here would shift the names or read past the
// end.
constexpr std::string_view kVariantNames[] = {
    "UrlParse",   "TokenFormat", "Client", "Server",  "Handshake",
    "ProtoParse", "Timeout",     "SendError", "Connection", "Closed",
    "TransportNotConfigured", "RegionError", "LeaveRequest",
};

// Writes the number, a space and the phrase: 404 gives "404 Not Found", while 306, which has no
// row in the table, gives "306 <unknown status code>".
FmtResult write_status(TextSink& sink, std::uint16_t status) {
  if (!text::write_uint(sink, status) || !text::write(sink, " ")) return FmtResult::error();
  return text::write(sink, http_reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace

// Nests three writers: a record holds the description and the stack, the stack is a list, and each
// entry is an unnamed pair of quoted strings. Entries keep the order in which the error stores
// them.
FmtResult write_decode_error_debug(TextSink& sink, const velmora_protocol::DecodeError& error) {
  return text::RecordWriter(sink, "DecodeError")
      .field("description", [&](TextSink& s) { return text::write_quoted(s, error.description); })
      .field("stack",
             [&](TextSink& s) {
               text::ListWriter list(s, false);
               for (const auto& context : error.stack) {
                 list.element([&](TextSink& e) {
                   return text::TupleWriter(e, "")
                       .value([&](TextSink& t) { return text::write_quoted(t, context.first); })
                       .value([&](TextSink& t) { return text::write_quoted(t, context.second); })
                       .finish();
                 });
               }
               return list.finish();
             })
      .finish();
}

std::string decode_error_debug_string(const velmora_protocol::DecodeError& error) {
  velmora_protocol::StringSink sink;
  (void)write_decode_error_debug(sink, error);
  return sink.take();
}

// Shared by the kinds that carry a status. The range is tested on the `int` before narrowing:
// 65736 cast directly to 16 bits would become 200, but here it becomes 502, as do 0 and 1000.
// Codes from 100 to 999 are kept even if they have no phrase. The kind is not adjusted, so a
// client error given status 0 stays a client error and reports 502.
SignalError SignalError::with_status(Kind kind, int status, std::string text) {
  SignalError e(kind);
  e.status_ = static_cast<std::uint16_t>(status >= 100 && status <= 999 ? status : 502);
  e.text_ = std::move(text);
  return e;
}

SignalError SignalError::client(int status, std::string text) {
  return with_status(Kind::Client, status, std::move(text));
}
SignalError SignalError::server(int status, std::string text) {
  return with_status(Kind::Server, status, std::move(text));
}
// The text stays empty because neither formatter reads it for this kind.
SignalError SignalError::handshake(int status) { return with_status(Kind::Handshake, status, {}); }

// Keeps the whole decode error rather than its message, since `fmt_debug` also prints the stack.
SignalError SignalError::proto_parse(velmora_protocol::DecodeError error) {
  SignalError e(Kind::ProtoParse);
  e.decode_error_ = std::move(error);
  return e;
}

SignalError SignalError::leave_request(velmora_protocol::DisconnectReason reason,
                                       velmora_protocol::LeaveRequestAction action) {
  SignalError e(Kind::LeaveRequest);
  // Values outside the enumerations are held as their value 0.
  e.reason_ = velmora_protocol::enum_view<velmora_protocol::DisconnectReason>(static_cast<std::int32_t>(reason));
  e.action_ = velmora_protocol::enum_view<velmora_protocol::LeaveRequestAction>(static_cast<std::int32_t>(action));
  return e;
}

// Every step stops at the first failed write and returns the error; what was already written stays
// in the sink.
FmtResult SignalError::fmt(TextSink& sink) const {
  auto prefixed = [&](std::string_view prefix, std::string_view rest) {
    if (!text::write(sink, prefix)) return FmtResult::error();
    return text::write(sink, rest);
  };
  // For a client error with status 404 and text "no room" this yields "client error: 404 Not Found
  // - no room".
  auto status_and_text = [&](std::string_view prefix) {
    if (!text::write(sink, prefix) || !write_status(sink, status_) || !text::write(sink, " - "))
      return FmtResult::error();
    return text::write(sink, text_);
  };
  // Has no `default`, so a compiler that warns about unhandled enumerators can point out a new
  // kind that lacks a message here.
  switch (kind_) {
    case Kind::UrlParse: return prefixed("failed to parse the url: ", text_);
    case Kind::TokenFormat: return text::write(sink, "access token has invalid characters");
    case Kind::Client: return status_and_text("client error: ");
    case Kind::Server: return status_and_text("server error: ");
    case Kind::Handshake:
      if (!text::write(sink, "handshake error: ")) return FmtResult::error();
      return write_status(sink, status_);
    // A temporary returned by `to_string()` lives until the end of the full expression, so the
    // view passed to `prefixed` is valid while it is written.
    case Kind::ProtoParse: return prefixed("failed to decode messages from server: ", decode_error_.to_string());
    // No prefix is added: the stored text is the entire message, so whoever creates a timeout must
    // supply a complete phrase.
    case Kind::Timeout: return text::write(sink, text_);
    case Kind::SendError: return text::write(sink, "failed to send message to the server");
    case Kind::Connection: return prefixed("transport connection error: ", text_);
    case Kind::Closed: return text::write(sink, "transport closed");
    case Kind::TransportNotConfigured: return text::write(sink, "no network transport registered");
    case Kind::RegionError: return prefixed("failed to retrieve region info: ", text_);
    case Kind::LeaveRequest:
      if (!prefixed("server sent leave during reconnect: reason=", velmora_protocol::enum_name(reason_)) ||
          !prefixed(", action=", velmora_protocol::enum_name(action_)))
        return FmtResult::error();
      return FmtResult::ok();
  }
  // Reached only if `kind_` matches no case above; nothing is written then, and the result is
  // still success.
  return FmtResult::ok();
}

// Statuses appear here as bare numbers, without the phrase `fmt` adds, and texts are quoted.
FmtResult SignalError::fmt_debug(TextSink& sink) const {
  const std::string_view name = kVariantNames[static_cast<std::size_t>(kind_)];
  auto quoted_text = [&](TextSink& s) { return text::write_quoted(s, text_); };
  switch (kind_) {
    case Kind::UrlParse:
    case Kind::Timeout:
    case Kind::Connection:
    case Kind::RegionError:
      return text::write_kind(sink, name, quoted_text);
    case Kind::Client:
    case Kind::Server:
      return text::TupleWriter(sink, name)
          .value([&](TextSink& s) { return text::write_uint(s, status_); })
          .value(quoted_text)
          .finish();
    case Kind::Handshake:
      return text::RecordWriter(sink, name)
          .field("status", [&](TextSink& s) { return text::write_uint(s, status_); })
          .finish();
    case Kind::ProtoParse:
      return text::write_kind(sink, name, [&](TextSink& s) { return write_decode_error_debug(s, decode_error_); });
    case Kind::LeaveRequest:
      return text::RecordWriter(sink, name)
          .field("reason", [&](TextSink& s) { return text::write(s, velmora_protocol::enum_name(reason_)); })
          .field("action", [&](TextSink& s) { return text::write(s, velmora_protocol::enum_name(action_)); })
          .finish();
    // Kinds without a payload print just their name. A new kind that carries data needs its own
    // case, or that data is silently left out.
    default:
      return text::write(sink, name);
  }
}

// The write result is discarded, so a failure could show only as a shortened string.
std::string SignalError::to_string() const {
  velmora_protocol::StringSink sink;
  (void)fmt(sink);
  return sink.take();
}

std::string SignalError::debug_string() const {
  velmora_protocol::StringSink sink;
  (void)fmt_debug(sink);
  return sink.take();
}

// Returns nothing for a code missing from the table and leaves the fallback wording to the caller.
std::optional<std::string_view> http_reason_phrase(std::uint16_t status) {
  for (const Phrase& p : kPhrases) {
    if (p.code == status) return p.phrase;
  }
  return std::nullopt;
}

// Accepts exactly 0, 1 and 2. Any other number, negative ones included, fails with the same fixed
// message, which does not contain the rejected value; a caller wanting it in a log must add it.
CapabilityResult client_capability_try_from(std::int32_t value) {
  using velmora_protocol::ClientCapability;
  switch (value) {
    case 0: return CapabilityResult::success(ClientCapability::CapUnused);
    case 1: return CapabilityResult::success(ClientCapability::CapPacketTrailer);
    case 2: return CapabilityResult::success(ClientCapability::CapCompressionDeflateRaw);
    default: return CapabilityResult::failure(std::string(kUnknownClientCapability));
  }
}

}  // namespace velmora_api
