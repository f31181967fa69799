// A small pull reader for the protocol's two JSON documents. It reads exactly what the documents
// need (strings, 32-bit integers, arrays, objects read as records) and skips any other value without
// recursion, so no input can exhaust the stack. Error texts follow the phrases the documents fix and
// end with the position: " at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora_protocol {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message followed by " at line L column C".
  std::string to_string() const;
};

// Empty on success.
using JsonStatus = std::optional<JsonError>;

// How a record is read: its member names in declaration order, all of them required, and the phrases
// that name it in errors ("struct IceCandidateJson", "struct IceCandidateJson with 3 elements").
struct JsonRecordShape {
  std::span<const char* const> members;
  const char* expected;
  const char* expected_elements;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // A record, as an object (members in any order, unknown members skipped) or as an array of the
  // member values in declaration order. `read_member(i)` reads the value of member i.
  JsonStatus read_record(const JsonRecordShape& shape, const std::function<JsonStatus(std::size_t)>& read_member);
  // An array; `read_element()` reads one element. `expected` names it in a type error ("a sequence").
  JsonStatus read_array(const char* expected, const std::function<JsonStatus()>& read_element);
  JsonStatus read_string(std::string& value);
  JsonStatus read_i32(std::int32_t& value);
  // Any well-formed value, nested to any depth.
  JsonStatus skip_value();
  // Only whitespace may follow the document.
  JsonStatus finish();

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  // Skips whitespace; false at the end of the text.
  bool skip_whitespace();
  // An error at the last character read, or (peek) at the next one.
  JsonError error(std::string message) const;
  JsonError peek_error(std::string message) const;
  JsonError error_at(std::string message, std::size_t offset) const;

  JsonStatus parse_string(std::string& out);
  JsonStatus parse_hex4(std::uint16_t& unit);
  JsonStatus parse_literal(std::string_view rest);
  // A number: an integer as sign and magnitude, or a float.
  struct Number {
    bool is_integer = false;  // an integer within the 64-bit range (`magnitude` holds it)
    bool written_integer = false;  // written without fraction or exponent, whatever its size
    bool negative = false;
    std::uint64_t magnitude = 0;
    double real = 0;
    std::string_view text;  // the number as written
  };
  JsonStatus parse_number(Number& number);
  // The description of the value that starts at the next character, for a type error.
  JsonStatus describe_unexpected(std::string& description);
  JsonStatus invalid_type(const char* expected);
  // The separator before the next element of an array or member of an object; `more` is false at
  // the closing bracket.
  JsonStatus next_in_array(bool first, bool& more);
  JsonStatus next_in_object(bool first, bool& more);
  // A member's key after its opening quotation mark, and the colon.
  JsonStatus read_key(std::string& key);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace velmora_protocol
