// The set of record numbers met on the chain being walked. A number met a
// second time proves the chain runs back into itself; the set also caps a
// chain at 999 records, so a walk over damaged links always ends.
#pragma once

#include <array>
#include <cstdint>

namespace keldrune {

class SeenSet {
 public:
  static constexpr int capacity = 1000;

  // Empties the set before a walk starts on a chain.
  void clear() { seen_count = 0; }
  // 1 when the walk must stop: `record` was met already, or it fills the set.
  int seen_add(std::int16_t record);

  std::int16_t seen_count = 0;

 private:
  std::array<std::int16_t, capacity> seen_{};
};

}  // namespace keldrune
