/*
 * Turns URL text into the fields of a Url and joins those fields back into text. Parsing cuts the
 * scheme, fragment and query off first, then splits the authority into user info, host and port,
 * and reads the path last. User info, path, query and fragment are percent-encoded as they are
 * stored, so the serialisers only join strings. The setters reuse the same encoding and path code,
 * and like the parser they keep the rule that a port equal to the scheme's default is not stored.
 */
#include "signal_client/transport/url.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace velmora_api {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that passed is_hex. 'F' is folded to 'f', and 'f' - 'a' + 10 gives 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be written as %XX. Control bytes, DEL and all non-ASCII bytes are in
// every set; SpecialQuery and Path extend Query, and Userinfo extends Path. '%' is in none of
// them, so an escape already in the input passes through and is not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}' || c == '^';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '|';
  }
  return false;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // The unsigned copy keeps the table index in range: 0xC3 gives the digits 12 and 3, "%C3",
    // while a negative char shifted right would index before the table.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  percent_encode_into(out, text, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text, otherwise the '%' is copied as it stands: "%41"
    // becomes "A", but "%4" and "%zz" stay.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Applied after percent-decoding, so a '%' found here is either a broken escape or a doubly
// encoded one: "%2541" decodes to "%41" and is refused.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is no number, which makes "1..2" fail as an address.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix alone counts as zero: "0x" leaves no digits and the loop returns 0. A single "0" is
  // too short for either prefix and is read as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    // Cannot overflow: v is at most 2^40 - 1 before this step, and 16 times that plus 15 fits
    // easily in 64 bits.
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: already too large for any part
  }
  return v;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, and
// "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address, looking only at the last part and ignoring one
// trailing dot. A host that passes here but fails in parse_ipv4 is refused, not taken as a domain,
// as with "a.5".
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  // The last part fills all bytes the earlier parts leave over. With two parts the limit is 1 <<
  // 24, so "127.1" puts 127 in the top byte and 1 in the lower three: 127.0.0.1. One to four parts
  // keep the shift between 32 and 8.
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(v >> 24), unsigned((v >> 16) & 255),
                unsigned((v >> 8) & 255), unsigned(v & 255));
  return std::string(buf);
}

