#include "support/seen_set.h"

#include <bit>

namespace keldrune {

void SeenSet::clear() {
  for (std::int16_t r : order_) words_[slot(r) / 64] = 0;
  order_.clear();
}

int SeenSet::add_past_end(std::int16_t record) {
  std::size_t s = slot(record);
  // Grown to powers of two: a long walk grows it a few times, not once per
  // 64 records, and never to more than twice what its highest member needs.
  words_.resize(std::bit_ceil(s / 64 + 1), 0);
  words_[s / 64] |= std::uint64_t{1} << (s % 64);
  order_.push_back(record);
  return 0;
}

}  // namespace keldrune
