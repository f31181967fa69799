#include "signal_client/region_url_provider.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "protocol/json/regions_response.h"
#include "runtime/runtime.h"
#include "runtime/log.h"
#include "signal_client/auth.h"
#include "signal_client/transport/proxy.h"
#include "signal_client/transport/url.h"

namespace velmora_api {
namespace {

namespace rt = velmora::runtime;
using velmora::runtime::Task;

constexpr const char* kRegionsTarget = "velmora_api::signal_client::region_url_provider";
constexpr auto kFetchLimit = std::chrono::seconds(3);
// A max-age beyond this (about 292 years fit the clock) is as good as forever.
constexpr std::uint64_t kLongestMaxAgeSeconds = 100ull * 365 * 24 * 3600;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_hosted_service(std::string_view host) {
  return std::any_of(kHostedServiceSuffixes.begin(), kHostedServiceSuffixes.end(),
                     [&](std::string_view suffix) { return host.ends_with(suffix); });
}

struct Unlock {
  rt::AsyncMutex& mutex;
  ~Unlock() { mutex.unlock(); }
};

// One region settings request under the 3 s limit, read into the region list and its max-age.
struct Fetched {
  RegionUrls urls;
  std::optional<std::uint64_t> max_age;
};
using FetchResult = rt::Outcome<Fetched, SignalError>;

Task<FetchResult> fetch_once(HttpRequester& http, std::string settings_url, std::string token) {
  Task<HttpResult> request = http.get(std::move(settings_url), auth_headers(token));
  rt::TimeoutResult<HttpResult> timed = co_await rt::timeout(kFetchLimit, std::move(request));
  if (!timed.ok()) co_return FetchResult::failure(SignalError::region_error("region fetch timed out"));
  const HttpResult& answered = timed.value();
  if (!answered.ok()) co_return FetchResult::failure(SignalError::region_error(answered.error().fmt()));
  const HttpResponse& response = answered.value();
  const int status = response.status >= 100 && response.status <= 999 ? response.status : 502;
  if (status < 200 || status > 299) co_return FetchResult::failure(SignalError::client(status, reply_body_text(response.body)));
  Fetched out;
  for (const auto& [name, value] : response.headers) {
    if (equals_ignoring_case(name, "cache-control")) {
      out.max_age = parse_max_age(value);
      break;
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  auto read = velmora_protocol::read_regions_response(text);
  if (!read.ok()) co_return FetchResult::failure(SignalError::region_error(read.error().to_string()));
  for (const auto& region : read.value().regions) out.urls.push_back(region.url);
  co_return FetchResult::success(std::move(out));
}

}  // namespace

RegionCache& RegionCache::process() {
  static RegionCache cache;
  return cache;
}

RegionLookup RegionCache::get(const std::string& host) const {
  rt::BlockingLock lock(mutex_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return {};
  const Entry& e = it->second;
  const bool fresh = rt::Instant::now().duration_since(e.fetched_at) < e.lifetime;
  return {fresh ? RegionLookup::Kind::Fresh : RegionLookup::Kind::Stale, e.urls};
}

void RegionCache::insert(const std::string& host, RegionUrls urls, std::optional<rt::Duration> lifetime) {
  const rt::Duration life = lifetime.value_or(default_lifetime);
  rt::BlockingLock lock(mutex_);
  entries_[host] = Entry{std::move(urls), rt::Instant::now(), life};
}

void RegionCache::remove_url(std::string_view signal_url, std::string_view region_url) {
  HostResult host = url_host(signal_url);
  if (!host.ok()) return;
  rt::BlockingLock lock(mutex_);
  auto it = entries_.find(host.value());
  if (it == entries_.end()) return;
  RegionUrls& urls = it->second.urls;
  urls.erase(std::remove(urls.begin(), urls.end(), region_url), urls.end());
  if (urls.empty()) entries_.erase(it);
}

std::shared_ptr<rt::AsyncMutex> region_fetch_lock(const std::string& host) {
  // Every host's fetch lock, made on first use; a function's statics carry no annotation, so the
  // compiler does not check this lock.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<rt::AsyncMutex>> locks;
  std::lock_guard lock(mutex);
  auto& slot = locks[host];
  if (!slot) slot = std::make_shared<rt::AsyncMutex>();
  return slot;
}

HostResult url_host(std::string_view url) {
  std::string error;
  auto parsed = Url::parse(url, &error);
  if (!parsed) return HostResult::failure(SignalError::url_parse(error));
  if (!parsed->has_host() || parsed->hostname().empty()) {
    return HostResult::failure(SignalError::url_parse("invalid hostname"));
  }
  return HostResult::success(parsed->hostname());
}

HostResult region_settings_url(std::string_view signal_url) {
  std::string error;
  auto parsed = Url::parse(signal_url, &error);
  if (!parsed) return HostResult::failure(SignalError::url_parse(error));
  if (parsed->scheme() == "ws") parsed->set_scheme("http");
  if (parsed->scheme() == "wss") parsed->set_scheme("https");
  parsed->set_pathname("/settings/regions");
  return HostResult::success(parsed->href());
}

std::optional<std::uint64_t> parse_max_age(std::string_view cache_control) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = cache_control.find(',', start);
    const std::string_view piece =
        cache_control.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && equals_ignoring_case(trim(piece.substr(0, eq)), "max-age")) {
      std::string_view digits = trim(piece.substr(eq + 1));
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      bool ok = !digits.empty();
      std::uint64_t value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          ok = false;
          break;
        }
        value = value * 10 + d;
      }
      if (ok) return value;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

Task<RegionUrlsResult> RegionUrlProvider::fetch_region_urls(std::string url, std::string token,
                                                           std::shared_ptr<HttpRequester> http) {
  HostResult host_result = url_host(url);
  if (!host_result.ok()) co_return RegionUrlsResult::failure(host_result.error());
  const std::string host = host_result.value();
  if (!is_hosted_service(host)) co_return RegionUrlsResult::success(RegionUrls{});

  RegionCache& cache = RegionCache::process();
  RegionLookup first = cache.get(host);
  if (first.kind == RegionLookup::Kind::Fresh) co_return RegionUrlsResult::success(std::move(first.urls));
  std::optional<RegionUrls> stale;
  if (first.kind == RegionLookup::Kind::Stale) stale = std::move(first.urls);

  // One fetch per host at a time; whoever waited here finds the list the fetch before it stored.
  std::shared_ptr<rt::AsyncMutex> lock = region_fetch_lock(host);
  co_await lock->lock();
  Unlock unlock{*lock};
  RegionLookup second = cache.get(host);
  if (second.kind == RegionLookup::Kind::Fresh) co_return RegionUrlsResult::success(std::move(second.urls));

  HostResult settings = region_settings_url(url);
  if (!settings.ok()) co_return RegionUrlsResult::failure(settings.error());
  if (!http) http = process_http_requester();
  Task<FetchResult> fetching = fetch_once(*http, settings.value(), std::move(token));
  FetchResult fetched = co_await std::move(fetching);
  if (fetched.ok()) {
    std::optional<rt::Duration> lifetime;
    if (auto max_age = fetched.value().max_age) {
      lifetime = std::chrono::seconds(std::min(*max_age, kLongestMaxAgeSeconds));
    }
    cache.insert(host, fetched.value().urls, lifetime);
    co_return RegionUrlsResult::success(std::move(fetched.value().urls));
  }
  if (stale) {
    VX_WARN(kRegionsTarget, "region fetch failed (" + fetched.error().to_string() + "); using stale cached regions for " + host);
    co_return RegionUrlsResult::success(std::move(*stale));
  }
  co_return RegionUrlsResult::failure(fetched.error());
}

}  // namespace velmora_api
