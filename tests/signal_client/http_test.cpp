// Plain HTTP requests against a loopback server.
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "signal_client/transport/http.h"
#include "test_server.h"
#include "threaded.h"

using namespace velmora_api;
using velmora::runtime::Task;
using velmora_test::ServerOptions;
using velmora_test::TestPki;
using velmora_test::TestServer;
using velmora_test::run;

namespace {

// Each test starts its own loopback TestServer, drives a NativeHttpRequester from a coroutine
// handed to run, and then compares the client's result with what the server recorded, such as
// headers and the connection count. The coroutines capture servers and header lists by reference,
// so those are declared ahead of the run call that uses them.
std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Http, StatusesAreSuccessesWithTheirBodyAndFilteredHeaders) {
  TestServer server({.mode = ServerOptions::Mode::Http});
  const HeaderList auth{{"Authorization", "Bearer t"}};
  // The whole list is compared, so an extra header would fail the test too. It fixes lower-case
  // names, the order, and a repeated name kept as two entries; the length 8 is that of "not here".
  const HeaderList expected{{"x-mixed", "one"}, {"x-mixed", "two"}, {"content-type", "text/plain"}, {"content-length", "8"}};
  run([&]() -> Task<void> {
    NativeHttpRequester http;
    auto r = co_await http.get("http://127.0.0.1:" + std::to_string(server.port()) + "/404", auth);
    // value() is read only after this check. The coroutine leaves with co_return because ASSERT_*
    // would use a plain return.
    if (!r.ok()) {
      ADD_FAILURE() << r.error().fmt();
      co_return;
    }
    EXPECT_EQ(r.value().status, 404);
    EXPECT_EQ(text(r.value().body), "not here");
    EXPECT_EQ(server.header("Authorization"), "Bearer t");
    EXPECT_EQ(r.value().headers, expected);
  });
}

// A body is read up to 1 MiB: a longer one, announced or chunked without an end, fails the request with
// the body error as soon as it passes the bound.
TEST(Http, BodiesAreBounded) {
  TestServer server({.mode = ServerOptions::Mode::Http});
  const auto too_long = TransportError::other("error reading the response body: body limit exceeded");
  run([&]() -> Task<void> {
    NativeHttpRequester http;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // The bound is inclusive: exactly kHttpBodyLimit bytes still arrive whole, and they do so
    // under status 401.
    auto whole = co_await http.get(base + "/bytes/" + std::to_string(kHttpBodyLimit), {});
    EXPECT_TRUE(whole.ok() && whole.value().status == 401 && whole.value().body.size() == kHttpBodyLimit);
    // One byte past the limit is the shortest body that must fail. Both list elements have to be
    // std::string for the list's type to be deduced.
    for (const std::string& path : {"/bytes/" + std::to_string(kHttpBodyLimit + 1), std::string("/endless")}) {
      auto r = co_await http.get(base + path, {});
      EXPECT_TRUE(!r.ok() && r.error() == too_long) << path << ": " << (r.ok() ? "ok" : r.error().fmt());
    }
  });
}

TEST(Http, RedirectsAreNotFollowed) {
  TestServer server({.mode = ServerOptions::Mode::Http});
  run([&]() -> Task<void> {
    NativeHttpRequester http;
    auto r = co_await http.get("http://127.0.0.1:" + std::to_string(server.port()) + "/redirect", {});
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(r.value().status, 302);
    }
    // A redirect followed over a new connection to this server would make the count two.
    EXPECT_EQ(server.connections(), 1);
  });
}

// The request's head takes more buffers than one write sends (one per header line): it goes out whole
// over the later writes.
TEST(Http, PostOverTlsCarriesTheBody) {
  const auto& pki = TestPki::get();
  TestServer server({.mode = ServerOptions::Mode::Http, .cert_pem = pki.cert_pem, .key_pem = pki.key_pem});
  HeaderList many;
  // Every line has its own name and value, X-Line-0 to X-Line-39, so the check after the request
  // names the line that got lost.
  for (int i = 0; i < 40; ++i) many.emplace_back("X-Line-" + std::to_string(i), std::to_string(i));
  run([&]() -> Task<void> {
    TransportOptions o;
    o.extra_root_pem = pki.ca_pem;
    NativeHttpRequester http(o);
    std::vector<std::uint8_t> body(2, 'h');
    body[1] = 'i';
    auto r = co_await http.request(HttpMethod::Post, "https://localhost:" + std::to_string(server.port()) + "/echo",
                                   many, body);
    EXPECT_TRUE(r.ok() && r.value().status == 200 && text(r.value().body) == "hi");
    for (const auto& [name, value] : many) EXPECT_EQ(server.header(name), value) << name;
    // This requester has the default options, without the test's CA, so the same server now fails
    // as a connection error.
    NativeHttpRequester untrusting;
    auto u = co_await untrusting.get("https://localhost:" + std::to_string(server.port()) + "/echo", {});
    EXPECT_TRUE(!u.ok() && u.error().kind() == TransportError::Kind::Connection);
  });
}

TEST(Http, BadInputFailsBeforeAnyConnection) {
  TestServer server({.mode = ServerOptions::Mode::Http});
  // A line feed would end the header line in the middle of its value, and a header name may not
  // contain a blank.
  const HeaderList lf_header{{"X", "a\nb"}};
  const HeaderList bad_name{{"X Y", "v"}};
  run([&]() -> Task<void> {
    NativeHttpRequester http;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto lf = co_await http.get(url, lf_header);
    EXPECT_TRUE(!lf.ok() && lf.error().kind() == TransportError::Kind::Connection);
    auto name = co_await http.get(url, bad_name);
    EXPECT_FALSE(name.ok());
    auto bad = co_await http.get("http://[::1/", {});
    EXPECT_TRUE(!bad.ok() && bad.error().kind() == TransportError::Kind::Connection);
    // Checked last so that it covers all three requests. The first two had a reachable URL, so
    // only their headers can have stopped them.
    EXPECT_EQ(server.connections(), 0);
  });
}

}  // namespace
