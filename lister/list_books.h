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
#include "support/code_page.h"

namespace keldrune {

enum class ListWhat { control, accounts, transactions, vouchers, journal, voucher, changes };

struct ListRequest {
  ListWhat what = ListWhat::control;
  bool csv = false;
  bool json = false;          // one JSON array of the rows, keyed as the CSV's columns
  bool all = false;           // transactions: the free records too
  CodePage codepage;          // of the texts from the books; `none` unless set
  std::int32_t account = 0;   // journal ACCOUNT, as an account_number
  std::int32_t voucher = 0;   // voucher NUMBER
};

// True for the WHATs that take one more word (journal ACCOUNT, voucher NUMBER),
// so a command line can tell that word from a directory.
bool list_takes_argument(std::string_view what);

// Parses the words after --list: WHAT and, for journal and voucher, its
// argument. False with `error` set to a one-line usage message when they are
// wrong (an unknown WHAT, a missing or malformed ACCOUNT or NUMBER, a word too
// many). ACCOUNT is `1200.5` or `1200` (main 0 to 9999, sub 0 to 99); NUMBER a
// signed 32-bit decimal. `csv` and `all` are left as they are.
bool parse_list_words(const std::vector<std::string>& words, ListRequest& request, std::string& error);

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

// The forms of the listing's fields.
// main.sub, the sub left out when 0; each half a signed decimal, so damaged
// numbers stay unambiguous: "1200.5", "4000", "-1.-32768".
std::string account_form(std::int32_t number);
// Two decimals, no thousands separators: "-1234.50"; "nan", "inf", "-inf". A
// value that shows as zero shows as "0.00", without a sign.
std::string amount_form(double amount);

}  // namespace keldrune
