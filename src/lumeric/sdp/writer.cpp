// The SDP writer, in the order browsers write their descriptions, so that what peers and the
// service's rewrites look for is where they expect it.
#include <set>

#include "lumeric/sdp/session_description.h"

namespace lumeric::sdp {
namespace {

// Collects the description in out_. Each call appends one or more complete lines, so the order of
// the calls is the order of the text. Take moves the text out, which makes it the last call on a
// writer.
class Writer {
 public:
  void Line(char type, std::string_view value) {
    out_ += type;
    out_ += '=';
    out_ += value;
    out_ += "\r\n";
  }
  void Attr(std::string_view name) { Line('a', name); }
  // Attr("mid", "0") gives "a=mid:0"; the one-argument form gives a bare flag such as
  // "a=rtcp-mux".
  void Attr(std::string_view name, std::string_view value) {
    std::string v(name);
    v += ':';
    v += value;
    Line('a', v);
  }
  std::string Take() { return std::move(out_); }

  // Serves both levels: Write calls it for the session's own transport fields and Media for each
  // section's. A field that is not set leaves no line.
  void Transport(const TransportInfo& t) {
    if (t.ice_lite) Attr("ice-lite");
    if (!t.ice_ufrag.empty()) Attr("ice-ufrag", t.ice_ufrag);
    if (!t.ice_pwd.empty()) Attr("ice-pwd", t.ice_pwd);
    if (!t.ice_options.empty()) {
      std::string v;
      // The separator is chosen before v grows, so the first option gets none: "a" and "b" become
      // "a b".
      for (const auto& o : t.ice_options) v += (v.empty() ? "" : " ") + o;
      Attr("ice-options", v);
    }
    if (t.fingerprint) Attr("fingerprint", t.fingerprint->algorithm + " " + t.fingerprint->value);
    if (!t.setup.empty()) Attr("setup", t.setup);
  }

  void ExtMaps(const std::vector<ExtMap>& extmaps) {
    for (const auto& e : extmaps) {
      // Id 3 with direction "sendonly" starts the value as "3/sendonly"; without a direction it is
      // "3". The URI follows after a space, then the attributes if there are some.
      std::string v = std::to_string(e.id);
      if (!e.direction.empty()) v += "/" + e.direction;
      v += " " + e.uri;
      if (!e.attributes.empty()) v += " " + e.attributes;
      Attr("extmap", v);
    }
  }

  void Others(const std::vector<Attribute>& others) {
    for (const auto& a : others) {
      // has_value, not an empty value, decides the form, so "a=x:" and "a=x" stay different lines.
      if (a.has_value) {
        Attr(a.name, a.value);
      } else {
        Attr(a.name);
      }
    }
  }

  // Writes the wildcard feedback first, then each rtpmap followed by its own feedback and
  // parameters, then what belongs to payload types without an rtpmap. The set holds the payload
  // types whose lines are out already, so that the last two loops do not write them again.
  void Formats(const MediaSection& m) {
    std::set<int> written;
    auto fb = [&](int pt) {
      for (const auto& f : m.rtcp_fbs) {
        if (f.payload_type == pt) Attr("rtcp-fb", std::to_string(pt) + " " + f.value);
      }
    };
    auto fmtp = [&](int pt) {
      for (const auto& f : m.fmtps) {
        if (f.payload_type != pt) continue;
        // Without parameters the line is just the payload type, with no trailing space.
        Attr("fmtp", f.parameters.empty() ? std::to_string(pt) : std::to_string(pt) + " " + f.parameters);
      }
    };
    for (const auto& f : m.rtcp_fbs) {
      // Payload type -1 stands for all formats and is written as "*", as in "a=rtcp-fb:* nack".
      if (f.payload_type == -1) Attr("rtcp-fb", "* " + f.value);
    }
    for (const auto& r : m.rtpmaps) {
      std::string v = std::to_string(r.payload_type) + " " + r.encoding + "/" + std::to_string(r.clock_rate);
      if (r.channels) v += "/" + std::to_string(*r.channels);
      Attr("rtpmap", v);
      // A second rtpmap for the same payload type is written, but insert then reports false and
      // its feedback and parameters are not repeated.
      if (written.insert(r.payload_type).second) {
        fb(r.payload_type);
        fmtp(r.payload_type);
      }
    }
    // Feedback and parameters of payload types without an rtpmap (static types such as 0 and 8).
    for (const auto& f : m.rtcp_fbs) {
      // The test for >= 0 keeps out the wildcard entries, which the first loop has written.
      if (f.payload_type >= 0 && !written.count(f.payload_type)) Attr("rtcp-fb", std::to_string(f.payload_type) + " " + f.value);
    }
    for (const auto& f : m.fmtps) {
      if (!written.count(f.payload_type)) {
        Attr("fmtp", f.parameters.empty() ? std::to_string(f.payload_type)
                                          : std::to_string(f.payload_type) + " " + f.parameters);
      }
    }
  }

