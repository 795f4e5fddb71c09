#pragma once
// The Mach-O mapping onto the vector laid out for PE files, the steps of
// ExtractMachO (declared in extractor/extract.hpp): header and general values,
// ten section blocks, the LC_LOAD_DYLIB names in the import bins and the
// undefined symbols' names in the export bins. The placement, repeated values
// included, is what the scanning service's model was trained on.

#include <cstdint>
#include <span>

#include "extractor/limits.hpp"
#include "extractor/macho/macho_reader.hpp"

namespace brastow::extractor::macho {

// Sets `bins` to the counts of the undefined symbols [first, first + count) of
// `t`, each name in bin simpleHash(name) mod bins.size(). False, with `bins`
// untouched, when the distinct names exceed kMaxHashedNameBytes of text (a
// fault of an optional part, like an unreadable table).
// Precondition: first + count <= t.count(), bins.size() <= 256.
bool hashUndefinedNames(const Symtab& t, std::uint32_t first, std::uint32_t count, std::span<double> bins);

}  // namespace brastow::extractor::macho
