// The account keys in the control record: the account-number index and the
// account-name index, their searches and inserts, and the lookup by which
// every pass turns an account number into an account record.
#pragma once

#include <cstdint>

namespace keldrune {

class Store;

// Binary search of `number_index`: the matching position with found = 1, or
// the insertion point with found = 0.
std::int16_t number_index_find(const Store& store, std::int32_t key, int& found);
// Puts a new entry in its place; a number already indexed ends the run.
void number_index_insert(Store& store, std::int32_t number, std::int16_t record);
// Reads the account numbered `number` into the shared account buffer: 1, or 0
// (buffer and `current_account` untouched) when it is not indexed.
int find_account(Store& store, std::int32_t number);

// `find_account` for a walk over the transactions, whose postings to one
// account mostly stand together. From the key rebuild on the number index is
// sorted and holds each number once, so the entry found last for a number is
// the one the search would find again: only the record is read.
class AccountLookup {
 public:
  int find(Store& store, std::int32_t number);

 private:
  std::int32_t number_ = 0;
  int position_ = -1;
};

// Case-folded comparison of two NUL-terminated names over at most n bytes (0:
// no limit), bytes taken as signed 8-bit values.
std::int16_t name_compare(const char* a, const char* b, std::int16_t n);
// Binary search of `name_index` for `key`, with the placement rules for
// matching master accounts.
std::int16_t name_index_find(Store& store, const char* key, int& found);
// Puts `record` into `name_index`, keyed by the name in the shared account buffer.
void name_index_insert(Store& store, std::int16_t record);

}  // namespace keldrune
