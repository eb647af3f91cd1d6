// Two versions of the books compared field by field: one row for every field
// whose bytes differ, named as the listings name it, with its value on each
// side in the listings' text form. It works from the field tables alone, so a
// field added there shows up here with nothing else to change.
//
// Rows come in file order (control, accounts, transactions, vouchers) and
// record order. The control record gives its header fields by name, then one
// row per changed entry of its indexes: `number_index[I]` with the value
// "NUMBER SLOT" (account number in the listings' form, then the slot, as in
// "1200.5 41"), and `name_index[I]` with the slot. A flag word the listing
// shows only through its bits (an account's `flags`, shown as `master`)
// appears only when some other bit of it changes.
//
// A record that stands in one version only (a file that grew or was cut)
// shows every field, with the other side empty. A record cut short by the end
// of its file has the fields it holds whole; a field the end cuts through
// shows the bytes it has as hex, and a field wholly past the end counts as
// absent (an empty side).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/fields.h"
#include "ledger/store.h"

namespace keldrune {

// The four files of one version of the books, in the order control,
// accounts, transactions, vouchers.
struct BookImages {
  std::span<const std::uint8_t> files[4];
};

// A run's books as it loaded them, and as its write-back would leave them:
// what --check compares, whatever the passes did in memory in between.
BookImages loaded_books(const Store& store);
BookImages final_books(const Store& store);

struct DiffRow {
  std::string file;  // control, accounts, transactions or vouchers
  std::int64_t record = 0;
  std::string field;
  std::string before;
  std::string after;
  bool operator==(const DiffRow&) const = default;
};

std::vector<DiffRow> diff_books(const BookImages& before, const BookImages& after);

// The rows of one record of `size` bytes described by `fields`; `before` and
// `after` hold `before_size` and `after_size` bytes of it (0 when the record
// is not in that version, less than `size` when the file ends inside it).
void diff_record(const char* file, std::int64_t record, std::span<const Field> fields, const std::uint8_t* before,
                 std::size_t before_size, const std::uint8_t* after, std::size_t after_size,
                 std::vector<DiffRow>& rows);

enum class DiffForm { text, csv, json };

// Text: columns padded to their widest cell under the header line
// `file  record  field  before  after`. CSV: RFC 4180 with the header row
// `file,record,field,before,after` and CRLF. JSON: `diff_json`,
// indented by two spaces (the keys of each object in name order).
void write_diff(const std::vector<DiffRow>& rows, DiffForm form, std::FILE* out);

// The rows as a JSON array of objects with the keys file, record (a number),
// field, before and after (strings).
nlohmann::json diff_json(const std::vector<DiffRow>& rows);

}  // namespace keldrune
