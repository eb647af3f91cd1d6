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
#include "run/set_request.h"

namespace keldrune {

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
