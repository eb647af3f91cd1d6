// An edit by hand of one record: the fields named, given as the listing
// prints them, checked against the field table before anything is opened,
// shown before and after in the listing's form, and written through the undo
// file, so that the last change made this way can be taken back. It is for
// what no repair may decide on its own: two accounts with the same number, a
// next voucher number the bookkeeper knows is wrong.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ledger/fields.h"
#include "ledger/store.h"

namespace keldrune {

struct FieldAssignment {
  const Field* field = nullptr;
  std::string value;  // as the listing prints it; known to parse
};

struct SetRequest {
  RecordKind kind = RecordKind::account;
  int record = 0;  // the slot of an account, the record number otherwise; 0 for the control record
  std::vector<FieldAssignment> assignments;  // in file order, no two on the same bytes
};

// True for a word the command line hands to --set after WHAT and RECORD:
// FIELD=VALUE.
bool is_field_assignment(const std::string& word);

// Parses the words after --set: WHAT (control, account, transaction,
// voucher), RECORD, then one or more FIELD=VALUE. False with `error` set to a
// one-line usage message when WHAT is unknown, RECORD is outside what WHAT
// can name, a FIELD is not one that can be set (the message names those that
// can), two name the same bytes, or a VALUE does not parse or fit its field.
bool parse_set_words(const std::vector<std::string>& words, SetRequest& request, std::string& error);

// What the edit needs of the run around it.
struct SetIo {
  std::FILE* out = stdout;  // the screen: the rows, the question, the outcome
  bool ask = true;          // false with --yes
  // One key, as the prompt reads it; ends the run (RunEnd) at the end of input.
  std::function<int()> read_key;
  // The store's write-back through the undo file; the message to show when it failed.
  std::function<std::optional<std::string>(Store&)> write_back;
};

// Applies `request` to the books in `store` (open for update, locked): shows
// the record before and after, asks, then writes only the named fields'
// bytes. Returns 0 when written or declined (or nothing would change), 8 when
// the record is not in its file, no key was read or the write failed; its own
// lines go to `io.out`, failures to standard error.
int set_fields(Store& store, const SetRequest& request, const SetIo& io);

}  // namespace keldrune
