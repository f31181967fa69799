// The SDP reader. Typed attributes are checked as far as the library relies on them; attributes it
// does not know are kept. Every failure names the line and what is wrong with it.
#include <limits>

#include "lumeric/sdp/session_description.h"
#include "lumeric/sdp/text.h"

namespace lumeric::sdp {
namespace {

// Fills the description one line at a time: Line() takes the lines in order, then Finish() is
// called once. While section_ is null, lines go to the session-level handlers. The first "m=" line
// moves reading into a media section, and nothing leads back to session level. A handler that
// returns false ends the read, and whatever was stored before then stays in the output.
class Reader {
 public:
  Reader(SessionDescription* out, ParseError* error) : out_(out), error_(error) {}

  bool Line(std::string_view line) {
    // Set before any check, because Fail() copies the line from here and SessionLine() stores
    // unknown lines from it.
    line_ = line;
    // The size test comes first so that line[1] exists. A line with an empty value, such as "s=",
    // passes.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return Fail("Expected a line of the form <type>=<value>");
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);
    // Until "v=0" has been read no other line is accepted. The version itself is not stored in the
    // model.
    if (!seen_version_) {
      if (type != 'v') return Fail("The description must start with \"v=\"");
      if (value != "0") return Fail("Unsupported version");
      seen_version_ = true;
      return true;
    }
    // Tested before the section, since "m=" opens a new section from session level and from within
    // another section alike.
    if (type == 'm') return Media(value);
    if (section_ == nullptr) return SessionLine(type, value);
    return MediaLine(type, value);
  }

  bool Finish() {
    // An empty text has no line to blame, so the error is reported with an empty one.
    line_ = {};
    if (!seen_version_) return Fail("The description is empty");
    return true;
  }

 private:
  // Always returns false, so a handler can report and stop in one statement. The line is copied
  // because line_ is only a view of the caller's text. A null error_ just drops the details.
  bool Fail(std::string description) {
    if (error_) {
      error_->line = std::string(line_);
      error_->description = std::move(description);
    }
    return false;
  }

  bool SessionLine(char type, std::string_view value) {
    switch (type) {
      case 'o':
        // Only the number of fields is checked; the value is kept whole.
        if (Fields(value).size() != 6) return Fail("Expected 6 fields in the origin line");
        out_->origin = std::string(value);
        return true;
      case 's':
        out_->session_name = std::string(value);
        return true;
      case 'i':
        out_->information = std::string(value);
        return true;
      case 'c':
        out_->connection = std::string(value);
        return true;
      case 'b':
        out_->bandwidths.emplace_back(value);
        return true;
      case 't':
        // The model starts with a default timing entry. The first "t=" line removes it and later
        // ones add to the list, so a text without "t=" keeps the default.
        if (!timing_seen_) out_->timing.clear();
        timing_seen_ = true;
        out_->timing.emplace_back(value);
        return true;
      case 'a':
        return SessionAttribute(value);
      default:
        // Stores line_ rather than value, since the type letter would otherwise be lost: "u=x" is
        // kept as "u=x".
        out_->other_lines.emplace_back(line_);
        return true;
    }
  }

