// The repair log: keldrune.log in DIR, one block of lines for each run that
// may have written the books (a repair, an undo), appended after the books
// are written, so "what did the repairs of last week change" has an answer
// that outlives keldrune.prn. Blocks are separated by a blank line.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ledger/changes.h"
#include "ledger/store.h"

namespace keldrune {

inline constexpr const char* repair_log_name = "keldrune.log";

// An entry's findings as the log holds them, made from `of`, the report's
// text, ahead of the entry: while the device takes the books, where the run
// has nothing else to do.
struct LogFindings {
  std::string of;
  std::string block;
};
LogFindings log_findings(const std::string& report);

struct RepairLogEntry {
  std::string mode;    // "repair", "undo"
  int rounds = 1;      // times the passes ran
  // The records each file holds now that differ from before the run; none
  // when the books could not be read again after it.
  std::optional<Changes> changes;
  int status = 0;
  std::string message;                // the closing line or the early end's message
  std::string report;   // the report's findings, as printed
  // Made ahead; the entry holds them only where the report is still `of`.
  std::optional<LogFindings> findings;
};

// The four ledger files' bytes, in `all_streams` order.
using BooksBytes = std::array<std::vector<std::uint8_t>, 4>;
// As the store loaded them.
BooksBytes loaded_bytes(const Store& store);
// The books as they stand on disk now, read afresh; nothing when they cannot
// be read.
std::optional<BooksBytes> books_on_disk();
// The same, read afresh through the files `store` has open, each as far as
// `before` or the run's image of it reaches (a run writes nothing further).
std::optional<BooksBytes> books_on_disk(const Store& store, const BooksBytes& before);
// The records that differ between the books as `store` attached them and as
// its files hold them now, read afresh a piece at a time through the files it
// has open, each as far as either version reaches (a run writes nothing
// further); nothing when they cannot be read.
std::optional<Changes> changes_on_disk(const Store& store);
// The records that differ between two versions of the books.
Changes changes_between(const BooksBytes& before, const BooksBytes& after);

// The entry as the log holds it, ending in its blank line: `when` in UTC,
// `directory` the books' full path. Texts are UTF-8 with control bytes
// escaped, so no line of a block is blank and nothing raw reaches a terminal
// that shows the log.
std::string format_log_entry(const RepairLogEntry& entry, std::time_t when, const std::string& directory);

// Appends the entry, stamped now, to keldrune.log in the current directory,
// which is the books' directory. False with `error` set when it cannot: a
// symbolic link or anything but a regular file is refused, never followed.
bool append_repair_log(const RepairLogEntry& entry, std::string& error);

}  // namespace keldrune
