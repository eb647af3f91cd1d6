#include "support/seen_set.h"

namespace keldrune {

int SeenSet::seen_add(std::int16_t record) {
  for (int i = 0; i < seen_count; ++i)
    if (seen_[i] == record) return 1;
  // A full set is never stored into: the call that filled it already said stop.
  if (seen_count >= capacity) return 1;
  seen_[seen_count] = record;
  ++seen_count;
  return seen_count >= capacity ? 1 : 0;
}

}  // namespace keldrune