  bool SessionAttribute(std::string_view value) {
    auto [name, arg, has_arg] = SplitAttribute(value);
    if (name == "group") {
      auto f = Fields(arg);
      // The semantics are required but the mids are not. "BUNDLE 0 1" gives the semantics "BUNDLE"
      // with mids "0" and "1"; "BUNDLE" alone gives an empty list.
      if (f.empty()) return Fail("Expected the semantics of the group");
      Group g{std::string(f[0]), {}};
      for (size_t i = 1; i < f.size(); ++i) g.mids.emplace_back(f[i]);
      out_->groups.push_back(std::move(g));
      return true;
    }
    if (name == "msid-semantic") {
      out_->has_msid_semantic = true;
      out_->msid_semantic = std::string(arg);
      return true;
    }
    if (name == "extmap-allow-mixed") {
      out_->extmap_allow_mixed = true;
      return true;
    }
    if (name == "extmap") {
      ExtMap e;
      // ParseExtMap() has already reported the error, so calling Fail() again here would overwrite
      // its message.
      if (!ParseExtMap(arg, &e)) return false;
      out_->extmaps.push_back(std::move(e));
      return true;
    }
    // A direction takes no value, so "sendrecv:x" is not a direction and ends up among the other
    // attributes. A repeated direction replaces the earlier one.
    if (auto d = DirectionFromName(name); d && !has_arg) {
      out_->direction = d;
      return true;
    }
    // Anything not matched above is offered to the transport attributes. A zero means the name is
    // unknown there too, and the attribute is kept in other with has_arg, which tells "x" from
    // "x:".
    int handled = TransportAttribute(name, arg, has_arg, &out_->transport);
    if (handled < 0) return false;
    if (handled == 0) out_->other.push_back({std::string(name), std::string(arg), has_arg});
    return true;
  }

  // The section is built in a local and appended only once the whole line is valid, so a malformed
  // "m=" line adds no section.
  bool Media(std::string_view value) {
    auto f = Fields(value);
    if (f.size() < 3) return Fail("Expected at least 3 fields in the media line");
    MediaSection m;
    m.media = std::string(f[0]);
    auto port = f[1];
    // The port may carry a count: "9/2" gives port_count 2 and leaves "9" to be read as the port.
    // Port 0 is allowed, as it marks a rejected section.
    auto slash = port.find('/');
    if (slash != std::string_view::npos) {
      auto count = ToNumber<int>(port.substr(slash + 1), 1, 65535);
      if (!count) return Fail("Invalid port count");
      m.port_count = count;
      port = port.substr(0, slash);
    }
    auto p = ToNumber<int>(port, 0, 65535);
    if (!p) return Fail("Invalid port");
    m.port = *p;
    m.protocol = std::string(f[2]);
    for (size_t i = 3; i < f.size(); ++i) {
      // is_rtp() looks at m.protocol, which must therefore be set before this loop. Other
      // protocols keep their formats unchecked, such as "webrtc-datachannel".
      if (m.is_rtp() && !ToNumber<int>(f[i], 0, 127)) return Fail("Invalid payload type");
      m.formats.emplace_back(f[i]);
    }
    out_->media.push_back(std::move(m));
    // push_back() may move the sections in memory, which makes the old pointer invalid. It is
    // taken afresh after each append, and no other code here changes the vector.
    section_ = &out_->media.back();
    return true;
  }

  bool MediaLine(char type, std::string_view value) {
    switch (type) {
      case 'c':
        section_->connection = std::string(value);
        return true;
      case 'b':
        section_->bandwidths.emplace_back(value);
        return true;
      case 'i':
        section_->information = std::string(value);
        return true;
      case 'a':
        return MediaAttribute(value);
      default:
        // "k=" and other lines that have no meaning in a media section here are kept as attributes
        // would be lost otherwise; they are rare enough to refuse.
        return Fail("Unexpected line in a media section");
    }
  }

