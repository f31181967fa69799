/*
 * Turns scalars, texts and composite shapes into pieces of text pushed through TextSink::write. A
 * refused piece becomes FmtResult::error(), which each writer hands back at once, so output stops
 * at the refusal. Integers consult the sink's hex option; texts are decoded as UTF-8 and escaped,
 * and SDP texts are masked before that. The record, tuple and list writers keep the first failure
 * in result_, and their finish() closes whatever was opened, so it has to be called last, once.
 */
#include "protocol/text/text_sink.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "protocol/text/unicode_tables.h"

namespace velmora_protocol {

bool LimitedStringSink::write(std::string_view piece) {
  // Once cut, even a piece short enough to fit is refused, so the kept text is a true prefix with
  // no gap.
  if (cut_) return false;
  // text_ grows only by pieces that fit, so it stays within limit_ and the subtraction cannot
  // wrap.
  if (piece.size() <= limit_ - text_.size()) {
    text_.append(piece);
    return true;
  }
  // Steps back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx). With 2 bytes
  // left and a piece of "a" plus a three-byte character, fits goes from 2 to 1 and only "a" is
  // kept.
  std::size_t fits = limit_ - text_.size();
  while (fits > 0 && (static_cast<unsigned char>(piece[fits]) & 0xC0) == 0x80) --fits;
  text_.append(piece.substr(0, fits));
  cut_ = true;
  return false;
}

// The line-start state outlives the call, because one line usually arrives in several pieces. When
// inner_ is itself an IndentWriter the indents add up: two levels give eight spaces.
bool IndentWriter::write(std::string_view piece) {
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    // The newline stays with its line, so the indent is held back until a further character
    // arrives.
    const size_t len = nl == std::string_view::npos ? piece.size() : nl + 1;
    if (on_line_start_ && !inner_.write("    ")) return false;
    on_line_start_ = piece[len - 1] == '\n';
    if (!inner_.write(piece.substr(0, len))) return false;
    piece.remove_prefix(len);
  }
  return true;
}

