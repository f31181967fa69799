// Transport errors, header checks and the plain parts of the proxy tunnel.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "signal_client/transport/headers.h"
#include "signal_client/transport/proxy.h"
#include "signal_client/transport/transport_error.h"

using namespace velmora_api;

namespace {

TEST(TransportError, DisplayAndDebugForms) {
  EXPECT_EQ(TransportError::timeout().fmt(), "transport timed out");
  EXPECT_EQ(TransportError::connection("x").fmt(), "transport connection error: x");
  EXPECT_EQ(TransportError::http(404).fmt(), "transport http error: status 404");
  EXPECT_EQ(TransportError::closed().fmt(), "transport closed");
  EXPECT_EQ(TransportError::other("y").fmt(), "transport error: y");
  EXPECT_EQ(TransportError::timeout().fmt_debug(), "Timeout");
  // The payload comes out as a quoted literal: inner quotes get a backslash and the line feed
  // becomes the two characters \n.
  EXPECT_EQ(TransportError::connection("a \"b\"\n").fmt_debug(), "Connection(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(TransportError::http(401).fmt_debug(), "Http { status: 401 }");
  EXPECT_EQ(TransportError::closed().fmt_debug(), "Closed");
  EXPECT_EQ(TransportError::other("z").fmt_debug(), "Other(\"z\")");
}

// In the alternate layout the payload is indented by four spaces and ends in a comma, while forms
// without a payload stay on one line. A line feed inside the text is still escaped, so it adds no
// line.
TEST(TransportError, AlternateDebugFormPutsThePayloadOnItsOwnLines) {
  const std::pair<TransportError, std::string> cases[] = {
      {TransportError::timeout(), "Timeout"},
      {TransportError::connection("a\nb"), "Connection(\n    \"a\\nb\",\n)"},
      {TransportError::http(502), "Http {\n    status: 502,\n}"},
      {TransportError::closed(), "Closed"},
      {TransportError::other("z"), "Other(\n    \"z\",\n)"},
  };
  for (const auto& [error, text] : cases) {
    // A new sink for each case, so that its text holds this one error.
    velmora_protocol::StringSink sink({velmora_protocol::TextLayout::Alternate});
    EXPECT_TRUE(error.fmt_debug(sink).is_ok());
    EXPECT_EQ(sink.text(), text);
  }
}

TEST(Headers, NamesAndValuesAreCheckedAndLaterEntriesWin) {
  // Covers a space in a name, an empty name, a line break that would start a second header, and
  // the control bytes 0x7F and 0x01. In the last entry one bad header fails the list although the
  // one before it is good.
  const std::vector<std::pair<HeaderList, TransportError>> bad = {
      {{{"Bad Name", "v"}}, TransportError::other("bad header name")},
      {{{"", "v"}}, TransportError::other("bad header name")},
      {{{"Authorization", "Bearer a\r\nX-Injected: 1"}}, TransportError::other("bad header value")},
      {{{"A", std::string("x\x7f")}}, TransportError::other("bad header value")},
      {{{"A", "ok"}, {"B", "\x01"}}, TransportError::other("bad header value")},
  };
  for (const auto& [in, error] : bad) {
    HeadersResult r = merge_headers(in);
    // Fatal on purpose: error() is read next and needs a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
  // Tab and bytes above 0x7F are allowed in values. Names match without regard to case: "a" takes
  // the first place, where "A" stood, with its own spelling and value, and X stays second.
  HeadersResult good = merge_headers({{"A", "tab\tand \xC3\xA9"}, {"X", "1"}, {"a", "later"}});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), (HeaderList{{"a", "later"}, {"X", "1"}}));
}

// wss looks at the HTTPS pair and ws at the HTTP pair, upper case first. An upper-case variable
// that is set but empty means no proxy, and the lower-case one is not used in its place.
TEST(Proxy, EnvironmentPrecedence) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* scheme;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, "wss", std::nullopt},
      {{{"HTTPS_PROXY", "http://a"}, {"https_proxy", "http://b"}}, "wss", "http://a"},
      {{{"https_proxy", "http://b"}}, "wss", "http://b"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://b"}}, "wss", std::nullopt},
      {{{"HTTPS_PROXY", "http://a"}}, "ws", std::nullopt},
      {{{"HTTP_PROXY", "http://c"}}, "wss", std::nullopt},
      {{{"HTTP_PROXY", "http://c"}, {"http_proxy", "http://d"}}, "ws", "http://c"},
      {{{"http_proxy", "http://d"}}, "ws", "http://d"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://d"}}, "ws", std::nullopt},
      {{{"HTTP_PROXY", "\xFF"}, {"http_proxy", "http://d"}}, "ws", "http://d"},  // not UTF-8: as unset
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so proxy settings on the machine cannot change the
    // outcome. The \xFF value is reported as missing, which lets the lower-case name take over
    // where an empty value would not.
    EnvReader env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end() || it->second == "\xFF") return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(proxy_from_env(c.scheme, env), c.expected);
  }
}

// The target has to parse, since the result is dereferenced unchecked. A failed plan is recorded
// as a test failure and gives a default plan, so the caller's other checks still run.
ProxyPlan plan(const std::string& target, const std::string& proxy) {
  PlanResult p = plan_proxy(*Url::parse(target), proxy);
  if (!p.ok()) ADD_FAILURE() << p.error().fmt();
  return p.ok() ? p.value() : ProxyPlan{};
}

