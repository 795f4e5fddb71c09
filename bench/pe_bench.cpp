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
#include "pe/pe_builder.hpp"

namespace {

namespace pe = brastow::extractor::pe;
using brastow::test::ParsedPE;
using brastow::test::PEBuilder;
using brastow::test::put32;
using brastow::test::put64;
using Buffer = std::vector<std::uint8_t>;

constexpr std::uint32_t kVA = 0x1000;

// A PE32+ AMD64 image with one section (".idata", read/write) holding
// `section` at VirtualAddress 0x1000, and the import directory at the
// section's start.
PEBuilder pe64() {
  PEBuilder p;
  p.machine = pe::kMachineAMD64;
  p.characteristics = 0x22;
  p.optional.magic = pe::kMagicPE32Plus;
  return p;
}

Buffer peWithSection(const Buffer& section) {
  PEBuilder p = pe64();
  const auto size = static_cast<std::uint32_t>(section.size());
  p.optional.sizeOfImage = kVA + size;
  p.optional.dataDirectories[pe::kDirectoryImport] = {kVA, 40};
  p.addSection(".idata", kVA, section, size).characteristics = 0xC0000040;
  return p.build();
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
  auto parsed = pe::parse(*file);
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

// 65535 sections over one 64 MiB run of non-zero bytes (the COFF string
// table), section i's raw data starting 1021 × i bytes in; every name is a
// "/<offset>" name that starts at a different place of the run (152 × i bytes
// in, the most that seven digits reach) and goes to its end.
void sectionsOverOneRun(benchmark::State& st) {
  constexpr std::size_t size = std::size_t{64} << 20;
  PEBuilder p = pe64();
  p.stringTable.resize(size);
  std::uint32_t x = 1;
  for (auto& b : p.stringTable) {
    x = x * 1664525 + 1013904223;
    b = static_cast<std::uint8_t>((x >> 24) | 1);
  }
  for (std::uint32_t i = 0; i < 65535; ++i) {
    std::string name = "/";
    name += std::to_string(4 + 152 * i);
    p.addSection(name, 0x1000 * (i + 1), {}, 0x1000);
  }
  p.layout();
  for (std::uint32_t i = 0; i < 65535; ++i) {
    p.sections[i].pointerToRawData = p.stringTableContentOffset + 1 + 1021 * i;
    p.sections[i].sizeOfRawData = static_cast<std::uint32_t>(size - 1 - 1021 * i);
  }
  const ParsedPE file(p.build());
  if (!file.ok()) {
    st.SkipWithError(file.error().c_str());
    return;
  }
  for (auto _ : st) {
    auto v = pe::extractSectionInfo(file.file());
    benchmark::DoNotOptimize(v);
  }
}

// 10,000 exported names in a file of 65535 sections, all of them resolved
// through the last section, so that every address lookup passes every section.
void exportsThroughManySections(benchmark::State& st) {
  constexpr std::uint32_t names = 10000, va = 0x10000000;
  Buffer data(40 + 4 * names + 16 * names, 0);
  const std::size_t dir = 0, table = dir + 40, text = table + 4 * names;
  put32(data, dir + 24, names);
  put32(data, dir + 32, va + static_cast<std::uint32_t>(table - dir));
  for (std::uint32_t i = 0; i < names; ++i) {
    put32(data, table + 4 * i, va + static_cast<std::uint32_t>(text - dir + 16 * i));
    std::snprintf(reinterpret_cast<char*>(data.data() + text + 16 * i), 16, "Export%u", i);
  }
  PEBuilder p = pe64();
  p.optional.dataDirectories[pe::kDirectoryExport] = {va, 40};
  for (std::uint32_t i = 0; i + 1 < 65535; ++i) p.addSection("", 0x1000 * (i + 1), {}, 0x1000);
  p.addSection(".edata", va, data, 0x100000);
  const ParsedPE file(p.build());
  if (!file.ok()) {
    st.SkipWithError(file.error().c_str());
    return;
  }
  for (auto _ : st) {
    auto v = pe::extractExportsInfo(file.data(), file.file());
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