  // Needs a non-null section_, which Line() ensures by coming here only after an "m=" line.
  bool MediaAttribute(std::string_view value) {
    MediaSection& m = *section_;
    auto [name, arg, has_arg] = SplitAttribute(value);
    if (name == "mid") {
      if (arg.empty()) return Fail("Empty mid");
      m.mid = std::string(arg);
      return true;
    }
    if (auto d = DirectionFromName(name); d && !has_arg) {
      m.direction = d;
      return true;
    }
    // The assignment yields true, so each of these lines sets the flag and reports success at
    // once. A flag written with a value falls through and is kept in other.
    if (name == "rtcp-mux" && !has_arg) return m.rtcp_mux = true;
    if (name == "rtcp-mux-only" && !has_arg) return m.rtcp_mux_only = true;
    if (name == "rtcp-rsize" && !has_arg) return m.rtcp_rsize = true;
    if (name == "extmap-allow-mixed" && !has_arg) return m.extmap_allow_mixed = true;
    if (name == "end-of-candidates" && !has_arg) return m.end_of_candidates = true;
    if (name == "rtcp") {
      m.rtcp = std::string(arg);
      return true;
    }
    if (name == "candidate") {
      // Only the field count is checked here. SplitAttribute() took off the "candidate:" prefix,
      // so it is put back to store the value in its full form.
      if (Fields(arg).size() < 8) return Fail("Expected at least 8 fields in the candidate");
      m.candidates.push_back("candidate:" + std::string(arg));
      return true;
    }
    if (name == "extmap") {
      ExtMap e;
      if (!ParseExtMap(arg, &e)) return false;
      m.extmaps.push_back(std::move(e));
      return true;
    }
    if (name == "rtpmap") return ParseRtpMap(arg);
    if (name == "fmtp") {
      // Without a blank, sp is npos and the whole argument is read as the payload type. "96" is
      // thus accepted with empty parameters, and "96 a=1;b=2" keeps everything after the first
      // blank as text.
      auto sp = arg.find(' ');
      auto pt = ToNumber<int>(arg.substr(0, sp), 0, 127);
      if (!pt) return Fail("Invalid payload type in fmtp");
      std::string params = sp == std::string_view::npos ? std::string() : std::string(arg.substr(sp + 1));
      m.fmtps.push_back({*pt, std::move(params)});
      return true;
    }
    if (name == "rtcp-fb") {
      auto sp = arg.find(' ');
      // Refuses both a missing blank and a blank with nothing after it. "96 nack pli" gives
      // payload type 96 and the value "nack pli".
      if (sp == std::string_view::npos || sp + 1 >= arg.size()) return Fail("Invalid rtcp-fb");
      auto pt_text = arg.substr(0, sp);
      // Stands for "*". It lies outside the range 0 to 127, so it can't be mistaken for a real
      // payload type, and RtcpFeedbacks() matches on it.
      int pt = -1;
      if (pt_text != "*") {
        auto n = ToNumber<int>(pt_text, 0, 127);
        if (!n) return Fail("Invalid payload type in rtcp-fb");
        pt = *n;
      }
      m.rtcp_fbs.push_back({pt, std::string(arg.substr(sp + 1))});
      return true;
    }
    if (name == "msid") {
      auto f = Fields(arg);
      // The second field is optional; the track id is left empty without it.
      if (f.empty() || f.size() > 2) return Fail("Expected 1 or 2 fields in msid");
      m.msids.push_back({std::string(f[0]), f.size() > 1 ? std::string(f[1]) : std::string()});
      return true;
    }
    if (name == "ssrc") {
      auto sp = arg.find(' ');
      auto ssrc = ToNumber<uint32_t>(arg.substr(0, sp), 0, std::numeric_limits<uint32_t>::max());
      if (!ssrc || sp == std::string_view::npos) return Fail("Invalid ssrc");
      auto rest = arg.substr(sp + 1);
      auto colon = rest.find(':');
      // For "1234 cname:abc" the attribute is "cname" and the value "abc". Only the first colon
      // splits, so later ones stay in the value, and has_value tells "label" from "label:".
      SsrcAttribute a{*ssrc, std::string(rest.substr(0, colon)), {}, colon != std::string_view::npos};
      if (a.has_value) a.value = std::string(rest.substr(colon + 1));
      if (a.attribute.empty()) return Fail("Invalid ssrc attribute");
      m.ssrcs.push_back(std::move(a));
      return true;
    }
    if (name == "ssrc-group") {
      auto f = Fields(arg);
      if (f.empty()) return Fail("Invalid ssrc-group");
      SsrcGroup g{std::string(f[0]), {}};
      // One bad number refuses the whole line, and the group is added only after the loop.
      for (size_t i = 1; i < f.size(); ++i) {
        auto s = ToNumber<uint32_t>(f[i], 0, std::numeric_limits<uint32_t>::max());
        if (!s) return Fail("Invalid ssrc in ssrc-group");
        g.ssrcs.push_back(*s);
      }
      m.ssrc_groups.push_back(std::move(g));
      return true;
    }
    if (name == "rid") {
      auto f = Fields(arg);
      if (f.size() < 2 || (f[1] != "send" && f[1] != "recv")) return Fail("Invalid rid");
      m.rids.push_back({std::string(f[0]), std::string(f[1]), f.size() > 2 ? std::string(f[2]) : ""});
      return true;
    }
    if (name == "simulcast") {
      if (arg.empty()) return Fail("Invalid simulcast");
      m.simulcast = std::string(arg);
      return true;
    }
    if (name == "sctp-port") {
      auto n = ToNumber<int>(arg, 0, 65535);
      if (!n) return Fail("Invalid sctp-port");
      m.sctp_port = n;
      return true;
    }
    if (name == "sctpmap") {
      auto f = Fields(arg);
      // The size is tested first because f[0] is read here and f[1] below. The stream count is
      // optional, but must be valid when present.
      auto port = f.size() >= 2 ? ToNumber<int>(f[0], 0, 65535) : std::nullopt;
      if (!port || f.size() > 3) return Fail("Invalid sctpmap");
      SctpMap map{*port, std::string(f[1]), std::nullopt};
      if (f.size() == 3) {
        map.streams = ToNumber<int>(f[2], 0, 65535);
        if (!map.streams) return Fail("Invalid sctpmap");
      }
      m.sctpmap = std::move(map);
      return true;
    }
    if (name == "max-message-size") {
      auto n = ToNumber<uint64_t>(arg, 0, std::numeric_limits<uint64_t>::max());
      if (!n) return Fail("Invalid max-message-size");
      m.max_message_size = n;
      return true;
    }
    // The same handler serves both levels; here it fills the section's own transport, which
    // TransportOf() later completes from the session.
    int handled = TransportAttribute(name, arg, has_arg, &m.transport);
    if (handled < 0) return false;
    if (handled == 0) m.other.push_back({std::string(name), std::string(arg), has_arg});
    return true;
  }

