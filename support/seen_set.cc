#include "support/seen_set.h"

namespace keldrune {

void SeenSet::clear() {
  for (std::int16_t r : order_) words_[slot(r) / 64] = 0;
  order_.clear();
}

int SeenSet::seen_add(std::int16_t record) {
  if (contains(record)) return 1;
  std::size_t s = slot(record);
  if (s / 64 >= words_.size()) words_.resize(s / 64 + 1, 0);
  words_[s / 64] |= std::uint64_t{1} << (s % 64);
  order_.push_back(record);
  return 0;
}

}  // namespace keldrune
