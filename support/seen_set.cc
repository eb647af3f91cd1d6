#include "support/seen_set.h"

namespace keldrune {

void SeenSet::clear() {
  for (std::int16_t r : order_) members_.reset(slot(r));
  order_.clear();
}

int SeenSet::seen_add(std::int16_t record) {
  if (members_.test(slot(record))) return 1;
  members_.set(slot(record));
  order_.push_back(record);
  return 0;
}

}  // namespace keldrune
