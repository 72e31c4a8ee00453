#pragma once
// Reads typed values off a fuzzer's bytes; past the end every value is zero, so
// a target never has to check how much is left before it asks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <typename T>
  T take() {
    T value{};
    const std::size_t n = std::min(sizeof(T), size_);
    std::memcpy(&value, data_, n);
    skip(n);
    return value;
  }
  void skip(std::size_t n) {
    n = std::min(n, size_);
    data_ += n;
    size_ -= n;
  }
  std::size_t left() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return data_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace corvane::fuzz
