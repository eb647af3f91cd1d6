#pragma once

namespace keldrune {

struct Run;

// The configuration file's name, in the current directory (found with its
// case folded).
inline constexpr const char* config_file_name = "kconfig.dat";

// Reads the configuration, opens the control file and loads the control
// record at once, then opens the accounts, transactions and vouchers files for
// update. Any failure ends the run before a ledger byte is changed.
void open_files(Run& run);

}  // namespace keldrune