// Reads the text between the brackets into eight 16-bit pieces, then writes it in its shortest
// form with brackets. `piece` is the next piece to fill and `compress` the index just after the
// "::", or -1 while none was seen.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return std::nullopt;
    i += 2;
    // The "::" itself takes up one piece, which stays zero, so it stands for at least one zero
    // piece.
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      if (compress != -1) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && i < in.size() && is_hex(at(i))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were the first decimal octet, so the position goes
      // back to read them again.
      i -= static_cast<std::size_t>(length);
      // The dotted form fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (i < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(i) == '.' && seen < 4) ++i;
          else return std::nullopt;
        }
        if (!is_digit(at(i))) return std::nullopt;
        while (is_digit(at(i))) {
          int n = at(i) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++i;
        }
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon must be followed by something: "1:" fails, while "1::" goes on to the
      // compression branch.
      if (i >= in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The pieces read after the "::" move to the end, last one first, and zeros take their place.
    // For "::1", compress is 1 and piece 2, so one swap exchanges a[7] with a[1].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (a[static_cast<std::size_t>(k)] != 0) { ++k; continue; }
    int j = k;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and starting best_len at 1
    // leaves a lone zero piece written as "0".
    if (j - k > best_len) { best = k; best_len = j - k; }
    k = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && a[static_cast<std::size_t>(k)] == 0) continue;
    ignore0 = false;
    if (best == k) {
      // After an earlier piece its trailing ':' is already written, so one more completes the
      // "::"; at the start both are needed.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[static_cast<std::size_t>(k)]);
    out += buf;
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// Has no state of its own; as a friend of Url it fills the private fields, which the free helpers
// above cannot reach.
class UrlParser {
 public:
  static std::optional<std::string> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
      // This also refuses a lone "[", so the substr below has both brackets to remove.
      if (in.back() != ']') return std::nullopt;
      return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (!special) {
      for (char c : in) {
        if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
      }
      // A host of a non-special scheme keeps its case and its escapes, and is not examined for
      // IPv4 forms.
      return percent_encode(in, EncodeSet::C0);
    }
    // Decoding comes before the checks, so an escaped delimiter is caught too: "%2F" becomes '/'
    // and is refused. Lower-casing then makes equal domains equal as text.
    std::string domain = percent_decode(in);
    std::string ascii;
    for (char c : domain) {
      auto u = static_cast<unsigned char>(c);
      if (u >= 0x80 || forbidden_domain(u)) return std::nullopt;
      ascii += lower(c);
    }
    if (ascii.empty()) return std::nullopt;
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
  }

  // Splits a path text into segments with the dot rules; '\' separates too for special schemes.
  static void parse_path(Url& u, std::string_view in, bool special) {
    // Appends to path_, so the caller must pass a Url whose path is empty. Empty input still gives
    // one empty segment, which is written as "/".
    std::size_t i = 0;
    // A leading separator is implied by the authority or the caller.
    if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) i = 1;
    std::string buffer;
    for (;; ++i) {
      bool end = i >= in.size();
      char c = end ? '\0' : in[i];
      bool sep = !end && (c == '/' || (special && c == '\\'));
      if (end || sep) {
        // The buffer is already encoded, but '%' is left alone, so "%2e" is still recognised as a
        // dot. ".." above the root removes nothing.
        if (is_double_dot(buffer)) {
          if (!u.path_.empty()) u.path_.pop_back();
          // A dot segment at the very end leaves an empty segment to keep the final slash:
          // "/a/b/.." becomes "/a/".
          if (!sep) u.path_.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!sep) u.path_.emplace_back();
        } else {
          u.path_.push_back(buffer);
        }
        buffer.clear();
        if (end) break;
      } else {
        percent_encode_into(buffer, std::string_view(&in[i], 1), EncodeSet::Path);
      }
    }
  }

  static std::optional<Url> parse(std::string_view raw, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<Url> {
      if (error) *error = why;
      return std::nullopt;
    };
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw) {
      if (c != '\t' && c != '\n' && c != '\r') input += c;
    }
    Url u;
    std::size_t colon = 0;
    if (input.empty() || !is_alpha(input[0])) return fail("relative URL without a base");
    while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                    input[colon] == '-' || input[colon] == '.')) {
      ++colon;
    }
    if (colon >= input.size() || input[colon] != ':') return fail("relative URL without a base");
    for (std::size_t k = 0; k < colon; ++k) u.scheme_ += lower(input[k]);
    const bool special = is_special_scheme(u.scheme_);
    std::string_view rest = std::string_view(input).substr(colon + 1);

    // Fragment and query come off the end first; they need no further splitting.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
      // The fragment must go before the query is sought, because a '?' after the '#' belongs to
      // the fragment.
      u.fragment_ = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
      rest = rest.substr(0, hash);
    }
    auto cut_query = [&](std::string_view& s) {
      if (auto q = s.find('?'); q != std::string_view::npos) {
        u.query_ = percent_encode(s.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        s = s.substr(0, q);
      }
    };

    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special) {
      if (u.scheme_ == "file") return fail("file URLs are not supported");
      while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
      has_authority = true;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
      rest.remove_prefix(2);
      has_authority = true;
    }

    if (!has_authority) {
      cut_query(rest);
      if (!rest.empty() && rest.front() == '/') {
        parse_path(u, rest, false);
      } else {
        // Without a leading slash the rest is one opaque text, as in "mailto:a@b", with no
        // segments or dot rules.
        u.opaque_path_ = percent_encode(rest, EncodeSet::C0);
      }
      return u;
    }

    std::size_t auth_end = 0;
    while (auth_end < rest.size() && !is_sep(rest[auth_end]) && rest[auth_end] != '?') ++auth_end;
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view after = rest.substr(auth_end);
    cut_query(after);

    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      // The split is at the last '@', so earlier ones belong to the user info and become %40. The
      // first ':' then ends the user name, and later ones go into the password as %3A.
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto c = userinfo.find(':');
      u.username_ = percent_encode(userinfo.substr(0, c), EncodeSet::Userinfo);
      if (c != std::string_view::npos) {
        u.password_given_ = true;
        u.password_ = percent_encode(userinfo.substr(c + 1), EncodeSet::Userinfo);
      }
      if (authority.empty()) return fail("credentials without a host");
    }

    std::string_view host_text = authority;
    std::size_t bracket_end = authority.rfind(']');
    std::size_t port_colon = authority.rfind(':');
    // Only a colon after the closing bracket starts a port; the last colon of "[::1]" lies inside
    // the address. "host:" with nothing after the colon means no port.
    if (port_colon != std::string_view::npos &&
        (bracket_end == std::string_view::npos || port_colon > bracket_end)) {
      host_text = authority.substr(0, port_colon);
      std::string_view port_text = authority.substr(port_colon + 1);
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
          if (!is_digit(c)) return fail("invalid port number");
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after each digit, so a long run of digits cannot overflow the 32-bit value.
          if (port > 65535) return fail("port number out of range");
        }
        u.port_ = static_cast<std::uint16_t>(port);
      }
    }
    if (host_text.empty()) {
      if (special) return fail("empty host");
      if (u.port_ || !u.username_.empty() || u.password_given_) return fail("empty host");
      u.host_ = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return fail("invalid host");
      u.host_ = std::move(*host);
    }
    if (u.port_ && u.port_ == Url::default_port(u.scheme_)) u.port_.reset();
    if (special || !after.empty()) parse_path(u, after, special);
    return u;
  }
};