  // 1: handled, 0: not a transport attribute, -1: malformed.
  int TransportAttribute(std::string_view name, std::string_view arg, bool has_arg, TransportInfo* t) {
    if (name == "ice-ufrag") {
      // Fail() returns false, so this expression records the error and gives -1.
      if (arg.empty()) return Fail("Empty ice-ufrag") ? 1 : -1;
      t->ice_ufrag = std::string(arg);
      return 1;
    }
    if (name == "ice-pwd") {
      if (arg.empty()) return Fail("Empty ice-pwd") ? 1 : -1;
      t->ice_pwd = std::string(arg);
      return 1;
    }
    if (name == "ice-options") {
      // Options from repeated lines add up, whereas the other transport attributes are overwritten
      // by the last line.
      for (auto o : Fields(arg)) t->ice_options.emplace_back(o);
      return 1;
    }
    if (name == "ice-lite" && !has_arg) {
      t->ice_lite = true;
      return 1;
    }
    if (name == "fingerprint") {
      auto f = Fields(arg);
      if (f.size() != 2) return Fail("Expected an algorithm and a value in the fingerprint") ? 1 : -1;
      t->fingerprint = Fingerprint{std::string(f[0]), std::string(f[1])};
      return 1;
    }
    if (name == "setup") {
      if (arg != "actpass" && arg != "active" && arg != "passive" && arg != "holdconn") {
        return Fail("Invalid setup role") ? 1 : -1;
      }
      t->setup = std::string(arg);
      return 1;
    }
    return 0;
  }

