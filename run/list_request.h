// What a listing is asked for on the command line: which records, in which
// form, with which code page for the texts from the books.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace keldrune
