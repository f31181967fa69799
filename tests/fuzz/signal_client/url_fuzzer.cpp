// Feeds arbitrary text to the URL reader and, after its first line, to the setters and the proxy
// planner. Nothing may crash; a URL that was read serialises to a text that reads back to itself, also
// after a setter, and a proxy plan's CONNECT request names the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "seeds.h"
#include "signal_client/transport/proxy.h"
#include "signal_client/transport/url.h"

namespace {

using velmora_api::Url;

void CheckReadsBack(const Url& url) {
  const std::string href = url.href();
  auto again = Url::parse(href);
  if (!again || again->href() != href) std::abort();
}

// The table's escapes: \t, \n, \r and a backslash before any other character.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

constexpr std::string_view kSetters[] = {"protocol", "username", "password", "pathname", "search", "hash", "port"};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    out.push_back(Unescape(line.substr(start, tab - start)));
  out.push_back(Unescape(line.substr(start)));
  return out;
}

// The inputs of the URL reader's tables: each URL it is tested with, and each setter case as the URL,
// a line break, the digit of the setter and the value.
std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() {
  std::vector<Seed> out;
  for (const char* table : {"url_parse.tsv", "url_setters.tsv"}) {
    std::ifstream in(std::string(VELMORA_URL_TABLES) + "/" + table);
    std::string line;
    while (std::getline(in, line)) {
      const std::vector<std::string> f = Fields(line);
      std::string seed = f[0];
      for (size_t k = 0; k < std::size(kSetters); ++k)
        if (f.size() > 2 && table == std::string_view("url_setters.tsv") && f[1] == kSetters[k])
          seed += "\n" + std::to_string(k) + f[2];
      out.push_back(seed_of(seed));
    }
  }
  if (out.size() < 100) std::abort();  // the tables were not found
  // A proxy for a target.
  out.push_back(seed_of("wss://example.com/rtc\n7http://user:pass@127.0.0.1:3128"));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto whole = Url::parse(text)) CheckReadsBack(*whole);
  const size_t line = text.find('\n');
  if (line == std::string_view::npos || line + 1 == size) return 0;
  auto url = Url::parse(text.substr(0, line));
  if (!url) return 0;
  const unsigned pick = static_cast<unsigned char>(text[line + 1] - '0');
  const std::string_view value = text.substr(line + 2);
  Url changed = *url;
  switch (pick) {
    case 0: changed.set_scheme(value); break;
    case 1: changed.set_username(value); break;
    case 2: changed.set_password(value); break;
    case 3: changed.set_pathname(value); break;
    case 4: changed.set_query(value); break;
    case 5: changed.set_fragment(value); break;
    case 6: changed.set_port(static_cast<uint16_t>(std::strtoul(std::string(value.substr(0, 6)).c_str(), nullptr, 10))); break;
    default: break;
  }
  CheckReadsBack(changed);
  (void)velmora_api::url_for_log(*url);
  // The value as the proxy's URL, for this URL as the target: the request is the CONNECT line and its
  // headers, nothing the URLs could add lines to.
  auto plan = velmora_api::plan_proxy(*url, value);
  if (plan.ok()) {
    const auto& p = plan.value();
    if (p.target_address.find_first_of("\r\n ") != std::string::npos) std::abort();
    if (p.connect_request.rfind("CONNECT " + p.target_address + " HTTP/1.1\r\n", 0) != 0) std::abort();
  }
  return 0;
}
