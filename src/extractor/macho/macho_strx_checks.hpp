#pragma once
// The reader's check that every n_strx of every LC_SYMTAB lies below that
// command's strsize. One table is checked directly; a hostile file may hold
// millions of LC_SYMTAB commands over one huge table, which checked one by one
// would cost commands times symbols, so the checks wait in batches of at most
// kMaxPendingStrxChecks distinct tables and each batch is checked in one sweep.

#include <cstdint>
#include <vector>

#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::extractor::macho {

class StrxChecks {
 public:
  // entrySize: the nlist size of the file's width.
  StrxChecks(support::Bytes data, support::Endian endian, std::uint32_t entrySize)
      : data_(data), endian_(endian), entrySize_(entrySize) {}

  // The table of load command `command`: nsyms entries at symoff, which the
  // caller checked to lie in the file. May check a full batch at once.
  void add(std::uint32_t symoff, std::uint32_t nsyms, std::uint32_t strsize, std::uint32_t command);

  // Checks what is still pending; the first fault found, in any batch. Called
  // after the command walk, so that a fault of the walk is reported first.
  support::Result<void> finish();

  // One LC_SYMTAB whose every n_strx must lie below its strsize.
  struct Check {
    std::uint64_t symoff;
    std::uint32_t nsyms;
    std::uint32_t strsize;
    std::uint32_t command;  // load-command index, for the error text
  };

 private:
  support::Result<void> checkBatch();

  support::Bytes data_;
  support::Endian endian_;
  std::uint32_t entrySize_;
  std::vector<Check> pending_;
  support::Result<void> checked_;  // the first fault found, once there is one
};

}  // namespace brastow::extractor::macho
