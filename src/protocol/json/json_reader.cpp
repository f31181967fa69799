/*
 * Reads JSON through one forward cursor, pos_, which the reading and parsing methods share. A
 * public reader skips whitespace, looks at the first character and hands over to a parse method
 * that consumes the value; a value of the wrong kind goes to invalid_type, which describes it in
 * the message. Records and arrays call back for their values, and a callback must consume exactly
 * one value with the same reader, because a separator or closing bracket is expected next. An
 * error is returned at once through the callers, and the cursor is not moved back.
 */
#include "protocol/json/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "protocol/text/text_sink.h"
#include "protocol/wire/decode.h"

namespace velmora_protocol {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the code point into groups of six bits and marks the length in the first byte: U+00E9
// gives C3 A9. The caller passes at most U+10FFFF, the largest value a surrogate pair can form, so
// four bytes are enough.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A float in plain decimal notation with at least one fractional digit: 1.0, 100000.0, 0.0001,
// -0.0 (its shortest round-trip digits, never an exponent).
std::string float_text(double value) {
  // The shortest scientific form of a double takes at most 24 characters, so it fits the buffer.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the plus sign in an exponent such as e+02, which from_chars would reject.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The digits are now a plain run, and point says where to cut it. 1.5e+02 gives digits 15 and
  // point 3, so one zero is added: 150.0. 1.25e+01 gives point 2 and is cut to 12.5. 2.5e-03 gives
  // point -2, so two zeros go in front: 0.0025.
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Sign and magnitude stay apart because no 64-bit type holds both 18446744073709551615 and
// -9223372036854775808.
std::string integer_text(bool negative, std::uint64_t magnitude) {
  return (negative ? "-" : "") + std::to_string(magnitude);
}

}  // namespace

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A true result also promises that a character is left, which peek needs because it does not check
// the end itself.
bool JsonReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
    ++pos_;
  }
  return false;
}

// Finds the position by scanning from the start of the text, so the cost falls on errors alone.
// The offset counts the characters up to and including the one to name, and must not exceed the
// text's length. Lines start at 1; the column is the number of characters since the last newline,
// so it is 0 when the newline itself is named.
JsonError JsonReader::error_at(std::string message, std::size_t offset) const {
  JsonError e{std::move(message), 1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = offset - line_start;
  return e;
}

JsonError JsonReader::error(std::string message) const { return error_at(std::move(message), pos_); }

JsonError JsonReader::peek_error(std::string message) const {
  // At the end there is no next character to name, and a larger offset would make error_at index
  // past the text.
  return error_at(std::move(message), pos_ < text_.size() ? pos_ + 1 : pos_);
}

JsonStatus JsonReader::parse_hex4(std::uint16_t& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return error("EOF while parsing a string");
    const int v = hex_value(text_[pos_++]);
    // The cursor is already behind the bad digit, so the error points at it.
    if (v < 0) return error("invalid escape");
    unit = static_cast<std::uint16_t>(unit << 4 | v);
  }
  return {};
}

