// The read-only lister: the control record, the accounts, the transactions,
// the voucher list and single journal or voucher chains, as aligned columns
// for a person, as CSV for a spreadsheet or as JSON for a script. It reads the books only through
// the record store, never writes, and lists damaged records as they stand:
// every walk is bounded by the file and by the records it has met.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/fields.h"
#include "ledger/store.h"
#include "run/list_request.h"
#include "support/code_page.h"
#include "support/text.h"

namespace keldrune {

// What a listing of these books should warn of, one line each: a file the
// listing can show only in part (short, or unreadable from some byte on), and
// a recovery flag that is set.
std::vector<std::string> listing_warnings(const Store& store);

// Writes the listing to `out`; not for `changes`, which come from the undo
// file (see diff_books.h). Returns 0, or 16 with `error` set ("No account
// 1200.5", "No voucher 77") and nothing written when the named account or
// voucher is not in the books.
int list_books(Store& store, const ListRequest& request, std::FILE* out, std::string& error);

// One record as its listing shows it, in several versions (an edit's before
// and after): the listing's header line, then a row for each version, each
// version being the record's whole bytes and `n` its slot or record number.
// The control record shows the rows of `fields` only, for each version in
// turn; the other kinds show every column and ignore `fields`.
void list_versions(RecordKind kind, int n, std::span<const std::uint8_t* const> versions,
                   std::span<const Field* const> fields, std::FILE* out);

}  // namespace keldrune
