/*
 * Replaces ill-formed UTF-8 and prints the record of where a text stops being valid. The
 * replacement walks forward through the bytes: the lead byte fixes how many continuation bytes
 * must follow and which range the first may take.
 */
#include "webrtc/native/utf8.h"

namespace velmora::webrtc {

velmora_protocol::FmtResult Utf8Error::fmt_debug(velmora_protocol::TextSink& sink) const {
  namespace text = velmora_protocol::text;
  using velmora_protocol::TextSink;
  return text::RecordWriter(sink, "Utf8Error")
      .field("valid_up_to", [&](TextSink& s) { return text::write_uint(s, valid_up_to); })
      .field("error_len",
             [&](TextSink& s) {
               if (!error_len) return text::write(s, "None");
               return text::write_kind(s, "Some", [&](TextSink& v) { return text::write_uint(v, *error_len); });
             })
      .finish();
}

std::string lossy_utf8(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  // Only a first guess: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // The narrowed bounds refuse overlong forms (after E0 and F0), surrogates (after ED) and
      // values above U+10FFFF (after F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= n && i + j < text.size(); ++j) {
      const auto b = static_cast<unsigned char>(text[i + j]);
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    // j counts the bytes accepted, lead included. For E2 82 41 it stops at 2, so one U+FFFD
    // replaces E2 82 and 41 is read afresh as "A".
    if (j == n + 1) {
      out.append(text.substr(i, n + 1));
      i += n + 1;
    } else {
      // The maximal ill-formed prefix becomes one replacement character.
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

}  // namespace velmora::webrtc
