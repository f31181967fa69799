// The URL parser against tables written by Node's URL class (data/make_url_tables.js).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "signal_client/transport/url.h"

using velmora_api::Url;

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      // An escaped character other than t, n or r stands for itself, so two backslashes give one.
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Gives one row per line and one field more than the line has tabs, so empty fields count. A file
// that cannot be opened gives no rows.
std::vector<std::vector<std::string>> read_table(const std::string& name) {
  std::ifstream in(std::string(TRANSPORT_TEST_DATA) + "/" + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      auto tab = line.find('\t', start);
      // The line is split first and unescaped afterwards, so a tab written as \t inside a field
      // does not split it.
      fields.push_back(unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

TEST(Url, ParsesAsBrowsersDo) {
  auto rows = read_table("url_parse.tsv");
  // Without this a missing table would give no rows and the loop would pass without checking
  // anything.
  ASSERT_GT(rows.size(), 80u);
  for (const auto& r : rows) {
    SCOPED_TRACE("input: " + r[0]);
    auto u = Url::parse(r[0]);
    if (r[1] == "invalid") {
      // The streamed href() is evaluated only when the check fails, which is when there is a value
      // to read.
      EXPECT_FALSE(u.has_value()) << u->href();
      continue;
    }
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), r[2]);
    EXPECT_EQ(u->scheme() + ":", r[3]);
    EXPECT_EQ(u->username(), r[4]);
    EXPECT_EQ(u->password(), r[5]);
    EXPECT_EQ(u->hostname(), r[6]);
    EXPECT_EQ(u->port() ? std::to_string(*u->port()) : "", r[7]);
    EXPECT_EQ(u->pathname(), r[8]);
    // The URL class tells an absent query from an empty one, but the browser's search is "" for
    // both, so both are folded into "" here. The fragment gets the same treatment below.
    std::string search = u->query() && !u->query()->empty() ? "?" + *u->query() : "";
    std::string hash = u->fragment() && !u->fragment()->empty() ? "#" + *u->fragment() : "";
    EXPECT_EQ(search, r[9]);
    EXPECT_EQ(hash, r[10]);
  }
}

TEST(Url, SettersFollowTheBrowserRules) {
  for (const auto& r : read_table("url_setters.tsv")) {
    SCOPED_TRACE(r[0] + " " + r[1] + "=" + r[2]);
    auto u = Url::parse(r[0]);
    ASSERT_TRUE(u.has_value());
    const std::string& v = r[2];
    // Turns a browser-style value into what the setters take: one leading mark is dropped and
    // nothing left means remove. "?a=1" gives "a=1", while "?" and "" give nullopt.
    auto strip = [&](char lead) -> std::optional<std::string_view> {
      std::string_view s = v;
      if (!s.empty() && s.front() == lead) s.remove_prefix(1);
      if (s.empty()) return std::nullopt;
      return s;
    };
    if (r[1] == "protocol") u->set_scheme(v);
    else if (r[1] == "pathname") u->set_pathname(v);
    else if (r[1] == "search") u->set_query(strip('?'));
    else if (r[1] == "hash") u->set_fragment(strip('#'));
    else if (r[1] == "username") u->set_username(v);
    else if (r[1] == "password") u->set_password(v);
    else if (r[1] == "port") u->set_port(static_cast<std::uint16_t>(std::stoi(v)));
    EXPECT_EQ(u->href(), r[3]);
  }
}

TEST(Url, KeepsWhetherAnEmptyPasswordWasGiven) {
  EXPECT_TRUE(Url::parse("http://user:@proxy")->password_given());
  EXPECT_FALSE(Url::parse("http://user@proxy")->password_given());
  // The href drops the empty password, so password_given() is what still tells "user:@" from
  // "user@".
  EXPECT_EQ(Url::parse("http://user:@proxy")->href(), "http://user@proxy/");
}

TEST(Url, FormEncodingKeepsOnlyTheUnreservedSet) {
  // A space becomes "+". Other bytes outside the set turn into upper-case hex one by one, so the
  // two bytes of the accented letter give %C3%A9. The tilde is encoded as well.
  EXPECT_EQ(velmora_api::form_urlencode("aZ09*-._ ~!&=1,2\xC3\xA9"), "aZ09*-._+%7E%21%26%3D1%2C2%C3%A9");
}

}  // namespace