namespace text {

FmtResult write(TextSink& sink, std::string_view piece) {
  return sink.write(piece) ? FmtResult::ok() : FmtResult::error();
}

FmtResult write_bool(TextSink& sink, bool value) {
  return write(sink, value ? "true" : "false");
}

namespace {

FmtResult write_hex(TextSink& sink, uint64_t bits) {
  char buf[2 + 16];
  char* p = buf;
  if (sink.alternate()) {
    *p++ = '0';
    *p++ = 'x';
  }
  const char* digits = sink.options().hex == HexMode::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char rev[16];
  int n = 0;
  // Runs at least once so that zero prints "0"; digits come out lowest first and are reversed into
  // buf.
  do {
    rev[n++] = digits[bits & 0xF];
    bits >>= 4;
  } while (bits != 0);
  while (n > 0) *p++ = rev[--n];
  return write(sink, std::string_view(buf, static_cast<size_t>(p - buf)));
}

}  // namespace

FmtResult write_int(TextSink& sink, int64_t value, int width_bits) {
  if (sink.options().hex != HexMode::Off) {
    uint64_t bits = static_cast<uint64_t>(value);
    // Drops the sign extension: -1 of width 32 prints ffffffff, not sixteen digits. Width 64 skips
    // the mask, since shifting a 64-bit value by 64 is undefined.
    if (width_bits < 64) bits &= (uint64_t{1} << width_bits) - 1;
    return write_hex(sink, bits);
  }
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return write(sink, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

FmtResult write_uint(TextSink& sink, uint64_t value) {
  if (sink.options().hex != HexMode::Off) return write_hex(sink, value);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return write(sink, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back to the same value, from the library's scientific form
  // ("-1.5e-05"): sign, digits without the point, decimal exponent of the first digit.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // From here 1.5e-05 is held as digits "15" and exponent -5.
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const float magnitude = std::fabs(value);
  // Very large and very small magnitudes keep an exponent, without padding: 1.5e-05 becomes
  // "1.5e-5". Zero is excluded and prints as "0.0".
  if (magnitude >= 1e16f || (magnitude != 0.0f && magnitude < 1e-4f)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += 'e';
    out += std::to_string(exponent);
    return out;
  }
  if (exponent >= 0) {
    const size_t int_digits = static_cast<size_t>(exponent) + 1;
    // Pads up to the decimal point: 1500 has digits "15" and exponent 3, so int_digits is 4 and
    // the result is "1500.0".
    if (digits.size() < int_digits) digits.append(int_digits - digits.size(), '0');
    out.append(digits, 0, int_digits);
    out += '.';
    out += digits.size() > int_digits ? digits.substr(int_digits) : "0";
  } else {
    out += "0.";
    // 0.05 has digits "5" and exponent -2, so one zero goes between the point and the digits.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

FmtResult write_float(TextSink& sink, float value) {
  return write(sink, float_text(value));
}

namespace {

bool is_escaped(uint32_t cp) {
  const CodePointRange* end = kEscapedRanges + kEscapedRangeCount;
  // Finds the first range starting after cp; only the one before it can contain cp. This needs the
  // table sorted by first, without overlaps, and last is inclusive.
  const CodePointRange* it =
      std::upper_bound(kEscapedRanges, end, cp, [](uint32_t c, const CodePointRange& r) { return c < r.first; });
  return it != kEscapedRanges && cp <= (it - 1)->last;
}

// Decodes one UTF-8 character at s[i]; an ill-formed sequence reads as U+FFFD of one byte.
uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  }
  // len is still 0 for a stray continuation byte or an invalid lead byte; the other test catches a
  // sequence running past the end.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, below its
  // minimum of 0x80, so it is ill-formed rather than a NUL.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

}  // namespace

// Characters needing no escape are left in the pending run and written as one piece. For a"b the
// run "a" goes out first, then the escaped quote, and "b" follows after the loop.
FmtResult write_quoted(TextSink& sink, std::string_view value) {
  if (!write(sink, "\"")) return FmtResult::error();
  size_t run = 0;  // start of the characters not yet written that need no escape
  size_t i = 0;
  char esc[16];
  while (i < value.size()) {
    const size_t at = i;
    const uint32_t cp = next_code_point(value, i);
    std::string_view replacement;
    switch (cp) {
      case '"': replacement = "\\\""; break;
      case '\\': replacement = "\\\\"; break;
      case '\n': replacement = "\\n"; break;
      case '\r': replacement = "\\r"; break;
      case '\t': replacement = "\\t"; break;
      case 0: replacement = "\\0"; break;
      default:
        // The length tells an ill-formed byte from a genuine U+FFFD, which takes three bytes.
        if (cp == 0xFFFD && (i - at) == 1) {
          replacement = "\xEF\xBF\xBD";  // an ill-formed byte prints as the replacement character
        } else if (cp >= 0x20 && cp < 0x7F) {
          continue;
        } else if (is_escaped(cp)) {
          int n = std::snprintf(esc, sizeof esc, "\\u{%x}", static_cast<unsigned>(cp));
          replacement = std::string_view(esc, static_cast<size_t>(n));
        } else {
          continue;
        }
    }
    if (at > run && !write(sink, value.substr(run, at - run))) return FmtResult::error();
    if (!write(sink, replacement)) return FmtResult::error();
    run = i;
  }
  if (value.size() > run && !write(sink, value.substr(run))) return FmtResult::error();
  return write(sink, "\"");
}

std::string masked_sdp(std::string_view sdp) {
  static constexpr std::string_view kPrefix = "a=ice-pwd:";
  std::string masked;
  masked.reserve(sdp.size());
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    std::string_view line = sdp.substr(pos, end - pos);
    // Matches only at the start of a line. The line ending is kept: "a=ice-pwd:abc\r\n" becomes
    // "a=ice-pwd:<redacted>\r\n".
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      size_t value_end = line.find_first_of("\r\n");
      if (value_end == std::string_view::npos) value_end = line.size();
      masked.append(kPrefix);
      masked.append(kCredentialMarker);
      masked.append(line.substr(value_end));
    } else {
      masked.append(line);
    }
    pos = end;
  }
  return masked;
}

FmtResult write_quoted_sdp(TextSink& sink, std::string_view sdp) {
  // Masking has to come first, as quoting turns the line breaks it relies on into escapes.
  return write_quoted(sink, masked_sdp(sdp));
}

std::string quoted_text(std::string_view value) {
  StringSink sink;
  (void)write_quoted(sink, value);
  return sink.take();
}

FmtResult write_enum_number(TextSink& sink, const char* name, int32_t number) {
  if (name != nullptr) return write(sink, name);
  // Width 32 matches the stored number, so a negative one prints eight digits in hex.
  return write_int(sink, number, 32);
}

RecordWriter::RecordWriter(TextSink& sink, std::string_view name)
    : sink_(sink), result_(text::write(sink, name)) {}

FmtResult RecordWriter::finish() {
  // A record without fields is its bare name, since field() is what opens the brace.
  if (!result_ || !has_fields_) return result_;
  // In the alternate layout the last field already ended its line.
  return text::write(sink_, sink_.alternate() ? "}" : " }");
}

TupleWriter::TupleWriter(TextSink& sink, std::string_view name)
    : sink_(sink), result_(name.empty() ? FmtResult::ok() : text::write(sink, name)) {}

FmtResult TupleWriter::finish() {
  if (!result_) return result_;
  return text::write(sink_, has_values_ ? ")" : "()");
}

FmtResult ListWriter::finish() {
  if (!result_) return result_;
  // The opening bracket is written by the first element, so an empty list gets both here.
  if (first_) return text::write(sink_, map_ ? "{}" : "[]");
  return text::write(sink_, map_ ? "}" : "]");
}

}  // namespace text
}  // namespace velmora_protocol
