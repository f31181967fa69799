// URLs as browsers read them (the WHATWG URL rules), for the schemes this client speaks: http, https,
// ws and wss, with the special-scheme rules for hosts (IPv4, IPv6, lower case), default ports, user info,
// path, query and fragment, and opaque paths for every other scheme. Non-ASCII host names are refused
// rather than converted to punycode: no URL this client is handed needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_api {

class Url {
 public:
  // Parses an absolute URL; on failure returns nothing and, when `error` is given, sets it to the
  // parser's message.
  static std::optional<Url> parse(std::string_view input, std::string* error = nullptr);

  // The full serialisation.
  std::string href() const;

  const std::string& scheme() const { return scheme_; }  // lower case, without ':'
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // True when the authority held a ':' after the user name, even with an empty password (which the
  // serialisation drops).
  bool password_given() const { return password_given_; }
  bool has_host() const { return host_.has_value(); }
  // The host as text: a domain in lower case, an IPv4 address in dotted form, an IPv6 address in
  // brackets. Empty when there is no host.
  std::string hostname() const { return host_.value_or(""); }
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, else the scheme's default port.
  std::optional<std::uint16_t> port_or_known_default() const;
  std::string pathname() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }        // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'
  bool is_special() const;

  // Setters with the browser's rules; a setter that cannot apply leaves the URL as it was and returns false.
  bool set_scheme(std::string_view scheme);  // only from special to special, or non-special to non-special
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  void set_pathname(std::string_view value);  // ignored for an opaque path
  void set_query(std::optional<std::string_view> value);  // input without '?'; nothing removes it
  void set_fragment(std::optional<std::string_view> value);
  bool set_port(std::optional<std::uint16_t> port);

  static std::optional<std::uint16_t> default_port(std::string_view scheme);

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  bool password_given_ = false;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class UrlParser;
};

// application/x-www-form-urlencoded serialisation of one name or value: ASCII letters, digits and
// "*-._" stay, a space becomes '+', every other byte is written as %XX in upper case.
std::string form_urlencode(std::string_view text);

}  // namespace velmora_api
