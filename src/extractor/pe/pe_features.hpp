#pragma once
// The PE feature steps. The driver, ExtractPE in extract_pe.cpp, runs them in
// this order, each filling one fixed-size group of the vector; the places
// inside each group are named in feature_layout.hpp (layout::pe). The steps
// live in general.cpp, header.cpp (with names.cpp), sections.cpp and
// imports_exports.cpp.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "extractor/content_stats.hpp"
#include "extractor/pe/pe_reader.hpp"
#include "extractor/pe/pe_records.hpp"

namespace brastow::extractor::pe {

// General group (10 values) and its helpers.
std::array<double, 10> extractGeneralInfo(support::Bytes data, const File& peFile);
double boolToFloat(bool b);
bool hasDataDirectory(const File& peFile, std::size_t index);
std::uint64_t countExports(support::Bytes data, const File& peFile);
std::uint64_t countImportedSymbols(const File& peFile);
// The file bytes for [rva, rva + size) through the first section holding rva.
support::Bytes rvaToData(support::Bytes fileData, const File& peFile, std::uint32_t rva,
                         std::uint32_t size);

// The first section in table order that holds each address, worked out once:
// a file may resolve 10000 export names through 65535 sections, and
// searching the table for each would cost their product.
class SectionsByAddress {
 public:
  explicit SectionsByAddress(const File& peFile);
  const Section* find(std::uint32_t rva) const;  // nullptr when no section holds rva

 private:
  std::vector<std::uint32_t> starts_;    // ascending starts of the address pieces
  std::vector<const Section*> owners_;   // the first section holding piece k, or nullptr
};

// rvaToData through the index: the same run.
support::Bytes rvaToData(support::Bytes fileData, const SectionsByAddress& sections,
                         std::uint32_t rva, std::uint32_t size);

// Header group (62 values) and the name tables of header constants.
std::array<double, 62> extractHeaderInfo(const File& peFile);
std::string_view MachineString(std::uint16_t machine);
std::vector<std::string_view> FileCharacteristicsStrings(std::uint16_t chars);
std::vector<std::string_view> DLLCharacteristicsStrings(std::uint16_t chars);
std::string_view SubsystemString(std::uint16_t subsystem);
std::string_view MagicString(std::uint16_t magic);

// Section group (255 values); the section entropies count the raw data
// through the file's chunk counts.
std::array<double, 255> extractSectionInfo(const File& peFile, const ChunkCounts& chunks = {});
std::vector<std::string_view> SectionCharacteristicsStrings(std::uint32_t chars);

// Import, export and data-directory groups.
std::array<double, 1280> extractImportsInfo(const File& peFile);
std::array<double, 128> extractExportsInfo(support::Bytes data, const File& peFile);
std::array<double, 30> extractDataDirectories(const File& peFile);

}  // namespace brastow::extractor::pe