std::optional<Url> Url::parse(std::string_view input, std::string* error) { return UrlParser::parse(input, error); }

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_known_default() const { return port_ ? port_ : default_port(scheme_); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& s : path_) {
    out += '/';
    out += s;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path starting with an empty segment would be written as "//x" and read
    // back as an authority. The "/." prevents that: "foo:/.//x" survives a round trip, since the
    // dot segment is dropped in parsing.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

bool Url::set_scheme(std::string_view scheme) {
  std::string s;
  for (char c : scheme) {
    if (c == ':') break;
    s += lower(c);
  }
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // The two kinds of scheme differ in host and path rules, so the stored fields would not fit
  // after a change of kind.
  if (is_special_scheme(s) != is_special() || s == "file" || scheme_ == "file") return false;
  scheme_ = s;
  if (port_ && port_ == default_port(scheme_)) port_.reset();
  return true;
}

void Url::set_username(std::string_view value) {
  // Without a host there is no authority to hold credentials, so the call does nothing.
  if (!host_ || host_->empty()) return;
  username_ = percent_encode(value, EncodeSet::Userinfo);
}

void Url::set_password(std::string_view value) {
  if (!host_ || host_->empty()) return;
  password_ = percent_encode(value, EncodeSet::Userinfo);
  // An empty value clears the mark, unlike parsing, where "user:@h" sets it with an empty
  // password.
  password_given_ = !value.empty();
}

void Url::set_pathname(std::string_view value) {
  if (opaque_path_) return;
  // parse_path appends, so the old segments must go first. A '?' or '#' in the value does not end
  // the path here; it is stored as %3F or %23.
  path_.clear();
  if (!is_special() && value.empty()) return;
  UrlParser::parse_path(*this, value, is_special());
}

void Url::set_query(std::optional<std::string_view> value) {
  if (!value) {
    query_.reset();
    return;
  }
  // An empty value differs from none: it is stored and written as a bare "?".
  query_ = percent_encode(*value, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

void Url::set_fragment(std::optional<std::string_view> value) {
  if (!value) {
    fragment_.reset();
    return;
  }
  fragment_ = percent_encode(*value, EncodeSet::Fragment);
}

bool Url::set_port(std::optional<std::uint16_t> port) {
  if (!host_ || host_->empty()) return false;
  // No value removes the port, and so does the scheme's default: 443 on an "https" URL leaves
  // port_ empty.
  port_ = (port && port == default_port(scheme_)) ? std::nullopt : port;
  return true;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      // A literal '+' falls to the branch below and becomes "%2B", so it stays distinct from a
      // space: "a b+c" gives "a+b%2Bc".
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace velmora_api
