// The PE import and section steps against files built to make them slow:
// a million lookup entries, a 50 MiB library name named from a thousand
// places, a million descriptors into one long lookup table, a million
// libraries of one function each, 10,000 exports looked up through 65535
// sections, and 65535 sections laid over the same 64 MiB with names that run
// to its end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extractor/extract.hpp"
#include "extractor/pe/pe_features.hpp"
#include "extractor/pe/pe_reader.hpp"

namespace {

namespace pe = brastow::extractor::pe;
using Buffer = std::vector<std::uint8_t>;

void put32(Buffer& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Buffer& b, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(Buffer& b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr std::uint32_t kVA = 0x1000;
constexpr std::uint32_t kRaw = 0x200;

// A PE32+ file with one section (".idata", read/write) holding `section` at
// file offset 0x200, VirtualAddress 0x1000, and the import directory at the
// section's start.
Buffer peWithSection(const Buffer& section) {
  Buffer f(kRaw + section.size(), 0);
  f[0] = 'M';
  f[1] = 'Z';
  put32(f, 0x3c, 0x40);
  std::memcpy(f.data() + 0x40, "PE\0\0", 4);
  const std::size_t coff = 0x44, opt = coff + 20;
  put16(f, coff, 0x8664);
  put16(f, coff + 2, 1);
  put16(f, coff + 16, 240);
  put16(f, coff + 18, 0x22);
  put16(f, opt, 0x20b);
  put32(f, opt + 56, static_cast<std::uint32_t>(kVA + section.size()));
  put32(f, opt + 60, kRaw);
  put32(f, opt + 108, 16);
  put32(f, opt + 112 + 8, kVA);  // import directory
  put32(f, opt + 112 + 12, 40);
  const std::size_t sec = opt + 240;
  std::memcpy(f.data() + sec, ".idata", 6);
  put32(f, sec + 8, static_cast<std::uint32_t>(section.size()));
  put32(f, sec + 12, kVA);
  put32(f, sec + 16, static_cast<std::uint32_t>(section.size()));
  put32(f, sec + 20, kRaw);
  put32(f, sec + 36, 0xC0000040);
  std::memcpy(f.data() + kRaw, section.data(), section.size());
  return f;
}

// One library, 1,000,000 functions by name, each with its own name.
Buffer lookupEntries() {
  constexpr std::size_t n = 1'000'000, table = 4096, names = table + 8 * (n + 1);
  Buffer s(names + n * 20 + 64, 0);
  put32(s, 0, kVA + static_cast<std::uint32_t>(table));
  put32(s, 12, kVA + 64);
  std::memcpy(s.data() + 64, "KERNEL32.dll", 12);
  std::size_t at = names;
  for (std::size_t i = 0; i < n; ++i) {
    put64(s, table + 8 * i, kVA + at);
    char name[32];
    const int len = std::snprintf(name, sizeof name, "Function%zu", i);
    std::memcpy(s.data() + at + 2, name, static_cast<std::size_t>(len));
    at += 2 + static_cast<std::size_t>(len) + 1;
  }
  return peWithSection(s);
}

// A 50 MiB library name in upper case, named by 1000 descriptors from
// successive places in it, each with a table of 16 functions.
Buffer longLibraryName() {
  constexpr std::size_t descriptors = 1000, nameAt = 1 << 20, nameLen = std::size_t{50} << 20;
  constexpr std::size_t table = 64 * 1024, fn = table + 8 * 17;
  Buffer s(nameAt + nameLen + 1, 0);
  for (std::size_t d = 0; d < descriptors; ++d) {
    put32(s, 20 * d, kVA + static_cast<std::uint32_t>(table));
    put32(s, 20 * d + 12, kVA + static_cast<std::uint32_t>(nameAt + 997 * d));
  }
  for (std::size_t i = 0; i < 16; ++i) put64(s, table + 8 * i, kVA + fn);
  std::memcpy(s.data() + fn + 2, "ReadFile", 8);
  for (std::size_t i = 0; i < nameLen; ++i) s[nameAt + i] = static_cast<std::uint8_t>('A' + i % 26);
  return peWithSection(s);
}

// 1,000,000 descriptors, descriptor i starting at entry i of one table of
// 1,000,000 entries. With `resolvable` false no entry's name lies inside the
// section, so no entry adds a text.
Buffer descriptorsIntoOneTable(bool resolvable) {
  constexpr std::size_t n = 1'000'000, table = 20 * (n + 1) + 64, fn = table + 8 * (n + 1);
  Buffer s(fn + 64, 0);
  for (std::size_t d = 0; d < n; ++d) {
    put32(s, 20 * d, kVA + static_cast<std::uint32_t>(table + 8 * d));
    put32(s, 20 * d + 12, kVA + static_cast<std::uint32_t>(fn + 16));
  }
  const std::uint64_t entry = resolvable ? kVA + fn : 0x7FFF0000;
  for (std::size_t i = 0; i < n; ++i) put64(s, table + 8 * i, entry);
  std::memcpy(s.data() + fn + 2, "CloseHandle", 11);
  std::memcpy(s.data() + fn + 16, "ntdll.dll", 9);
  return peWithSection(s);
}

// Google Benchmark runs each benchmark function several times; the files are
// built once.
const Buffer& built(Buffer (*make)()) {
  static std::map<Buffer (*)(), std::unique_ptr<Buffer>> files;
  auto& f = files[make];
  if (!f) f = std::make_unique<Buffer>(make());
  return *f;
}

// 1,000,000 descriptors, each naming a library of its own (9-byte names) with
// the same one-function table.
Buffer distinctLibraries() {
  constexpr std::size_t n = 1'000'000, table = 20 * (n + 1) + 64, fn = table + 16,
                        names = fn + 64;
  Buffer s(names + 10 * n, 0);
  put64(s, table, kVA + fn);
  std::memcpy(s.data() + fn + 2, "Init", 4);
  for (std::size_t d = 0; d < n; ++d) {
    put32(s, 20 * d, kVA + static_cast<std::uint32_t>(table));
    put32(s, 20 * d + 12, kVA + static_cast<std::uint32_t>(names + 10 * d));
    char name[16];
    std::snprintf(name, sizeof name, "L%08zu", d);
    std::memcpy(s.data() + names + 10 * d, name, 9);
  }
  return peWithSection(s);
}

void importsStep(benchmark::State& st, Buffer (*make)()) {
  const Buffer* file = &built(make);
  auto parsed = pe::openPE(*file);
  if (!parsed) {
    st.SkipWithError("synthetic file rejected by the reader");
    return;
  }
  for (auto _ : st) {
    auto v = pe::extractImportsInfo(*parsed);
    benchmark::DoNotOptimize(v);
  }
  st.counters["file_MiB"] = static_cast<double>(file->size()) / (1 << 20);
}

void wholeFile(benchmark::State& st, Buffer (*make)()) {
  const Buffer& file = built(make);
  for (auto _ : st) {
    auto r = brastow::extractor::ExtractPE(file);
    benchmark::DoNotOptimize(r);
  }
  st.counters["file_MiB"] = static_cast<double>(file.size()) / (1 << 20);
}

Buffer resolvableDescriptors() { return descriptorsIntoOneTable(true); }
Buffer unresolvableDescriptors() { return descriptorsIntoOneTable(false); }

// 65535 sections over one 64 MiB run of non-zero bytes, section i starting
// 1021 × i bytes in; every name is a view that starts at a different place of
// the run and goes to its end, as COFF string-table names may.
void sectionsOverOneRun(benchmark::State& st) {
  constexpr std::size_t size = std::size_t{64} << 20;
  Buffer data(size);
  std::uint32_t x = 1;
  for (auto& b : data) {
    x = x * 1664525 + 1013904223;
    b = static_cast<std::uint8_t>((x >> 24) | 1);
  }
  pe::PEFile file;
  file.data = data;
  file.optionalHeader.emplace();
  file.optionalHeader->Magic = pe::kMagicPE32Plus;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  for (std::uint32_t i = 0; i < 65535; ++i) {
    pe::Section s;
    s.Name = text.substr(std::size_t{1021} * i);
    s.VirtualAddress = 0x1000 * (i + 1);
    s.VirtualSize = 0x1000;
    s.PointerToRawData = 1 + 1021 * i;
    s.SizeOfRawData = static_cast<std::uint32_t>(size - 1 - 1021 * i);
    s.Characteristics = 0x60000020;
    file.sections.push_back(s);
  }
  for (auto _ : st) {
    auto v = pe::extractSectionInfo(file);
    benchmark::DoNotOptimize(v);
  }
}

// 10,000 exported names in a file of 65535 sections, all of them resolved
// through the last section, so that every address lookup passes every section.
void exportsThroughManySections(benchmark::State& st) {
  constexpr std::uint32_t names = 10000, va = 0x10000000;
  Buffer data(0x1000 + 40 + 4 * names + 16 * names, 0);
  const std::size_t dir = 0x1000, table = dir + 40, text = table + 4 * names;
  put32(data, dir + 24, names);
  put32(data, dir + 32, va + static_cast<std::uint32_t>(table - dir));
  for (std::uint32_t i = 0; i < names; ++i) {
    put32(data, table + 4 * i, va + static_cast<std::uint32_t>(text - dir + 16 * i));
    std::snprintf(reinterpret_cast<char*>(data.data() + text + 16 * i), 16, "Export%u", i);
  }
  pe::PEFile file;
  file.data = data;
  file.optionalHeader.emplace();
  file.optionalHeader->Magic = pe::kMagicPE32Plus;
  file.optionalHeader->NumberOfRvaAndSizes = 16;
  file.optionalHeader->DataDirectories[0] = {va, 40};
  for (std::uint32_t i = 0; i < 65535; ++i) {
    pe::Section s;
    s.VirtualAddress = i + 1 < 65535 ? 0x1000 * (i + 1) : va;
    s.VirtualSize = i + 1 < 65535 ? 0x1000 : 0x100000;
    s.PointerToRawData = i + 1 < 65535 ? 0 : static_cast<std::uint32_t>(dir);
    file.sections.push_back(s);
  }
  for (auto _ : st) {
    auto v = pe::extractExportsInfo(data, file);
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK_CAPTURE(importsStep, lookup_entries_1M, lookupEntries)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(importsStep, library_name_50MiB, longLibraryName)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(importsStep, descriptors_1M_one_table, resolvableDescriptors)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(importsStep, descriptors_1M_unresolvable, unresolvableDescriptors)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(importsStep, libraries_1M_distinct, distinctLibraries)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeFile, lookup_entries_1M, lookupEntries)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeFile, library_name_50MiB, longLibraryName)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeFile, descriptors_1M_one_table, resolvableDescriptors)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(exportsThroughManySections)->Unit(benchmark::kMillisecond);
BENCHMARK(sectionsOverOneRun)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
