#pragma once

#include <optional>
#include <vector>

#include "ledger/store.h"

namespace keldrune {

// The configuration file's name, in the current directory (found with its
// case folded).
inline constexpr const char* config_file_name = "kconfig.dat";

// `listing`: read only, and the control record is left unread, so that books
// with a short control file can still be listed.
enum class OpenMode { update, read_only, listing };

// Opens kconfig.dat for reading: found whatever its case, and only a regular
// file (a FIFO would wait for ever). Ends the run through `cant_open` when
// there is none.
int open_config_file();

// Reads the configuration, opens the control file and loads the control
// record at once, then opens and loads the accounts, transactions and vouchers
// files. Any failure ends the run before a ledger byte is changed.
void open_files(Store& store, OpenMode mode = OpenMode::update);

// The four ledger files kconfig.dat names now (control, accounts,
// transactions, vouchers), as the system knows them; none for a path that
// leads to no regular file. Ends the run as opening them would when the
// configuration cannot be read.
std::vector<std::optional<FileId>> configured_ledger_files();

// True when `path` names the configuration file or a ledger file the store
// has open: the report must never be opened over one of them.
bool is_open_ledger_file(const Store& store, const char* path);

}  // namespace keldrune
