// The set of record numbers met on the chain being walked. A number met a
// second time proves the chain runs back into itself, so a walk over damaged
// links always ends; a chain of any length without a repeat passes. Emptying
// the set costs the length of the walk that filled it, not the size of the
// file, and a set holds no more memory than twice what its highest member
// needs.
#pragma once

#include <cstdint>
#include <vector>

namespace keldrune {

class SeenSet {
 public:
  // Empties the set before a walk starts on a chain.
  void clear();
  // 1 when `record` was met already on this walk, else 0 (and it is kept).
  int seen_add(std::int16_t record) {
    std::size_t s = slot(record);
    if (s / 64 >= words_.size()) return add_past_end(record);
    std::uint64_t bit = std::uint64_t{1} << (s % 64);
    if ((words_[s / 64] & bit) != 0) return 1;
    words_[s / 64] |= bit;
    order_.push_back(record);
    return 0;
  }
  bool contains(std::int16_t record) const {
    std::size_t s = slot(record);
    return s / 64 < words_.size() && (words_[s / 64] >> (s % 64) & 1) != 0;
  }
  int size() const { return static_cast<int>(order_.size()); }
  // The same members met in the same order; how far the words have grown
  // changes no answer.
  bool operator==(const SeenSet& other) const { return order_ == other.order_; }

 private:
  // Every short has a place, so a negative number can never index outside.
  // seen_add for a record beyond the words held so far.
  int add_past_end(std::int16_t record);
  static std::size_t slot(std::int16_t record) { return static_cast<std::uint16_t>(record); }
  std::vector<std::uint64_t> words_;  // one bit per record number, grown as needed
  std::vector<std::int16_t> order_;
};

}  // namespace keldrune