  // Reads "3/sendonly uri a b" as id 3, direction "sendonly", the uri, and attributes "a b". On
  // failure the output may be partly filled; both callers then discard it.
  bool ParseExtMap(std::string_view arg, ExtMap* e) {
    auto f = Fields(arg);
    if (f.size() < 2) return Fail("Expected an id and a uri in extmap");
    auto id_text = f[0];
    auto slash = id_text.find('/');
    if (slash != std::string_view::npos) {
      e->direction = std::string(id_text.substr(slash + 1));
      if (!DirectionFromName(e->direction)) return Fail("Invalid extmap direction");
      id_text = id_text.substr(0, slash);
    }
    auto id = ToNumber<int>(id_text, 1, 255);
    if (!id) return Fail("Invalid extmap id");
    e->id = *id;
    e->uri = std::string(f[1]);
    for (size_t i = 2; i < f.size(); ++i) {
      // Joins the remaining fields with one space each, so runs of blanks are not preserved.
      if (!e->attributes.empty()) e->attributes += ' ';
      e->attributes += f[i];
    }
    return true;
  }

  bool ParseRtpMap(std::string_view arg) {
    auto sp = arg.find(' ');
    if (sp == std::string_view::npos) return Fail("Invalid rtpmap");
    auto pt = ToNumber<int>(arg.substr(0, sp), 0, 127);
    if (!pt) return Fail("Invalid payload type in rtpmap");
    // Trimming keeps a trailing blank from spoiling the last number. "111 opus/48000/2" splits
    // into "opus", "48000" and "2".
    auto parts = Split(Trim(arg.substr(sp + 1)), '/');
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) return Fail("Invalid rtpmap");
    auto clock = ToNumber<int>(parts[1], 1, std::numeric_limits<int>::max());
    if (!clock) return Fail("Invalid clock rate in rtpmap");
    // The channel count stays unset when the text has none, which keeps "opus/48000" distinct from
    // "opus/48000/1".
    RtpMap r{*pt, std::string(parts[0]), *clock, std::nullopt};
    if (parts.size() == 3) {
      auto ch = ToNumber<int>(parts[2], 1, 255);
      if (!ch) return Fail("Invalid channel count in rtpmap");
      r.channels = ch;
    }
    section_->rtpmaps.push_back(std::move(r));
    return true;
  }

  struct SplitAttr {
    std::string_view name;
    std::string_view arg;
    bool has_arg;
  };
  // Splits at the first colon only, so a value may contain more of them. The parts are views into
  // the line and must be copied to be kept.
  static SplitAttr SplitAttribute(std::string_view value) {
    auto colon = value.find(':');
    if (colon == std::string_view::npos) return {value, {}, false};
    return {value.substr(0, colon), value.substr(colon + 1), true};
  }

  SessionDescription* out_;
  ParseError* error_;
  // Points into out_->media, and is null until the first "m=" line.
  MediaSection* section_ = nullptr;
  std::string_view line_;
  bool seen_version_ = false;
  bool timing_seen_ = false;
};

}  // namespace

// Discards the output's former content before reading. On failure the output holds the lines read
// so far, so callers should use it only when the result is true.
bool Parse(std::string_view text, SessionDescription* out, ParseError* error) {
  *out = SessionDescription();
  Reader reader(out, error);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Moved past the line end before the line is examined, because the blank-line test below looks
    // at what follows. A last line without a line end is read as well.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // Blank lines are tolerated only at the end of the text.
      if (text.find_first_not_of("\r\n", pos) == std::string_view::npos) break;
      if (error) *error = ParseError{"", "Unexpected empty line"};
      return false;
    }
    if (!reader.Line(line)) return false;
  }
  // Catches a text that had no lines, or only blank ones, which the loop leaves without an error.
  return reader.Finish();
}

}  // namespace lumeric::sdp