// Starts just behind the opening quotation mark and stops just behind the closing one. The output
// is cleared first, so one string can serve many calls; after an error it may hold the part
// decoded so far.
JsonStatus JsonReader::parse_string(std::string& out) {
  out.clear();
  for (;;) {
    if (at_end()) return error("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') break;
    // Without the cast, UTF-8 bytes would count as control characters where char is signed.
    if (static_cast<unsigned char>(c) < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (at_end()) return error("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint16_t unit = 0;
        if (auto s = parse_hex4(unit)) return s;
        std::uint32_t cp = unit;
        // This range is the second half of a surrogate pair and stands for no character when it
        // comes first.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (at_end()) return error("EOF while parsing a string");
          if (text_[pos_++] != '\\') return error("unexpected end of hex escape");
          if (at_end()) return error("EOF while parsing a string");
          if (text_[pos_++] != 'u') return error("unexpected end of hex escape");
          std::uint16_t low = 0;
          if (auto s = parse_hex4(low)) return s;
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return error("invalid escape");
    }
  }
  // Raw bytes were copied unchecked, so the whole string is validated once here; the error
  // position is therefore the closing quotation mark, not the bad byte.
  if (!is_valid_utf8(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()))
    return error("invalid unicode code point");
  return {};
}

// The caller has already matched and consumed the first letter. A character that follows directly,
// as in nullx, is left for the next separator or end check.
JsonStatus JsonReader::parse_literal(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return error("EOF while parsing a value");
    if (text_[pos_++] != expected) return error("expected ident");
  }
  return {};
}

// The caller makes sure that a character is left. The grammar is checked by hand because
// from_chars also takes forms that JSON forbids, such as 01 or 1. with no digit after the point.
// Integers are summed up exactly along the way, and a double is used only when that is not enough.
JsonStatus JsonReader::parse_number(Number& number) {
  const std::size_t start = pos_;
  number = Number{};
  if (peek() == '-') {
    number.negative = true;
    ++pos_;
    if (at_end()) return error("EOF while parsing a value");
  }
  const char first = text_[pos_++];
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone, so 01 fails at the 1.
    if (!at_end() && is_digit(peek())) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    number.magnitude = static_cast<std::uint64_t>(first - '0');
    while (!at_end() && is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tested before multiplying, since unsigned arithmetic wraps silently. After
      // 1844674407370955161 a further 5 still fits, but for 6 the bound is (UINT64_MAX - 6) / 10 =
      // 1844674407370955160, which is smaller. Once set, the flag stays set while the remaining
      // digits are consumed.
      if (number.magnitude > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) number.magnitude = number.magnitude * 10 + digit;
      ++pos_;
    }
  } else {
    return error("invalid number");
  }
  bool fraction = false;
  bool negative_exponent = false;
  if (!at_end() && peek() == '.') {
    fraction = true;
    ++pos_;
    if (at_end() || !is_digit(peek())) return peek_error("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    fraction = true;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) negative_exponent = text_[pos_++] == '-';
    if (at_end() || !is_digit(peek())) return peek_error("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  number.text = text_.substr(start, pos_ - start);
  number.written_integer = !fraction;
  // A negative integer below the 64-bit range is read as a float, like any fraction.
  if (!fraction && !overflow && (!number.negative || number.magnitude <= (1ull << 63))) {
    number.is_integer = true;
    return {};
  }
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  auto [ptr, ec] = std::from_chars(begin, end, number.real);
  if (ec == std::errc::result_out_of_range) {
    if (!fraction) {
      // An integer too long even for a double: still read, so its reader can name it as written.
      number.real = number.negative ? -HUGE_VAL : HUGE_VAL;
      return {};
    }
    // from_chars gives the same error code for too large and too small, so the exponent's sign
    // decides: 1e999 fails, 1e-999 reads as 0.0.
    if (!negative_exponent) return error("number out of range");
    number.real = number.negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != end) {
    return error("invalid number");
  }
  return {};
}

// Scalars are consumed while they are described, so a malformed one returns its own error instead
// of a type error. For an array or object the cursor stays in front of the bracket, which
// invalid_type relies on.
JsonStatus JsonReader::describe_unexpected(std::string& description) {
  const char c = peek();
  switch (c) {
    case 'n':
      ++pos_;
      if (auto s = parse_literal("ull")) return s;
      description = "null";
      return {};
    case 't':
      ++pos_;
      if (auto s = parse_literal("rue")) return s;
      description = "boolean `true`";
      return {};
    case 'f':
      ++pos_;
      if (auto s = parse_literal("alse")) return s;
      description = "boolean `false`";
      return {};
    case '"': {
      ++pos_;
      std::string text;
      if (auto s = parse_string(text)) return s;
      description = "string " + text::quoted_text(text);
      return {};
    }
    case '[': description = "sequence"; return {};
    case '{': description = "map"; return {};
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    Number number;
    if (auto s = parse_number(number)) return s;
    if (number.is_integer) {
      description = "integer `" + integer_text(number.negative, number.magnitude) + "`";
    } else if (number.written_integer && std::isinf(number.real)) {
      description = "integer `" + std::string(number.text) + "`";
    } else {
      description = "floating point `" + float_text(number.real) + "`";
    }
    return {};
  }
  return peek_error("expected value");
}

JsonStatus JsonReader::invalid_type(const char* expected) {
  const std::size_t before = pos_;
  std::string description;
  if (auto s = describe_unexpected(description)) return s;
  std::string message = "invalid type: " + description + ", expected " + expected;
  // A moved cursor means that the value was read, so the error names its last character; otherwise
  // it names the opening bracket still ahead.
  return pos_ == before ? peek_error(std::move(message)) : error(std::move(message));
}

// When more is true, the cursor is left at the start of the next element. On the first call no
// comma is expected, so in [,1] the comma is left for the element's reader to refuse.
JsonStatus JsonReader::next_in_array(bool first, bool& more) {
  if (!skip_whitespace()) return error("EOF while parsing a list");
  const char c = peek();
  more = true;
  if (c == ']') {
    ++pos_;
    more = false;
    return {};
  }
  if (first) return {};
  if (c != ',') return peek_error("expected `,` or `]`");
  ++pos_;
  if (!skip_whitespace()) return error("EOF while parsing a value");
  if (peek() == ']') return peek_error("trailing comma");
  return {};
}

// Works like next_in_array, but also checks that a key begins here. The quotation mark is left in
// place, and read_key steps over it unchecked, so call read_key only after this has set more to
// true.
JsonStatus JsonReader::next_in_object(bool first, bool& more) {
  if (!skip_whitespace()) return error("EOF while parsing an object");
  char c = peek();
  more = true;
  if (c == '}') {
    ++pos_;
    more = false;
    return {};
  }
  if (!first) {
    if (c != ',') return peek_error("expected `,` or `}`");
    ++pos_;
    if (!skip_whitespace()) return error("EOF while parsing a value");
    c = peek();
    if (c == '}') return peek_error("trailing comma");
  }
  if (c != '"') return peek_error("key must be a string");
  return {};
}

JsonStatus JsonReader::read_key(std::string& key) {
  ++pos_;  // the opening quotation mark, seen by next_in_object
  if (auto s = parse_string(key)) return s;
  if (!skip_whitespace()) return error("EOF while parsing an object");
  if (peek() != ':') return peek_error("expected `:`");
  ++pos_;
  return {};
}

JsonStatus JsonReader::read_record(const JsonRecordShape& shape,
                                   const std::function<JsonStatus(std::size_t)>& read_member) {
  if (!skip_whitespace()) return error("EOF while parsing a value");
  const std::size_t count = shape.members.size();
  if (peek() == '{') {
    ++pos_;
    std::vector<bool> seen(count, false);
    std::string key;
    for (bool first = true;; first = false) {
      bool more = false;
      if (auto s = next_in_object(first, more)) return s;
      if (!more) break;
      if (auto s = read_key(key)) return s;
      // The value count stands for a name that is not in the shape.
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (key == shape.members[i]) index = i;
      }
      if (index == count) {
        if (auto s = skip_value()) return s;
        continue;
      }
      // Checked before the value is read, so the first value is not overwritten.
      if (seen[index]) return error(std::string("duplicate field `") + shape.members[index] + "`");
      seen[index] = true;
      if (auto s = read_member(index)) return s;
    }
    // The first absent member in declaration order is reported, once the closing brace has been
    // read.
    for (std::size_t i = 0; i < count; ++i) {
      if (!seen[i]) return error(std::string("missing field `") + shape.members[i] + "`");
    }
    return {};
  }
  if (peek() == '[') {
    ++pos_;
    for (std::size_t i = 0; i < count; ++i) {
      bool more = false;
      if (auto s = next_in_array(i == 0, more)) return s;
      // The index equals the number of elements found: two values for a record of three members
      // give invalid length 2.
      if (!more) return error("invalid length " + std::to_string(i) + ", expected " + shape.expected_elements);
      if (auto s = read_member(i)) return s;
    }
    // The loop stops behind the last value, so the closing bracket is still to be read.
    if (!skip_whitespace()) return error("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    if (peek() == ',') {
      ++pos_;
      // Tells a comma with nothing behind it from a surplus element, which gets the general
      // message below.
      if (skip_whitespace() && peek() == ']') return peek_error("trailing comma");
    }
    return peek_error("trailing characters");
  }
  return invalid_type(shape.expected);
}

JsonStatus JsonReader::read_array(const char* expected, const std::function<JsonStatus()>& read_element) {
  if (!skip_whitespace()) return error("EOF while parsing a value");
  if (peek() != '[') return invalid_type(expected);
  ++pos_;
  for (bool first = true;; first = false) {
    bool more = false;
    if (auto s = next_in_array(first, more)) return s;
    if (!more) return {};
    if (auto s = read_element()) return s;
  }
}

JsonStatus JsonReader::read_string(std::string& value) {
  if (!skip_whitespace()) return error("EOF while parsing a value");
  if (peek() != '"') return invalid_type("a string");
  ++pos_;
  return parse_string(value);
}

// The target is assigned only on success.
JsonStatus JsonReader::read_i32(std::int32_t& value) {
  if (!skip_whitespace()) return error("EOF while parsing a value");
  const char c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type("i32");
  Number number;
  if (auto s = parse_number(number)) return s;
  // An integer beyond the 64-bit range is still an integer out of range, named as it was written.
  if (number.written_integer && !number.is_integer)
    return error("invalid value: integer `" + std::string(number.text) + "`, expected i32");
  // A fraction or exponent makes the number a float even if its value is whole: 1e2 is refused as
  // 100.0.
  if (!number.is_integer) return error("invalid type: floating point `" + float_text(number.real) + "`, expected i32");
  const std::uint64_t limit = number.negative ? 2147483648ull : 2147483647ull;
  if (number.magnitude > limit)
    return error("invalid value: integer `" + integer_text(number.negative, number.magnitude) + "`, expected i32");
  // Negated in 64 bits, because the magnitude 2147483648 does not fit a 32-bit signed integer.
  value = number.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(number.magnitude))
                          : static_cast<std::int32_t>(number.magnitude);
  return {};
}

// Each outer round reads one value or enters one container. In [1,{"a":2}] the stack grows to [
// and then [{; after the 2, the inner loop pops both at their closing brackets, and the empty
// stack ends the call.
JsonStatus JsonReader::skip_value() {
  // The open arrays ('[') and objects ('{') around the value being skipped: the depth lives on the
  // heap, bounded by the length of the text, never on the call stack.
  std::vector<char> open;
  // Strings and keys are decoded only to check them; the result is overwritten by the next one.
  std::string scratch;
  for (;;) {
    // A value starts here.
    if (!skip_whitespace()) return error("EOF while parsing a value");
    const char c = peek();
    bool more = false;
    if (c == '"') {
      ++pos_;
      if (auto s = parse_string(scratch)) return s;
    } else if (c == 'n' || c == 't' || c == 'f') {
      ++pos_;
      if (auto s = parse_literal(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return s;
    } else if (c == '-' || is_digit(c)) {
      Number number;
      if (auto s = parse_number(number)) return s;
    } else if (c == '[' || c == '{') {
      ++pos_;
      open.push_back(c);
      // An empty container ends at once and goes on to the closing loop; otherwise its first value
      // starts the next round, for an object after its key.
      if (auto s = c == '[' ? next_in_array(true, more) : next_in_object(true, more)) return s;
      if (more) {
        if (c == '{') {
          if (auto s = read_key(scratch)) return s;
        }
        continue;
      }
      open.pop_back();
    } else {
      return peek_error("expected value");
    }
    // The value has ended: close the containers it ends, or start the next element or member.
    for (;;) {
      // Returns before looking for a separator, because a comma behind the outermost value belongs
      // to the caller.
      if (open.empty()) return {};
      const bool array = open.back() == '[';
      if (auto s = array ? next_in_array(false, more) : next_in_object(false, more)) return s;
      if (!more) {
        open.pop_back();
        continue;
      }
      if (!array) {
        if (auto s = read_key(scratch)) return s;
      }
      break;
    }
  }
}

// The other readers stop right behind their value, so text after the document goes unnoticed
// unless this is called last.
JsonStatus JsonReader::finish() {
  if (skip_whitespace()) return peek_error("trailing characters");
  return {};
}

}  // namespace velmora_protocol
