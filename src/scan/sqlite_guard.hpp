#pragma once
// SQLite opens the verdict cache and its journals (-journal, -wal, -shm) by
// name, and creates the journals itself. A check of those names made before
// SQLite opens them could be raced by another account that swaps a name in
// between, so the check is made inside SQLite's own file layer, on the very
// descriptor or handle it is about to use: a file that is not the user's own
// (scan::ownershipOf), or a link, is refused there and SQLite fails to open
// it. It applies to every file SQLite opens in this process; the verdict
// cache is its only user.

#include <string>

#include "support/error.hpp"

namespace brastow::scan {

// Installs the check in SQLite's default file layer, once per process; later
// calls give the first call's result. A failure (the layer cannot be wrapped)
// means no SQLite file may be used.
support::Result<void> guardSqliteOpens();

// A file SQLite was refused: its name as SQLite gave it (made absolute),
// and why. Empty when nothing was refused.
struct SqliteRefusal {
  std::string file;
  std::string why;
};

// The last refusal on this thread, which it clears.
SqliteRefusal takeSqliteRefusal();

}  // namespace brastow::scan
