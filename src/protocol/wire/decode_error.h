// The error of a failed Protobuf read: a description and the chain of (message, field) pairs that the
// error travelled through, innermost first. Reading functions return `DecodeStatus`, which is one
// pointer wide while everything goes well, so the hot path pays nothing for the error's strings.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora_protocol {

struct DecodeError {
  std::string description;
  // (message name, field name) pairs; the names are string literals of the readers.
  std::vector<std::pair<const char*, const char*>> stack;

  // "failed to decode Protobuf message: Inner.field: Outer.field: description".
  std::string to_string() const;
};

bool operator==(const DecodeError& a, const DecodeError& b);

class [[nodiscard]] DecodeStatus {
 public:
  DecodeStatus() = default;
  DecodeStatus(DecodeError error) : error_(std::make_unique<DecodeError>(std::move(error))) {}

  static DecodeStatus fail(std::string description) {
    return DecodeStatus(DecodeError{std::move(description), {}});
  }

  bool ok() const { return error_ == nullptr; }
  const DecodeError& error() const { return *error_; }
  DecodeError take_error() && { return std::move(*error_); }

  // Appends the pair of the field whose reader failed; a no-op on success.
  DecodeStatus&& context(const char* message, const char* field) && {
    if (error_) error_->stack.emplace_back(message, field);
    return std::move(*this);
  }

 private:
  std::unique_ptr<DecodeError> error_;
};

// The outcome of reading a whole document: the record, or the error that rejected it.
template <class T, class E = DecodeError>
class DecodeResult {
 public:
  DecodeResult(T value) : value_(std::move(value)), ok_(true) {}
  // A result whose record is filled in place (no move of a large record at the end).
  explicit DecodeResult(std::in_place_t) : ok_(true) {}
  void fail(E error) {
    value_ = T{};
    error_ = std::move(error);
    ok_ = false;
  }
  DecodeResult(E error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  const T& value() const& { return value_; }
  T& value() & { return value_; }
  T&& value() && { return std::move(value_); }
  const E& error() const { return error_; }

 private:
  T value_{};
  E error_{};
  bool ok_;
};

}  // namespace velmora_protocol
