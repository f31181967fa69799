/*
 * Renders a TransportError as display or debug text, and checks and merges header lists. The two
 * debug forms share one renderer: the one without a sink fills a string sink through the other.
 * Merging runs the name and value checks on each pair before it looks for an earlier header of the
 * same name, and it reports a refused pair as a TransportError of kind Other.
 */
#include "signal_client/transport/transport_error.h"

#include "protocol/text/text_sink.h"
#include "signal_client/transport/headers.h"

namespace velmora_api {
namespace {

bool tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Folds ASCII letters only, whatever the locale: 'A' (65) + 32 is 'a' (97). Bytes outside A-Z must
// match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string TransportError::fmt() const {
  switch (kind_) {
    case Kind::Timeout: return "transport timed out";
    case Kind::Connection: return "transport connection error: " + text_;
    case Kind::Http: return "transport http error: status " + std::to_string(status_);
    case Kind::Closed: return "transport closed";
    case Kind::Other: return "transport error: " + text_;
  }
  return {};
}

velmora_protocol::FmtResult TransportError::fmt_debug(velmora_protocol::TextSink& sink) const {
  namespace text = velmora_protocol::text;
  using velmora_protocol::TextSink;
  auto quoted = [&](TextSink& s) { return text::write_quoted(s, text_); };
  switch (kind_) {
    case Kind::Timeout: return text::write(sink, "Timeout");
    case Kind::Connection: return text::TupleWriter(sink, "Connection").value(quoted).finish();
    case Kind::Http:
      return text::RecordWriter(sink, "Http")
          .field("status", [&](TextSink& s) { return text::write_uint(s, status_); })
          .finish();
    case Kind::Closed: return text::write(sink, "Closed");
    case Kind::Other: return text::TupleWriter(sink, "Other").value(quoted).finish();
  }
  return velmora_protocol::FmtResult::ok();
}

std::string TransportError::fmt_debug() const {
  velmora_protocol::StringSink sink;
  (void)fmt_debug(sink);
  return sink.take();
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!tchar(c)) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  // Read as unsigned: where char is signed, a byte of 0x80 or more would count as below 0x20 and
  // be refused. An empty value passes; CR and LF do not.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

HeadersResult merge_headers(const HeaderList& in) {
  HeaderList out;
  for (const auto& [name, value] : in) {
    if (!valid_header_name(name)) return HeadersResult::failure(TransportError::other("bad header name"));
    if (!valid_header_value(value)) return HeadersResult::failure(TransportError::other("bad header value"));
    bool replaced = false;
    for (auto& e : out) {
      if (same_name(e.first, name)) {
        // The later pair takes the earlier one's place, its spelling of the name included:
        // "Accept: a", "X-Id: 1", "accept: b" becomes "accept: b", "X-Id: 1". One bad pair fails
        // the whole list.
        e = {name, value};
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(name, value);
  }
  return HeadersResult::success(std::move(out));
}

}  // namespace velmora_api
