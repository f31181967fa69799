/*
 * Turns a service URL into the WebSocket URL the signalling connection opens, or into a url_parse
 * error. The work runs in one pass: parse, check the host, map the scheme, extend the path, then
 * join the new query pairs to those already in the URL. The client describes itself in one of two
 * forms, either as separate plain pairs or, for v1, as one encoded protobuf message in a single
 * pair. Both forms draw on the same options and machine facts, so a new fact usually has to be
 * added to each. No state is kept between calls.
 */
#include "signal_client/signal_url.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

#include "platform/device/device_info.h"
#include "protocol/messages/enums.h"
#include "protocol/messages/join_request.h"
#include "runtime/log.h"

namespace velmora_api {
namespace {

using velmora_protocol::Bytes;

// The same number twice: the text goes into the plain query, the integer into the v1 message.
// Change both together, or the two forms announce different protocols.
constexpr std::string_view kProtocolVersion = "17";
constexpr std::int32_t kProtocolVersionNumber = 17;

struct SdkKind {
  std::string_view name;
  std::int32_t kind;
};
// A name missing here gets 0 from sdk_kind, so no entry should use 0 as its own number.
constexpr SdkKind kSdkKinds[] = {{kSdkName, 1}};

// Key and value are encoded separately, so an '&' or '=' inside a value cannot be taken for a
// separator. The '&' goes in only when a pair is already there.
void append_pair(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  query += form_urlencode(key);
  query += '=';
  query += form_urlencode(value);
}

// Packs the whole join into one text value in three layers: the encoded JoinRequest, a wrapper
// around its bytes (compressed or not), and base64url over the encoded wrapper.
std::string v1_join_value(const SignalOptions& options, bool reconnect, std::optional<std::int32_t> reason,
                          std::string_view participant_sid, const velmora_protocol::SessionDescription* offer,
                          const ClientFacts& facts) {
  const SignalSdkOptions& sdk = options.sdk_options;
  const std::int32_t kind = sdk_kind(sdk.sdk);
  // An unknown name is only logged; the join still goes out, with kind 0.
  if (kind == 0) VX_WARN("velmora_api::signal_client", "unknown SDK name in signal options: " + sdk.sdk);

  velmora_protocol::JoinRequest join;
  velmora_protocol::ClientInfo& info = join.client_info.emplace();
  info.sdk = kind;
  info.version = sdk.sdk_version.value_or("");
  info.protocol = kProtocolVersionNumber;
  info.os = facts.os;
  info.os_version = facts.os_version;
  info.device_model = facts.device_model;
  info.other_sdks = sdk.other_sdks.value_or("");
  info.client_protocol = options.client_protocol_v1 ? 1 : 2;
  info.capabilities = {1, 2};
  join.connection_settings = velmora_protocol::ConnectionSettings{options.auto_subscribe, options.adaptive_stream};
  if (offer != nullptr) join.publisher_offer = *offer;
  join.reconnect = reconnect;
  // A missing reason is sent as 0, the same as a given reason of 0.
  join.reconnect_reason = reason.value_or(0);
  join.participant_sid = std::string(participant_sid);

  const Bytes plain = velmora_protocol::encode_to_vec(join);
  velmora_protocol::JoinRequestWrapper wrapper;
  std::optional<Bytes> compressed = gzip_compress(plain);
  // The gzip header and trailer can make a small message longer, so the compressed form is used
  // only when it is strictly shorter. Otherwise, or when compression fails, the plain bytes go out
  // and the compression field keeps its default.
  if (compressed && compressed->size() < plain.size()) {
    wrapper.compression = 1;
    wrapper.join_request = std::move(*compressed);
  } else {
    wrapper.join_request = plain;
  }
  return base64url_encode(velmora_protocol::encode_to_vec(wrapper));
}

}  // namespace

std::int32_t sdk_kind(std::string_view sdk_name) {
  for (const SdkKind& entry : kSdkKinds) {
    if (entry.name == sdk_name) return entry.kind;
  }
  return 0;
}

ClientFacts current_client_facts() {
  velmora::platform::OsInfo os = velmora::platform::os_info();
  ClientFacts facts{std::move(os.name), std::move(os.version), {}};
  velmora::platform::DeviceProbeResult device = velmora::platform::probe_device_info();
  if (device.ok()) facts.device_model = std::move(device.value().product_name);
  return facts;
}

SignalUrlResult build_signal_url(std::string_view url, const SignalOptions& options, bool use_v1, bool reconnect,
                                 std::optional<std::int32_t> reconnect_reason, std::string_view participant_sid,
                                 const velmora_protocol::SessionDescription* publisher_offer) {
  return build_signal_url_with(url, options, use_v1, reconnect, reconnect_reason, participant_sid, publisher_offer,
                               current_client_facts());
}

void append_path_segment(Url& url, std::string_view segment) {
  std::string path = url.pathname();
  // From "/", adding "rtc" gives "/rtc", and adding "v1" to that gives "/rtc/v1".
  if (path != "/") path += '/';
  path += segment;
  url.set_pathname(path);
}

std::optional<Bytes> gzip_compress(const Bytes& input) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives the worst-case size for the parameters just set, so it must come after
  // deflateInit2. With that much room the single Z_FINISH call below can write everything.
  Bytes out(deflateBound(&zs, static_cast<uLong>(input.size())));
  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  // Runs before the result is checked, so zlib's state is freed on failure too.
  deflateEnd(&zs);
  // Any code but Z_STREAM_END means the gzip stream is incomplete, so the partial output is
  // dropped.
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

std::string base64url_encode(const Bytes& input) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((input.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < input.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, input.size() - i);
    // Up to three bytes fill a 24-bit group from the top, which is then read as four 6-bit
    // indexes. The single byte 0xFF gives the group 0xFF0000, indexes 63 and 48, and so "_w==".
    std::uint32_t group = static_cast<std::uint32_t>(input[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(input[i + 1]) << 8;
    if (n > 2) group |= input[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

SignalUrlResult build_signal_url_with(std::string_view url_text, const SignalOptions& options, bool use_v1,
                                      bool reconnect, std::optional<std::int32_t> reconnect_reason,
                                      std::string_view participant_sid,
                                      const velmora_protocol::SessionDescription* publisher_offer,
                                      const ClientFacts& facts) {
  std::string parse_error;
  std::optional<Url> parsed = Url::parse(url_text, &parse_error);
  if (!parsed) return SignalUrlResult::failure(SignalError::url_parse(parse_error));
  Url url = std::move(*parsed);
  if (!url.has_host()) return SignalUrlResult::failure(SignalError::url_parse("missing host or scheme"));
  const std::string scheme = url.scheme();
  if (scheme == "https") {
    url.set_scheme("wss");
  } else if (scheme == "http") {
    url.set_scheme("ws");
  } else if (scheme != "wss" && scheme != "ws") {
    return SignalUrlResult::failure(SignalError::url_parse("unsupported scheme: " + scheme));
  }

  // The order matters: "rtc" first, then "v1" below it.
  append_path_segment(url, "rtc");
  if (use_v1) append_path_segment(url, "v1");

  std::string pairs;
  if (use_v1) {
    append_pair(pairs, "join_request",
                v1_join_value(options, reconnect, reconnect_reason, participant_sid, publisher_offer, facts));
  } else {
    const SignalSdkOptions& sdk = options.sdk_options;
    append_pair(pairs, "sdk", sdk.sdk);
    append_pair(pairs, "os", facts.os);
    append_pair(pairs, "os_version", facts.os_version);
    append_pair(pairs, "device_model", facts.device_model);
    append_pair(pairs, "protocol", kProtocolVersion);
    append_pair(pairs, "client_protocol", options.client_protocol_v1 ? "1" : "2");
    append_pair(pairs, "auto_subscribe", options.auto_subscribe ? "1" : "0");
    append_pair(pairs, "adaptive_stream", options.adaptive_stream ? "1" : "0");
    // An unset version is left out, but an empty one is still sent; other_sdks is left out in both
    // cases.
    if (sdk.sdk_version) append_pair(pairs, "version", *sdk.sdk_version);
    if (sdk.other_sdks && !sdk.other_sdks->empty()) append_pair(pairs, "other_sdks", *sdk.other_sdks);
    // The two capabilities by their upper-case names, comma-separated (the comma goes out encoded).
    append_pair(pairs, "capabilities",
                std::string(velmora_protocol::kCapPacketTrailerText) + "," +
                    std::string(velmora_protocol::kCapCompressionDeflateRawText));
    // Here the sid is sent only on a reconnect, while the v1 message carries it every time.
    if (reconnect) {
      append_pair(pairs, "reconnect", "1");
      append_pair(pairs, "sid", participant_sid);
    }
  }
  // A query already in the service URL is kept in front: "a=1" becomes "a=1&sdk=...".
  std::string query = url.query().value_or("");
  if (!query.empty()) query += '&';
  query += pairs;
  url.set_query(query);
  return SignalUrlResult::success(std::move(url));
}

}  // namespace velmora_api
