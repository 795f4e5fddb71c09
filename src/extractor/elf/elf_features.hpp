#pragma once
// `ExtractELF` (declared in extractor/extract.hpp) and its steps: the ELF
// mapping onto the vector laid out for PE files. It writes the general and
// header places of layout::legacy, one block of layout::legacy::section for
// each of the first ten sections, and the unsigned djb2 bins of the dynamic
// symbol names into the import (1280) and export (128) groups; every other
// place stays 0.

#include <cstdint>
#include <span>

#include "extractor/content_stats.hpp"
#include "extractor/elf/elf_reader.hpp"
#include "extractor/limits.hpp"

namespace brastow::extractor::elf {

// The content of `sec`, streamed into `sink`; the number of bytes delivered.
// SHT_NOBITS sections deliver nothing and succeed without asking the reader.
// A compressed content spends the file's decompression budget (File::deliver):
// past it, the content cannot be read, like a broken stream.
support::Result<std::uint64_t> readELFSectionData(const File& file, const Section& sec,
                                                  const ByteSink& sink);

// localEntropy of the content of `sec`, or 0 when it is empty or cannot be
// read; stored content is counted through the file's chunk counts.
double sectionEntropy(const File& file, const Section& sec, const ChunkCounts& chunks = {});

// Adds the imported names (1280 bins) and the named dynamic symbols (128 bins)
// of `symbols`, stopping once `budget` bytes of name text have been hashed.
// Names are hashed once per distinct offset, and the scan for a name's NUL is
// charged to the budget too.
void hashSymbolNames(const SymbolTable& symbols, std::span<double> imports,
                     std::span<double> exports, std::uint64_t budget = kMaxHashedNameBytes);

}  // namespace brastow::extractor::elf
