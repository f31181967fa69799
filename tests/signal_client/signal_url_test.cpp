// The connect URL: scheme and path rules, the exact v0 query, and the v1 join request read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "join_request_reader.h"
#include "protocol/messages/join_request.h"
#include "runtime/log_capture.h"
#include "signal_client/signal_url.h"

namespace velmora_api {
namespace {

using velmora_protocol::Bytes;
using velmora_test::decode_v1;
using velmora_test::V1Join;

// Fixed facts in place of the machine's own let whole URLs be compared character by character; the
// spaces in the model name show the form encoding as "+".
const ClientFacts kFacts{"Linux", "6.1.0", "Velmora Box 3"};

// Folds both outcomes into one string, so a single table can hold good URLs and failures: a
// failure starts with "error: ", which no built URL does. A null offer means that none is sent.
std::string build(std::string_view url, const SignalOptions& options, bool use_v1, bool reconnect = false,
                  std::string_view sid = "", const velmora_protocol::SessionDescription* offer = nullptr,
                  const ClientFacts& facts = kFacts) {
  SignalUrlResult r = build_signal_url_with(url, options, use_v1, reconnect, std::nullopt, sid, offer, facts);
  if (!r.ok()) return "error: " + r.error().to_string();
  return r.value().href();
}

// The order of the pairs is part of what is checked. With default options there is no other_sdks
// pair, and without a reconnect there are no reconnect and sid pairs. The comma between the
// capabilities is encoded as %2C because both names form one value.
const std::string kDefaultQuery =
    "sdk=velm&os=Linux&os_version=6.1.0&device_model=Velmora+Box+3&protocol=17&client_protocol=2"
    "&auto_subscribe=1&adaptive_stream=0&version=0.8.3"
    "&capabilities=CAP_PACKET_TRAILER%2CCAP_COMPRESSION_DEFLATE_RAW";

TEST(SignalUrl, SchemeHostAndPathRules) {
  const SignalOptions o;
  // http and https turn into ws and wss. A path of just "/" gives "/rtc", but "/base/" keeps its
  // slash and becomes "/base//rtc". A query already in the URL stays in front of the added pairs,
  // and the fragment moves to the end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com", "wss://example.com/rtc?" + kDefaultQuery},
      {"http://127.0.0.1:7880", "ws://127.0.0.1:7880/rtc?" + kDefaultQuery},
      {"wss://example.com/", "wss://example.com/rtc?" + kDefaultQuery},
      {"ws://example.com/base", "ws://example.com/base/rtc?" + kDefaultQuery},
      {"ws://example.com/base/", "ws://example.com/base//rtc?" + kDefaultQuery},
      {"wss://example.com/x?a=b#frag", "wss://example.com/x/rtc?a=b&" + kDefaultQuery + "#frag"},
      {"ftp://example.com", "error: failed to parse the url: unsupported scheme: ftp"},
      {"mailto:someone@example.com", "error: failed to parse the url: missing host or scheme"},
      {"wss://exa mple.com", ""},  // the parser's own message, checked below
  };
  for (const auto& [in, want] : cases) {
    // An empty expectation marks the row whose message is worded by the URL parser; only the
    // prefix is compared, so the parser's wording may change freely.
    if (want.empty()) {
      EXPECT_EQ(build(in, o, false).rfind("error: failed to parse the url: ", 0), 0u) << in;
    } else {
      EXPECT_EQ(build(in, o, false), want) << in;
    }
  }
  // The v1 path appends its segment after "rtc" the same way.
  EXPECT_EQ(build("wss://example.com/base/", o, true).rfind("wss://example.com/base//rtc/v1?join_request=", 0), 0u);
}

TEST(SignalUrl, V0QueryPairs) {
  SignalOptions o;
  o.sdk_options = {"VELM", std::string(), std::string()};  // version present but empty, other_sdks empty
  o.auto_subscribe = false;
  o.adaptive_stream = true;
  // Lowers client_protocol from the default 2 to 1; the protocol pair stays at 17.
  o.client_protocol_v1 = true;
  EXPECT_EQ(build("wss://h", o, false, true, "", nullptr, ClientFacts{"Windows", "10.0.19045", ""}),
            "wss://h/rtc?sdk=VELM&os=Windows&os_version=10.0.19045&device_model=&protocol=17&client_protocol=1"
            "&auto_subscribe=0&adaptive_stream=1&version="
            "&capabilities=CAP_PACKET_TRAILER%2CCAP_COMPRESSION_DEFLATE_RAW&reconnect=1&sid=");

  // With nullopt the version pair is missing altogether. other_sdks goes between adaptive_stream
  // and capabilities, its space written as "+" and its slash as %2F.
  o.sdk_options = {"velm", std::nullopt, "a b/c"};
  EXPECT_EQ(build("wss://h", o, false, true, "PA_1"),
            "wss://h/rtc?sdk=velm&os=Linux&os_version=6.1.0&device_model=Velmora+Box+3&protocol=17"
            "&client_protocol=1&auto_subscribe=0&adaptive_stream=1&other_sdks=a+b%2Fc"
            "&capabilities=CAP_PACKET_TRAILER%2CCAP_COMPRESSION_DEFLATE_RAW"
            "&reconnect=1&sid=PA_1");
}

TEST(SignalUrl, V1JoinRequestDecodesBackToItsFields) {
  SignalOptions o;
  o.sdk_options.other_sdks = "other";
  velmora_protocol::SessionDescription offer;
  offer.type = "offer";
  offer.sdp = std::string("v=0\r\n") + std::string(600, 'a');  // long and repetitive: gzip wins
  offer.id = 7;
  offer.mid_to_track_id = {{"0", "TR_a"}};
  // The URL brings a query of its own, so join_request has to be appended behind x=1 instead of
  // starting the query.
  const std::string href = build("https://example.com?x=1", o, true, false, "", &offer);
  ASSERT_EQ(href.rfind("wss://example.com/rtc/v1?x=1&join_request=", 0), 0u) << href;

  const V1Join v = decode_v1(href);
  // 1 marks the join request inside the wrapper as gzip-compressed; the short request in the next
  // test leaves this at 0.
  EXPECT_EQ(v.wrapper.compression, 1);
  ASSERT_TRUE(v.join.client_info && v.join.connection_settings && v.join.publisher_offer);
  const auto& info = *v.join.client_info;
  EXPECT_EQ(info.sdk, 1);
  EXPECT_EQ(info.version, "0.8.3");
  EXPECT_EQ(info.protocol, 17);
  EXPECT_EQ(info.os, "Linux");
  EXPECT_EQ(info.os_version, "6.1.0");
  EXPECT_EQ(info.device_model, "Velmora Box 3");
  EXPECT_EQ(info.other_sdks, "other");
  EXPECT_EQ(info.client_protocol, 2);
  // The same number of capabilities as in the v0 query, but sent as enum numbers instead of names.
  EXPECT_EQ(info.capabilities, (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(v.join.connection_settings->auto_subscribe);
  EXPECT_FALSE(v.join.connection_settings->adaptive_stream);
  EXPECT_EQ(v.join.publisher_offer->sdp, offer.sdp);
  EXPECT_EQ(v.join.publisher_offer->id, 7u);
  EXPECT_EQ(v.join.publisher_offer->mid_to_track_id, offer.mid_to_track_id);
  EXPECT_FALSE(v.join.reconnect);
  EXPECT_TRUE(v.join.participant_sid.empty());
  // The padding goes out percent-encoded; no other character is escaped.
  const std::string value = href.substr(href.find("join_request=") + 13);
  // Cuts at the first percent sign, where the encoded padding begins; with no padding find returns
  // npos and substr keeps the whole value. The cast is needed because isalnum is undefined for
  // negative char values.
  for (char c : value.substr(0, value.find('%'))) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
}

TEST(SignalUrl, V1ShortJoinGoesPlainAndUnknownSdkIsWarned) {
  velmora::log::ScopedCapture capture;
  SignalOptions o;
  o.sdk_options = {"Velm", std::nullopt, std::nullopt};  // differs from the table only in case
  o.auto_subscribe = false;
  // Blank facts and no offer keep the join request so short that gzip's own header and trailer
  // outweigh any saving.
  const std::string href = build("wss://h", o, true, true, "PA_9", nullptr, ClientFacts{"", "", ""});
  const V1Join v = decode_v1(href);
  // The short request does not shrink under gzip, so it goes plain without the compression field.
  EXPECT_EQ(v.wrapper.compression, 0);
  // The lookup is case-sensitive: "Velm" is not found and goes out as 0, while "velm" gives 1. The
  // URL is still built; the only other trace is the warning checked below.
  EXPECT_EQ(v.join.client_info->sdk, 0);
  EXPECT_TRUE(v.join.client_info->device_model.empty());
  EXPECT_TRUE(v.join.reconnect);
  EXPECT_EQ(v.join.participant_sid, "PA_9");
  // connection_settings is present even with both flags clear: the bytes 0x12 0x00.
  const Bytes& p = v.plain;
  bool found = false;
  // 0x12 is the tag of field 2 with a length-delimited value (2 * 8 + 2 = 18), and 0x00 is its
  // length: false flags are not written, so the message is empty but present. Writing the bound as
  // i + 1 < size avoids the unsigned wrap that size - 1 would have on an empty buffer.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) found = found || (p[i] == 0x12 && p[i + 1] == 0x00);
  EXPECT_TRUE(found);
  EXPECT_EQ(capture.sink().matching("velmora_api::signal_client", "unknown SDK name in signal options: Velm").size(),
            1u);
}

TEST(SignalUrl, MachineFactsGoIntoTheQuery) {
  const ClientFacts facts = current_client_facts();
  // Only the operating system name has to be known; the version and the model may be blank on some
  // machines.
  EXPECT_FALSE(facts.os.empty());
  SignalUrlResult r = build_signal_url("wss://h", SignalOptions{}, false, false, std::nullopt, "", nullptr);
  ASSERT_TRUE(r.ok());
  // The expected text is built from the same facts the URL builder looks up for itself, so the
  // test holds on any machine. The "&" at both ends makes sure that whole pairs are matched.
  EXPECT_NE(r.value().href().find("&os=" + form_urlencode(facts.os) + "&os_version=" +
                                          form_urlencode(facts.os_version) + "&device_model=" +
                                          form_urlencode(facts.device_model) + "&"),
            std::string::npos);
}

TEST(SignalUrl, Base64UrlPadding) {
  EXPECT_EQ(base64url_encode({}), "");
  // 0xfb is 11111011: the first six bits give 62, "-", and the remaining 11 filled up to 110000
  // give 48, "w". One input byte therefore makes two characters and two padding signs.
  EXPECT_EQ(base64url_encode({0xfb}), "-w==");
  EXPECT_EQ(base64url_encode({0xfb, 0xff}), "-_8=");
  // Three bytes split evenly into the values 62, 63, 62, 63, so there is no padding and both
  // characters special to the URL alphabet appear.
  EXPECT_EQ(base64url_encode({0xfb, 0xff, 0xbf}), "-_-_");
}

}  // namespace
}  // namespace velmora_api
