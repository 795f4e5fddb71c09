#pragma once
// A parsed PE file assembled in memory: the bytes of the file and the headers
// that describe them, set field by field so each test states only what it
// is about.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/pe/pe_reader.hpp"

namespace brastow::extractor::pe::testing {

class PEFixture {
 public:
  explicit PEFixture(std::size_t size = 0x400) : file_(size, 0) {}

  // Without a call to one of these the file has no optional header.
  OptionalHeader& pe32(std::uint32_t rvaAndSizes = 16) { return optional(kMagicPE32, rvaAndSizes); }
  OptionalHeader& pe32plus(std::uint32_t rvaAndSizes = 16) {
    return optional(kMagicPE32Plus, rvaAndSizes);
  }

  Section& section(std::string_view name, std::uint32_t va, std::uint32_t vsize,
                   std::uint32_t rawPtr, std::uint32_t rawSize, std::uint32_t chars = 0) {
    names_.push_back(std::make_unique<std::string>(name));
    Section s;
    s.Name = *names_.back();
    s.VirtualAddress = va;
    s.VirtualSize = vsize;
    s.PointerToRawData = rawPtr;
    s.SizeOfRawData = rawSize;
    s.Characteristics = chars;
    pe_.sections.push_back(s);
    return pe_.sections.back();
  }

  void bytes(std::size_t offset, std::string_view b) {
    grow(offset + b.size());
    std::memcpy(file_.data() + offset, b.data(), b.size());
  }
  void u32(std::size_t offset, std::uint32_t v) { le(offset, v, 4); }
  void u64(std::size_t offset, std::uint64_t v) { le(offset, v, 8); }
  void fill(std::size_t offset, std::size_t n, std::uint8_t v) {
    grow(offset + n);
    std::memset(file_.data() + offset, v, n);
  }
  void resize(std::size_t n) { file_.resize(n); }

  std::vector<std::uint8_t>& file() { return file_; }
  support::Bytes data() const { return file_; }

  // The parsed file, its data viewing the bytes as they are now.
  const PEFile& pe() {
    pe_.data = file_;
    pe_.fileHeader.NumberOfSections = static_cast<std::uint16_t>(pe_.sections.size());
    return pe_;
  }

 private:
  OptionalHeader& optional(std::uint16_t magic, std::uint32_t rvaAndSizes) {
    pe_.optionalHeader.emplace();
    pe_.optionalHeader->Magic = magic;
    pe_.optionalHeader->NumberOfRvaAndSizes = rvaAndSizes;
    return *pe_.optionalHeader;
  }
  void grow(std::size_t n) {
    if (file_.size() < n) file_.resize(n, 0);
  }
  void le(std::size_t offset, std::uint64_t v, int n) {
    grow(offset + static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) file_[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  std::vector<std::uint8_t> file_;
  std::vector<std::unique_ptr<std::string>> names_;
  PEFile pe_;
};

}  // namespace brastow::extractor::pe::testing
