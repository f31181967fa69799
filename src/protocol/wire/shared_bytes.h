// A shared, reference-counted run of bytes: copying or slicing it never copies the bytes, and the
// buffer they are in lives as long as any run that views it. A received unit read from a SharedBytes
// (DecodeInput below) hands its SharedBytes fields out as slices of the unit's own buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace velmora_protocol {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the vector's buffer over (no byte is copied); an empty vector gives an empty run.
  SharedBytes(std::vector<uint8_t> bytes) {  // NOLINT(google-explicit-constructor): a byte string
    if (bytes.empty()) return;
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    size_ = owner->size();
    data_ = std::shared_ptr<const uint8_t>(owner, owner->data());
  }
  SharedBytes(std::initializer_list<uint8_t> bytes) : SharedBytes(std::vector<uint8_t>(bytes)) {}
  // A run of its own holding a copy of [data, data + size).
  static SharedBytes copy_of(const uint8_t* data, std::size_t size) {
    SharedBytes out;
    if (size == 0) return out;
    std::shared_ptr<uint8_t[]> buffer = std::make_shared_for_overwrite<uint8_t[]>(size);
    uint8_t* start = buffer.get();
    std::copy_n(data, size, start);
    out.data_ = std::shared_ptr<const uint8_t>(std::move(buffer), start);
    out.size_ = size;
    return out;
  }

  const uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const uint8_t> span() const { return {data(), size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT(google-explicit-constructor)
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

  // Bytes [offset, offset + length) of this run, sharing its buffer; clamped to the run. An empty
  // slice holds no buffer.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    SharedBytes out;
    offset = std::min(offset, size_);
    length = std::min(length, size_ - offset);
    if (length == 0) return out;
    out.data_ = std::shared_ptr<const uint8_t>(data_, data_.get() + offset);
    out.size_ = length;
    return out;
  }
  // Whether both runs are held by the same buffer (neither is a copy of the other).
  bool shares_buffer_with(const SharedBytes& other) const {
    return data_ && other.data_ && !data_.owner_before(other.data_) && !other.data_.owner_before(data_);
  }
  // How many runs hold this run's buffer (0 for an empty run).
  long holders() const { return data_.use_count(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<const uint8_t> data_;  // points into the buffer it keeps alive
  std::size_t size_ = 0;
};

}  // namespace velmora_protocol
