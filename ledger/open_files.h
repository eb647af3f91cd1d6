#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ledger/books_lock.h"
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
std::unique_ptr<RecordFile> open_config_file();

// Ends the run for a configuration file of `held` bytes, too short to read.
[[noreturn]] void config_too_short(std::size_t held);

// Reads the control record of the control file just attached; a file that
// holds only its header reads as if zero bytes followed. Ends the run when it
// holds less than that.
void read_control_record(Store& store);

// Reads the configuration, opens the control file and loads the control
// record at once, then opens and loads the accounts, transactions and vouchers
// files, each locked with `lock` before it is read. Any failure ends the run
// before a ledger byte is changed: a path that leads to one of keldrune's own
// files cannot serve, and a file another keldrune holds is "in use".
void open_files(Store& store, OpenMode mode = OpenMode::update, LockKind lock = LockKind::exclusive);

// Ends the run as `open_files` would when a path kconfig.dat names leads to
// one of keldrune's own files (the report, the log, the undo files): before
// an undo file is read, which may be the very file.
void refuse_own_files_as_ledger_files();

// The four ledger files kconfig.dat names now (control, accounts,
// transactions, vouchers), as the system knows them; none for a path that
// leads to no regular file. Ends the run as opening them would when the
// configuration cannot be read.
std::vector<std::optional<FileId>> configured_ledger_files();

// True when each ledger file's path still leads to the file the store has
// open (nothing to tell for a store that opened no files).
bool names_lead_to_open_files(const Store& store);

// True when `path` names the configuration file or a ledger file the store
// has open: the report must never be opened over one of them.
bool is_open_ledger_file(const Store& store, const char* path);

}  // namespace keldrune