// The counterpart for plans that should fail: an unexpected success gives "no error", which then
// shows up in the failed comparison.
std::string plan_error(const std::string& target, const std::string& proxy) {
  PlanResult p = plan_proxy(*Url::parse(target), proxy);
  return p.ok() ? "no error" : p.error().fmt();
}

TEST(Proxy, ConnectRequestBytes) {
  // The path and query of both URLs stay out of the request. The target names no port, so the ws
  // default 80 is used.
  auto p = plan("ws://h.example/rtc?x=1", "http://q.example:3128/ignored?y");
  EXPECT_EQ(p.proxy_host, "q.example");
  EXPECT_EQ(p.proxy_port, 3128);
  EXPECT_EQ(p.connect_request, "CONNECT h.example:80 HTTP/1.1\r\nHost: h.example:80\r\n\r\n");
  // An IPv6 address keeps its brackets, which part it from the port, here the wss default 443.
  EXPECT_EQ(plan("wss://[2001:db8::1]/", "http://q").connect_request,
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
  // The proxy's default port comes from the proxy URL; the target's port 81 has no part in it.
  EXPECT_EQ(plan("ws://h:81/", "http://q").proxy_port, 80);
  EXPECT_EQ(plan("ws://h:81/", "socks5://q").proxy_port, 80);
  // Credentials only with a password, escapes as they stand; an empty password still sends "user:".
  EXPECT_EQ(plan("ws://h/", "http://user@q").connect_request, "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\n\r\n");
  EXPECT_EQ(plan("ws://h/", "http://us%20er:p@q").connect_request,
            "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\nProxy-Authorization: Basic " + base64_encode("us%20er:p") +
                "\r\n\r\n");
  EXPECT_EQ(plan("ws://h/", "http://user:@q").connect_request,
            "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n");
}

TEST(Proxy, BadProxyUrls) {
  EXPECT_EQ(plan_error("ws://h/", "localhost:3128"), "transport connection error: Proxy URL has no host");
  // rfind with position 0 tests for a prefix, which leaves the parser's own reason after it open.
  EXPECT_EQ(plan_error("ws://h/", "127.0.0.1:3128").rfind("transport connection error: Invalid proxy URL: ", 0), 0u);
  // An https proxy would get plain TCP and the credentials in the clear: refused.
  EXPECT_NE(plan_error("ws://h/", "https://user:pw@q").find("https"), std::string::npos);
  EXPECT_EQ(plan_error("foo:bar", "http://q"), "transport connection error: Target URL has no host");
  EXPECT_EQ(plan_error("foo://h/", "http://q"),
            "transport connection error: Target URL has no port and no default for scheme");
}

TEST(Proxy, ReplyReading) {
  EXPECT_EQ(find_head_end("HTTP/1.1 200 OK\r\n"), std::nullopt);
  // The result is the offset just past the blank line: 15 characters of status line and 4 of line
  // ends make 19. Bytes after that are not part of the head.
  EXPECT_EQ(find_head_end("HTTP/1.1 200 OK\r\n\r\nextra"), 19u);
  // Searched again after a read that ended inside the blank line: from just before the new bytes.
  EXPECT_EQ(find_head_end("HTTP/1.1 200 OK\r\n\r\n", 17), 19u);
  EXPECT_EQ(find_head_end("HTTP/1.1 200 OK\r\n\r\n", 18), 19u);
  EXPECT_EQ(proxy_status_line("HTTP/1.1 407 Proxy Authentication Required\r\nX: 200\r\n\r\n"),
            "HTTP/1.1 407 Proxy Authentication Required");
  // A bare line feed ends the line too, and a byte that is not UTF-8 becomes the replacement
  // character EF BF BD.
  EXPECT_EQ(proxy_status_line("HTTP/1.1 200 \xFF\n\n"), "HTTP/1.1 200 \xEF\xBF\xBD");
  // Only the status code counts, not "200" elsewhere in the line.
  EXPECT_TRUE(proxy_accepted("HTTP/1.0 200 Connection established"));
  EXPECT_TRUE(proxy_accepted("HTTP/1.1 200"));
  EXPECT_FALSE(proxy_accepted("HTTP/1.1 407 Proxy 200"));
  EXPECT_FALSE(proxy_accepted("HTTP/1.1 502 Bad Gateway 1200"));
  // The code has to be exactly 200, not start with it, and it has to stand second in the line,
  // which the next case checks.
  EXPECT_FALSE(proxy_accepted("HTTP/1.1 2000 odd"));
  EXPECT_FALSE(proxy_accepted("200 HTTP/1.1"));
}

TEST(Proxy, UrlForLogDropsCredentialsQueryAndFragment) {
  // The access token in the query and the user and password are what must not reach a log.
  EXPECT_EQ(url_for_log(*Url::parse("wss://U:P@h.example/rtc?access_token=t#f")), "wss://h.example/rtc");
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // FB FF splits into the six-bit values 62, 63 and 60, which are "+", "/" and "8". The URL-safe
  // alphabet would differ in the first two.
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
}

}  // namespace
