// Region URLs on the paused clock: the cache's max-age rules, one fetch per host, the stale fallback, the
// reply's shape and status, and the connect's walk over the region URLs.
#include <gtest/gtest.h>

#include "fake_transport.h"
#include "paused.h"
#include "runtime/log_capture.h"
#include "runtime/task.h"
#include "signal_client/region_url_provider.h"
#include "signal_client/signal_client.h"

namespace velmora_api {
namespace {

namespace rt = velmora::runtime;
using velmora::runtime::Task;
using velmora_test::FakeConnector;
using velmora_test::FakeHttp;
using velmora_test::run_paused;

// Region lookups run here against scripted FakeHttp answers, and whole connects against
// FakeConnector plans, mostly on the paused clock so that expiry and timeouts can be checked to
// the millisecond. The fetch helper flattens a result into one string, which lets lists and errors
// be compared alike. RegionCache::process() is shared by all these tests and outlives each paused
// runtime, so a test that fills it uses host names of its own; a reused host would find an earlier
// test's list. Log lines are counted once the runtime is done, under the targets named here.
constexpr const char* kRegionTarget = "velmora_api::signal_client::region_url_provider";
constexpr const char* kClientTarget = "velmora_api::signal_client";

// Besides the URLs this holds an entry without "region", a "distance" given as a string and an
// unknown key "x"; the reader has to accept them all and keep the order of the list.
const std::string kTwoRegions =
    R"({"regions":[{"region":"eu","url":"wss://eu.velmora.cloud"},{"url":"wss://us.velmora.cloud","distance":"9"}],"x":1})";

FakeHttp::Answer regions_reply(std::string body, HeaderList headers = {}) {
  return FakeHttp::respond(200, std::move(body), std::move(headers));
}

std::string joined(const RegionUrls& urls) {
  std::string out;
  for (const auto& u : urls) out += (out.empty() ? "" : " ") + u;
  return out;
}

// fetch_region_urls, its list joined by blanks or its error's display text.
Task<std::string> fetch(std::string url, std::shared_ptr<FakeHttp> http) {
  // The token is fixed, which is why the recorded requests carry "Bearer tok". The "error: "
  // prefix keeps a failure distinct from an empty list, which gives an empty string.
  CO_LET(r, RegionUrlProvider::fetch_region_urls(std::move(url), "tok", std::move(http)));
  co_return r.ok() ? joined(r.value()) : "error: " + r.error().to_string();
}

TEST(RegionCache, ParseMaxAge) {
  // A value that does not parse is passed over and the search goes on, so "max-age=abc,
  // max-age=30" gives 30. The largest 64-bit value is accepted, and one more counts as no value
  // instead of being clamped.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"public, max-age=60", 60},
      {"max-age=0", 0},
      {"max-age=abc, max-age=30", 30},
      {"MAX-AGE = 10", 10},
      {"max-age=+7", 7},
      {"max-age=-5", std::nullopt},
      {"max-age=", std::nullopt},
      {"no-cache", std::nullopt},
      {"max-age=18446744073709551615", 18446744073709551615ull},
      {"max-age=18446744073709551616", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_max_age(in), want) << in;
}

TEST(RegionCache, UrlsAndRemoval) {
  // Only the scheme and the path change: wss becomes https, while user, port, query and fragment
  // stay.
  EXPECT_EQ(region_settings_url("wss://u:p@h.velmora.cloud:8443/x?q#f").value(),
            "https://u:p@h.velmora.cloud:8443/settings/regions?q#f");
  EXPECT_EQ(region_settings_url("http://h/x").value(), "http://h/settings/regions");
  EXPECT_EQ(url_host("wss://H.Example.com/x").value(), "h.example.com");
  EXPECT_EQ(url_host("mailto:a@b").error().to_string(), "failed to parse the url: invalid hostname");

  RegionCache& cache = RegionCache::process();
  // Entries are keyed by the bare host, whereas remove_url takes a whole URL and finds the host in
  // it.
  cache.insert("remove.velmora.cloud", {"a", "b", "a"}, std::chrono::seconds(60));
  cache.remove_url("wss://remove.velmora.cloud/rtc", "zz");  // not in the list: nothing changes
  EXPECT_EQ(joined(cache.get("remove.velmora.cloud").urls), "a b a");
  cache.remove_url("wss://remove.velmora.cloud/rtc", "a");  // every copy goes
  EXPECT_EQ(joined(cache.get("remove.velmora.cloud").urls), "b");
  cache.remove_url("wss://remove.velmora.cloud/rtc", "b");  // the last one takes the entry with it
  // The entry is gone, not left as an empty list, which a lookup could otherwise take for a valid
  // answer.
  EXPECT_EQ(cache.get("remove.velmora.cloud").kind, RegionLookup::Kind::Missing);
}

TEST(RegionUrlProvider, CacheLifetimeFollowsMaxAge) {
  run_paused([&]() -> Task<void> {
    auto http = std::make_shared<FakeHttp>();
    // The handler holds this by reference, so assigning to it later changes the next reply without
    // a new handler.
    std::string cache_control = "public, max-age=60";
    http->handler = [&](const std::string& url) {
      EXPECT_EQ(url.rfind("https://", 0), 0u);
      return regions_reply(kTwoRegions, {{"Cache-Control", cache_control}, {"cache-control", "max-age=1"}});
    };
    CO_LET(first, fetch("wss://life.velmora.cloud/rtc", http));
    EXPECT_EQ(first, "wss://eu.velmora.cloud wss://us.velmora.cloud");
    EXPECT_EQ(http->calls.size(), 1u);
    EXPECT_EQ(http->calls[0].second, (HeaderList{{"Authorization", "Bearer tok"}}));
    // One millisecond before the 60 s are over the list still comes from the cache.
    co_await rt::sleep(std::chrono::milliseconds(59999));
    CO_DO(fetch("wss://life.velmora.cloud/rtc", http));
    EXPECT_EQ(http->calls.size(), 1u);  // the first Cache-Control header counts: fresh for 60 s
    // At exactly 60,000 ms the entry is already stale, so the next fetch makes the second request.
    // That reply says max-age=0, hence a third request right after it.
    co_await rt::sleep(std::chrono::milliseconds(1));
    cache_control = "max-age=0";
    CO_DO(fetch("wss://life.velmora.cloud/rtc", http));
    EXPECT_EQ(http->calls.size(), 2u);
    CO_DO(fetch("wss://life.velmora.cloud/rtc", http));  // stale at once
    EXPECT_EQ(http->calls.size(), 3u);

    // Without a Cache-Control header the list stays fresh for 5 s.
    http->handler = [](const std::string&) { return regions_reply(kTwoRegions); };
    // The count carries on from 3: this fetch is the fourth request, the one at 4,999 ms adds
    // none, and the one at 5,000 ms is the fifth.
    CO_DO(fetch("wss://default.velmora.cloud/rtc", http));
    co_await rt::sleep(std::chrono::milliseconds(4999));
    CO_DO(fetch("wss://default.velmora.cloud/rtc", http));
    EXPECT_EQ(http->calls.size(), 4u);
    co_await rt::sleep(std::chrono::milliseconds(1));
    CO_DO(fetch("wss://default.velmora.cloud/rtc", http));
    EXPECT_EQ(http->calls.size(), 5u);
  });
}

TEST(RegionUrlProvider, OneFetchPerHost) {
  run_paused([&]() -> Task<void> {
    auto http = std::make_shared<FakeHttp>();
    http->handler = [](const std::string&) {
      auto a = regions_reply(kTwoRegions);
      // The delay keeps the first fetch under way while the second task starts. With an immediate
      // answer the second could simply hit the cache, and sharing a running fetch would go
      // untested.
      a.delay = std::chrono::seconds(1);
      return a;
    };
    rt::JoinSet<std::string> fetches;
    fetches.spawn(fetch("wss://single.velmora.io", http));
    fetches.spawn(fetch("wss://single.velmora.io", http));
    for (int i = 0; i < 2; ++i) {
      auto r = co_await fetches.join_next();
      EXPECT_EQ(r->value(), "wss://eu.velmora.cloud wss://us.velmora.cloud");
    }
    EXPECT_EQ(http->calls.size(), 1u);
    // Hosts that are not of the hosted service, and the bare domain, make no request.
    CO_LET(plain, fetch("wss://example.com", http));
    CO_LET(bare, fetch("wss://velmora.cloud", http));
    // Joining the two strings checks both at once: an error would add its prefix, and a request
    // would have brought the handler's two regions.
    EXPECT_EQ(plain + bare, "");
    EXPECT_EQ(http->calls.size(), 1u);
  });
}

TEST(RegionUrlProvider, FailuresAndTheStaleList) {
  velmora::log::ScopedCapture log;
  struct Case {
    FakeHttp::Answer answer;
    std::string want;
  };
  // An empty want checks only the start of the error text, while "(empty)" stands for a success
  // without URLs. Status 1000 is no valid HTTP status and is reported as 502. In the last case
  // arrays replace objects and are read by position: the outer one is the reply, the next its
  // list, the innermost a region with its URL.
  const std::vector<Case> cases = {
      {FakeHttp::respond(404, "no such thing"), "error: client error: 404 Not Found - no such thing"},
      {FakeHttp::respond(1000, "odd"), "error: client error: 502 Bad Gateway - odd"},
      {FakeHttp::Answer{std::nullopt, TransportError::connection("refused"), std::nullopt},
       "error: failed to retrieve region info: transport connection error: refused"},
      {FakeHttp::never(), "error: failed to retrieve region info: region fetch timed out"},
      {regions_reply("{}"), ""},  // no "regions": the JSON reader's message
      {regions_reply(R"({"regions":[{"region":"eu"}]})"), ""},
      {regions_reply(R"({"regions":[]})"), "(empty)"},
      {regions_reply(R"([[["wss://a.velmora.cloud"]]])"), "wss://a.velmora.cloud"},
  };
  int n = 0;
  for (const Case& c : cases) {
    run_paused([&]() -> Task<void> {
      auto http = std::make_shared<FakeHttp>();
      http->handler = [&](const std::string&) { return c.answer; };
      // A new host for each case keeps one case's cached list from answering the next.
      const std::string url = "wss://fail" + std::to_string(n++) + ".velmora.cloud";
      const auto start = rt::Instant::now();
      CO_LET(got, fetch(url, http));
      if (c.want.empty()) {
        EXPECT_EQ(got.rfind("error: failed to retrieve region info: ", 0), 0u) << got;
      } else {
        EXPECT_EQ(got.empty() ? "(empty)" : got, c.want);
      }
      // Only never() sets a delay here, 1,000 hours, and the fetch gives up after 3 s. A new case
      // with a delay below 3 s would need another expected time.
      EXPECT_EQ(velmora_test::ms_since(start), c.answer.delay ? 3000 : 0);
    });
  }
  // With a stale list in the cache a failed fetch gives that list and a warning.
  run_paused([&]() -> Task<void> {
    // A lifetime of zero makes the entry stale at once but leaves it in the cache, where the
    // fallback finds it.
    RegionCache::process().insert("stale.velmora.cloud", {"wss://old.velmora.cloud"}, std::chrono::seconds(0));
    auto http = std::make_shared<FakeHttp>();
    http->handler = [](const std::string&) { return FakeHttp::never(); };
    CO_LET(got, fetch("wss://stale.velmora.cloud", http));
    EXPECT_EQ(got, "wss://old.velmora.cloud");
    // The failed fetch neither renews nor drops the old list, so a later lookup will try the
    // network again.
    EXPECT_EQ(RegionCache::process().get("stale.velmora.cloud").kind, RegionLookup::Kind::Stale);
  });
  EXPECT_EQ(log.sink()
                .matching(kRegionTarget,
                          "region fetch failed (failed to retrieve region info: region fetch timed out); using stale "
                          "cached regions for stale.velmora.cloud")
                .size(),
            1u);
}

TEST(SignalConnect, RegionFallback) {
  velmora::log::ScopedCapture log;
  run_paused([&]() -> Task<void> {
    auto connector = std::make_shared<FakeConnector>();
    auto http = std::make_shared<FakeHttp>();
    // One handler serves both kinds of request the connect makes, told apart by the path: the
    // region settings and the validation.
    http->handler = [](const std::string& url) {
      if (url.find("/settings/regions") != std::string::npos) {
        return regions_reply(
            R"({"regions":[{"url":"wss://r1.velmora.cloud"},{"url":"wss://r2.velmora.cloud"},{"url":"wss://r3.velmora.cloud"}]})",
            {{"cache-control", "max-age=600"}});
      }
      return FakeHttp::respond(200, "");  // validation finds nothing more to say
    };
    SignalTransport transport{connector, http};
    velmora_protocol::SessionDescription offer;
    offer.type = "offer";
    offer.sdp = "v=0 offer";
    // The first URL answers 403, r1 times out, r2 joins.
    connector->plans.push_back({TransportError::http(403), false, std::nullopt});
    connector->plans.push_back({std::nullopt, true, std::nullopt});
    connector->plans.push_back({std::nullopt, false, velmora_test::join_message()});
    SignalOptions options;
    // FakeConnector merely records the timeout it is given, and its hanging plan sleeps for 1,000
    // hours, so the client has to end the attempt on r1 itself.
    options.connect_timeout = std::chrono::seconds(2);
    CO_LET(connected, SignalClient::connect("wss://main.velmora.cloud", "tok", options, offer, transport));
    CO_ASSERT_TRUE(connected.ok());
    auto client = connected.value().client;
    // The client reports the region URL it joined on, not the one passed to connect.
    EXPECT_EQ(client->clone_text_field(), "wss://r2.velmora.cloud");
    EXPECT_EQ(connector->calls.size(), 3u);
    // Every attempt joined on v1 with the offer.
    for (const auto& call : connector->calls) EXPECT_NE(call.url.find("/rtc/v1?join_request="), std::string::npos);
    // The failed r1 was taken out of the cached list. r2 stays because it worked, and r3 because
    // it was never tried.
    EXPECT_EQ(joined(RegionCache::process().get("main.velmora.cloud").urls), "wss://r2.velmora.cloud wss://r3.velmora.cloud");
    CO_DO(client->shutdown());

    // Every region failing: the last region's error. A Handshake other than 403 is logged.
    connector->plans.push_back({TransportError::http(500), false, std::nullopt});
    connector->plans.push_back({TransportError::connection("r2 down"), false, std::nullopt});
    connector->plans.push_back({TransportError::connection("r3 down"), false, std::nullopt});
    CO_LET(failed, SignalClient::connect("wss://main.velmora.cloud", "tok", options, std::nullopt, transport));
    EXPECT_EQ(failed.error().to_string(), "transport connection error: r3 down");
    // Each failed region was removed in turn, and the last removal dropped the entry.
    EXPECT_EQ(RegionCache::process().get("main.velmora.cloud").kind, RegionLookup::Kind::Missing);

    // A host outside the hosted service: the first error, no region request.
    const std::size_t requests = http->calls.size();
    connector->plans.push_back({TransportError::timeout(), false, std::nullopt});
    CO_LET(plain, SignalClient::connect("wss://example.com", "tok", options, std::nullopt, transport));
    EXPECT_EQ(plain.error().to_string(), "transport timed out");
    EXPECT_EQ(http->calls.size(), requests + 1);  // the validation only
  });
  EXPECT_EQ(log.sink().matching(kClientTarget, "unexpected signal error: handshake error: 500 Internal Server Error").size(), 1u);
  EXPECT_TRUE(log.sink().matching(kClientTarget, "unexpected signal error: handshake error: 403").empty());
  EXPECT_EQ(log.sink().matching(kClientTarget, "fallback connection to: wss://r1.velmora.cloud").size(), 1u);
  // r2 was tried in both connects. r1 was gone from the list by the second, and the first never
  // got as far as r3, so those two appear once each.
  EXPECT_EQ(log.sink().matching(kClientTarget, "fallback connection to: wss://r2.velmora.cloud").size(), 2u);
  EXPECT_EQ(log.sink().matching(kClientTarget, "fallback connection to: wss://r3.velmora.cloud").size(), 1u);
}

}  // namespace
}  // namespace velmora_api
