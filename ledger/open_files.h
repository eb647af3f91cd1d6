#pragma once

#include <sys/types.h>

namespace keldrune {

struct Run;

// A file as the system knows it, whatever path led to it.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// The configuration file's name, in the current directory (found with its
// case folded).
inline constexpr const char* config_file_name = "kconfig.dat";

// Reads the configuration, opens the control file and loads the control
// record at once, then opens the accounts, transactions and vouchers files for
// update. Any failure ends the run before a ledger byte is changed.
void open_files(Run& run);

// True when `path` names the configuration file or a ledger file the run has
// open: the report must never be opened over one of them.
bool is_open_ledger_file(const Run& run, const char* path);

}  // namespace keldrune
