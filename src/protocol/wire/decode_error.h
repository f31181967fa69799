// The error of a failed Protobuf read: a description and the chain of (message, field) pairs that the
// error travelled through, innermost first. Reading functions return `DecodeStatus`, which is one
// pointer wide while everything goes well, so the hot path pays nothing for the error's strings.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/outcome.h"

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
using DecodeResult = velmora::runtime::Outcome<T, E>;

}  // namespace velmora_protocol
