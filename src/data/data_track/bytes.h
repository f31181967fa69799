// A shared, reference-counted byte slice: slicing and copying it never copies the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmora::data_track {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<uint8_t> bytes)
      : buf_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))), len_(buf_->size()) {}

  const uint8_t* data() const { return buf_ ? buf_->data() + off_ : nullptr; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> span() const { return {data(), len_}; }
  std::vector<uint8_t> to_vector() const { return {data(), data() + len_}; }
  uint8_t operator[](std::size_t i) const { return data()[i]; }

  // Bytes [offset, offset + length) of this slice, sharing its buffer; clamped to the slice.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    SharedBytes out;
    out.buf_ = buf_;
    out.off_ = off_ + (offset < len_ ? offset : len_);
    std::size_t left = len_ - (out.off_ - off_);
    out.len_ = length < left ? length : left;
    return out;
  }
  // Whether both slices view the same bytes of the same buffer.
  bool shares_buffer_with(const SharedBytes& other) const { return buf_ == other.buf_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    auto x = a.span(), y = b.span();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> buf_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace velmora::data_track
