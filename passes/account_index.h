// The account keys in the control record: the account-number index and the
// account-name index, their searches and inserts, and the lookup by which
// every pass turns an account number into an account record.
#pragma once

#include <cstddef>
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

// `find_account` for a walk over the transactions, which looks up an account
// for every posting. On its first call it puts the number index into a small
// table by number; the index does not change during a walk. Only a strictly
// ascending index is tabled: there the search finds a number at its one
// place, as the table does. Any other index is searched as `find_account`
// searches it.
class AccountLookup {
 public:
  int find(Store& store, std::int32_t number);
  // What `find` looks up, without reading the account: 1 and the record the
  // index names for `number`, or 0 (`record` untouched).
  int find_record(const Store& store, std::int32_t number, std::int16_t& record) {
    if (!tabled_) return find_untabled(store, number, record);
    return find_in_table(number, record);
  }

 private:
  // The first call, and every call on an index that is not tabled.
  int find_untabled(const Store& store, std::int32_t number, std::int16_t& record);
  int find_in_table(std::int32_t number, std::int16_t& record) const {
    for (std::size_t s = home(number);; s = (s + 1) & (slots - 1)) {
      const Slot& at = table_[s];
      if (!at.used) return 0;
      if (at.number == number) {
        record = at.record;
        return 1;
      }
    }
  }
  void build(const Store& store);
  // The index's own binary search.
  static int search(const Store& store, std::int32_t number, std::int16_t& record);
  static constexpr std::size_t slots = 1024;  // over three times the index's entries
  static std::size_t home(std::int32_t number) {
    return (static_cast<std::uint32_t>(number) * 2654435761u >> 22) & (slots - 1);
  }
  // An index entry, copied: the index does not change during a walk.
  struct Slot {
    std::int32_t number;
    std::int16_t record;
    bool used;
  };
  bool built_ = false;
  bool tabled_ = false;
  Slot table_[slots];
};

// Case-folded comparison of two NUL-terminated names over at most n bytes (0:
// no limit), bytes taken as signed 8-bit values.
std::int16_t name_compare(const char* a, const char* b, std::int16_t n);
// `name_compare(key, field, length)` where `length` is strnlen(key, 34) and
// `field` a whole 34-byte name: the bytes where both are alike are passed
// over a word at a time.
std::int16_t name_compare_field(const char* key, const std::uint8_t* field, std::int16_t length);
// Binary search of `name_index` for `key`, with the placement rules for
// matching master accounts.
std::int16_t name_index_find(Store& store, const char* key, int& found);
// Puts `record` into `name_index`, keyed by the name in the shared account buffer.
void name_index_insert(Store& store, std::int16_t record);

}  // namespace keldrune
