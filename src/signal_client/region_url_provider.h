// The hosted service's region URLs: fetched over HTTP from the region settings endpoint and kept per host in
// a process-wide cache, fresh for the reply's Cache-Control max-age (5 s without one). One fetch per host
// at a time; a failed fetch falls back to a stale list when there is one.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "runtime/thread_safety.h"
#include "runtime/time.h"
#include "signal_client/signal_error.h"
#include "signal_client/transport/http.h"

namespace velmora_api {

// Only hosts ending in one of these take part in the region fallback (the bare domains do not).
inline constexpr std::array<std::string_view, 2> kHostedServiceSuffixes = {".velmora.cloud", ".velmora.io"};

using RegionUrls = std::vector<std::string>;
using RegionUrlsResult = velmora::runtime::Outcome<RegionUrls, SignalError>;
using HostResult = velmora::runtime::Outcome<std::string, SignalError>;

struct RegionLookup {
  enum class Kind { Fresh, Stale, Missing };
  Kind kind = Kind::Missing;
  RegionUrls urls;  // a copy of the cached list (Fresh and Stale)
};

class RegionCache {
 public:
  // The process-wide cache, created on first use.
  static RegionCache& process();

  RegionLookup get(const std::string& host) const;
  // Replaces the host's entry; no lifetime: the default lifetime.
  void insert(const std::string& host, RegionUrls urls, std::optional<velmora::runtime::Duration> lifetime);
  // Removes every copy of `region_url` from the list of the signal URL's host; a list left empty
  // removes the host's entry.
  void remove_url(std::string_view signal_url, std::string_view region_url);

  velmora::runtime::Duration default_lifetime = std::chrono::seconds(5);

 private:
  struct Entry {
    RegionUrls urls;
    velmora::runtime::Instant fetched_at;
    velmora::runtime::Duration lifetime;
  };
  // Any connect's lookups, fetches and failures.
  mutable velmora::runtime::BlockingMutex mutex_;
  std::map<std::string, Entry> entries_ VX_GUARDED_BY(mutex_);
};

// The host's fetch lock, created unlocked the first time the host is asked for.
std::shared_ptr<velmora::runtime::AsyncMutex> region_fetch_lock(const std::string& host);

// The host of the URL as the parser writes it; UrlParse with the parser's text, or "invalid hostname".
HostResult url_host(std::string_view url);
// The signal URL with ws -> http, wss -> https and the path "/settings/regions".
HostResult region_settings_url(std::string_view signal_url);
// The first "max-age=<unsigned decimal>" piece of a Cache-Control value, in seconds.
std::optional<std::uint64_t> parse_max_age(std::string_view cache_control);

class RegionUrlProvider {
 public:
  // The region URLs of the URL's host, in the service's order; an empty list for a host that is not of
  // the hosted service. `http` null: the process-wide requester.
  static velmora::runtime::Task<RegionUrlsResult> fetch_region_urls(std::string url, std::string token,
                                                                    std::shared_ptr<HttpRequester> http = nullptr);
};

}  // namespace velmora_api
