// The transactions that lost their voucher or their account during the run,
// in the order they were found, to be gathered under a new voucher at the end.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

namespace keldrune {

class BadList {
 public:
  // Room for every record number there can be, so the list cannot overflow;
  // a record already listed is not listed again, or the new chain would leave
  // it unreachable.
  void append(std::int16_t record) {
    if (record < 0 || listed_.test(static_cast<std::size_t>(record))) return;
    listed_.set(static_cast<std::size_t>(record));
    entries_.push_back(record);
  }
  int count() const { return static_cast<int>(entries_.size()); }
  std::int16_t operator[](int k) const { return entries_[static_cast<std::size_t>(k)]; }
  // The same records in the same order (the marks follow from them).
  bool operator==(const BadList& other) const { return entries_ == other.entries_; }

 private:
  std::vector<std::int16_t> entries_;
  std::bitset<32768> listed_;
};

}  // namespace keldrune