  // SDP fixes the order of line types within a section: m, i, c, b, then the attributes. Moving an
  // attribute above the i, c or b lines would make the section malformed.
  void Media(const MediaSection& m) {
    std::string mline = m.media + " " + std::to_string(m.port);
    if (m.port_count) mline += "/" + std::to_string(*m.port_count);
    mline += " " + m.protocol;
    // Formats are kept as text, so payload numbers and names such as "webrtc-datachannel" go out
    // the same way.
    for (const auto& f : m.formats) mline += " " + f;
    Line('m', mline);
    if (!m.information.empty()) Line('i', m.information);
    if (!m.connection.empty()) Line('c', m.connection);
    for (const auto& b : m.bandwidths) Line('b', b);
    if (!m.rtcp.empty()) Attr("rtcp", m.rtcp);
    // The stored text is the whole attribute, name included, so it goes through Line; Attr would
    // add a second name.
    for (const auto& c : m.candidates) Line('a', c);
    Transport(m.transport);
    if (m.mid) Attr("mid", *m.mid);
    ExtMaps(m.extmaps);
    if (m.extmap_allow_mixed) Attr("extmap-allow-mixed");
    if (m.direction) Attr(DirectionName(*m.direction));
    for (const auto& s : m.msids) {
      // A stream without a track id is written as the stream id alone.
      Attr("msid", s.track_id.empty() ? s.stream_id : s.stream_id + " " + s.track_id);
    }
    if (m.rtcp_mux) Attr("rtcp-mux");
    if (m.rtcp_mux_only) Attr("rtcp-mux-only");
    if (m.rtcp_rsize) Attr("rtcp-rsize");
    Formats(m);
    for (const auto& g : m.ssrc_groups) {
      std::string v = g.semantics;
      for (auto s : g.ssrcs) v += " " + std::to_string(s);
      Attr("ssrc-group", v);
    }
    for (const auto& s : m.ssrcs) {
      std::string v = std::to_string(s.ssrc) + " " + s.attribute;
      // SSRC 1234 with attribute "cname" and value "x" gives "a=ssrc:1234 cname:x".
      if (s.has_value) v += ":" + s.value;
      Attr("ssrc", v);
    }
    for (const auto& r : m.rids) {
      Attr("rid", r.params.empty() ? r.id + " " + r.direction : r.id + " " + r.direction + " " + r.params);
    }
    if (!m.simulcast.empty()) Attr("simulcast", m.simulcast);
    if (m.sctp_port) Attr("sctp-port", std::to_string(*m.sctp_port));
    if (m.sctpmap) {
      std::string v = std::to_string(m.sctpmap->port) + " " + m.sctpmap->protocol;
      if (m.sctpmap->streams) v += " " + std::to_string(*m.sctpmap->streams);
      Attr("sctpmap", v);
    }
    if (m.max_message_size) Attr("max-message-size", std::to_string(*m.max_message_size));
    Others(m.other);
    if (m.end_of_candidates) Attr("end-of-candidates");
  }

 private:
  std::string out_;
};

}  // namespace

// Writes the session part in the order SDP asks for (v, o, s, i, the other lines, c, b, t,
// attributes) and then the media sections in their stored order, which is what ties them to the
// m-line indexes.
std::string Write(const SessionDescription& d) {
  Writer w;
  w.Line('v', "0");
  w.Line('o', d.origin);
  w.Line('s', d.session_name);
  if (!d.information.empty()) w.Line('i', d.information);
  for (const auto& l : d.other_lines) {
    // These are stored whole: "e=abc" is split into type 'e' and value "abc". An entry without '='
    // as its second character is skipped.
    if (l.size() >= 2 && l[1] == '=') w.Line(l[0], std::string_view(l).substr(2));
  }
  if (!d.connection.empty()) w.Line('c', d.connection);
  for (const auto& b : d.bandwidths) w.Line('b', b);
  for (const auto& t : d.timing) w.Line('t', t);
  w.Transport(d.transport);
  for (const auto& g : d.groups) {
    std::string v = g.semantics;
    for (const auto& mid : g.mids) v += " " + mid;
    w.Attr("group", v);
  }
  if (d.extmap_allow_mixed) w.Attr("extmap-allow-mixed");
  // The flag decides, so the line is written even when its value is empty.
  if (d.has_msid_semantic) w.Attr("msid-semantic", d.msid_semantic);
  w.ExtMaps(d.extmaps);
  if (d.direction) w.Attr(DirectionName(*d.direction));
  w.Others(d.other);
  for (const auto& m : d.media) w.Media(m);
  return w.Take();
}

}  // namespace lumeric::sdp
