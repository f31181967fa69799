/*
 * Converts between the one-line text of an ICE candidate and its struct. Parsing reads eight
 * positional fields, then name/value pairs; writing emits the same layout but puts raddr and rport
 * ahead of the extensions, so a line that had them later comes back reordered.
 */
#include "lumeric/sdp/candidate.h"

#include <limits>

#include "lumeric/sdp/text.h"

namespace lumeric::sdp {

// Fills a local candidate and moves it into `out` only at the end, so a failed parse leaves `out`
// untouched; `error` may be null.
bool ParseCandidate(std::string_view text, Candidate* out, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  constexpr std::string_view kPrefix = "candidate:";
  // Must precede the substr below, which throws when its start lies past the end of the text.
  if (text.substr(0, kPrefix.size()) != kPrefix) return fail("Expected \"candidate:\"");
  auto f = Fields(text.substr(kPrefix.size()));
  if (f.size() < 8) return fail("Expected at least 8 fields in the candidate");
  Candidate c;
  c.foundation = std::string(f[0]);
  auto component = ToNumber<int>(f[1], 1, 256);
  if (!component) return fail("Invalid component");
  c.component = *component;
  c.transport = std::string(f[2]);
  auto priority = ToNumber<uint32_t>(f[3], 0, std::numeric_limits<uint32_t>::max());
  if (!priority) return fail("Invalid priority");
  c.priority = *priority;
  c.address = std::string(f[4]);
  if (c.address.empty()) return fail("Invalid address");
  auto port = ToNumber<int>(f[5], 0, 65535);
  if (!port) return fail("Invalid port");
  c.port = *port;
  if (f[6] != "typ") return fail("Expected \"typ\"");
  c.type = std::string(f[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") {
    return fail("Invalid candidate type");
  }
  size_t i = 8;
  while (i < f.size()) {
    // Names and values must pair up: with 11 fields, index 10 is a name without a value and the
    // parse fails.
    if (i + 1 >= f.size()) return fail("Expected a value after the extension name");
    if (f[i] == "raddr") {
      c.related_address = std::string(f[i + 1]);
    } else if (f[i] == "rport") {
      auto rport = ToNumber<int>(f[i + 1], 0, 65535);
      if (!rport) return fail("Invalid rport");
      c.related_port = *rport;
    } else {
      c.extensions.emplace_back(std::string(f[i]), std::string(f[i + 1]));
    }
    i += 2;
  }
  *out = std::move(c);
  return true;
}

std::string WriteCandidate(const Candidate& c) {
  std::string s = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " + c.transport +
                  " " + std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) +
                  " typ " + c.type;
  if (!c.related_address.empty()) s += " raddr " + c.related_address;
  // Port 0 is valid and gets written; only the negative default means absent.
  if (c.related_port >= 0) s += " rport " + std::to_string(c.related_port);
  for (const auto& [k, v] : c.extensions) s += " " + k + " " + v;
  return s;
}

}  // namespace lumeric::sdp
