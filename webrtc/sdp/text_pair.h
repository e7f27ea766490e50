#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace sdp {

// Two texts in 16 bytes, for the typed lines a description has many of (and
// keeps for the connection's life), where two strings would take 64. Texts of
// up to 14 characters together are held in place, longer ones in one heap
// block; together they are under 4 GiB.
class TextPair {
 public:
  TextPair() noexcept { SetEmpty(); }
  explicit TextPair(std::string_view first, std::string_view second = {}) {
    const size_t total = first.size() + second.size();
    char* out;
    if (total <= kInPlace) {
      bytes_[kTag] = static_cast<unsigned char>(total);
      bytes_[kFirstInPlace] = static_cast<unsigned char>(first.size());
      out = reinterpret_cast<char*>(bytes_);
    } else {
      const auto total32 = static_cast<uint32_t>(total);
      const auto first32 = static_cast<uint32_t>(first.size());
      char* block = new char[sizeof(total32) + total];
      std::memcpy(block, &total32, sizeof(total32));
      std::memcpy(bytes_, &block, sizeof(block));
      std::memcpy(bytes_ + sizeof(block), &first32, sizeof(first32));
      bytes_[kTag] = kOnHeap;
      out = block + sizeof(total32);
    }
    if (!first.empty()) std::memcpy(out, first.data(), first.size());
    if (!second.empty()) std::memcpy(out + first.size(), second.data(), second.size());
  }
  TextPair(const TextPair& other) : TextPair(other.first(), other.second()) {}
  TextPair(TextPair&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    other.SetEmpty();
  }
  TextPair& operator=(const TextPair& other) {
    if (this != &other) *this = TextPair(other);
    return *this;
  }
  TextPair& operator=(TextPair&& other) noexcept {
    if (this != &other) {
      Release();
      std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
      other.SetEmpty();
    }
    return *this;
  }
  ~TextPair() { Release(); }

  std::string_view first() const { return {Chars(), FirstSize()}; }
  std::string_view second() const { return std::string_view(Chars(), TotalSize()).substr(FirstSize()); }
  bool operator==(const TextPair& other) const { return first() == other.first() && second() == other.second(); }

 private:
  // In place: the characters from bytes_[0], the size of the first text in
  // bytes_[kFirstInPlace], the size of both in bytes_[kTag]. On the heap:
  // the block pointer in bytes_[0..7] and the size of the first text in
  // bytes_[8..11]; the block holds the size of both, then the characters.
  static constexpr size_t kInPlace = 14;
  static constexpr size_t kFirstInPlace = 14;
  static constexpr size_t kTag = 15;
  static constexpr unsigned char kOnHeap = 0xFF;

  bool OnHeap() const { return bytes_[kTag] == kOnHeap; }
  char* Block() const {
    char* block;
    std::memcpy(&block, bytes_, sizeof(block));
    return block;
  }
  const char* Chars() const { return OnHeap() ? Block() + sizeof(uint32_t) : reinterpret_cast<const char*>(bytes_); }
  size_t FirstSize() const {
    if (!OnHeap()) return bytes_[kFirstInPlace];
    uint32_t size;
    std::memcpy(&size, bytes_ + sizeof(char*), sizeof(size));
    return size;
  }
  size_t TotalSize() const {
    if (!OnHeap()) return bytes_[kTag];
    uint32_t size;
    std::memcpy(&size, Block(), sizeof(size));
    return size;
  }
  void SetEmpty() { std::memset(bytes_, 0, sizeof(bytes_)); }
  void Release() {
    if (OnHeap()) delete[] Block();
  }

  alignas(8) unsigned char bytes_[16];
};

}  // namespace sdp
