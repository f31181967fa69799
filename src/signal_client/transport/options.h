// What the native transport can be given beyond its defaults: tests add a root certificate, a resolver
// and an environment of their own here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "signal_client/transport/proxy.h"

namespace velmora_api {

struct ResolvedAddress {
  std::string ip;  // numeric, v4 or v6 without brackets
  std::uint16_t port = 0;
};
using ResolveResult = velmora::runtime::Outcome<std::vector<ResolvedAddress>, std::string>;

// Name resolution; the system one runs getaddrinfo on a thread of its own, so that a time limit can give
// up on a lookup that does not come back.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual velmora::runtime::Task<ResolveResult> resolve(std::string host, std::uint16_t port) = 0;
};
std::shared_ptr<Resolver> system_resolver();

struct TransportOptions {
  // PEM certificates trusted beside the built-in roots.
  std::string extra_root_pem;
  // Null: the system resolver.
  std::shared_ptr<Resolver> resolver;
  // Null: the process environment.
  EnvReader env;
};

}  // namespace velmora_api
