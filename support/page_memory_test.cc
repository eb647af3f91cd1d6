#include "support/page_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace keldrune {
namespace {

// Sizes on both sides of the ordinary allocator's share, and across whole
// 2 MiB pages with a ragged end.
TEST(PageMemory, BuffersHoldEveryByteAndKeepThemThroughPrefault) {
  for (std::size_t size : {std::size_t{1}, std::size_t{4097}, std::size_t{300} << 10,
                           (std::size_t{5} << 20) + 123}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<std::uint8_t*>(page_allocate(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 1);
    prefault(p, size);
    prefault(p + 1, size - 1);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i) wrong += p[i] != static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(wrong, 0u);
    page_free(p, size);
  }
}

TEST(PageMemory, VectorGrowsKeepingWhatItHeld) {
  PageVector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < 700000; ++i) v.push_back(i ^ 0x5a5a5a5au);
  PageVector<std::uint32_t> copy = v;
  v.resize(3);
  v.shrink_to_fit();
  ASSERT_EQ(copy.size(), 700000u);
  EXPECT_EQ(copy[0], 0x5a5a5a5au);
  EXPECT_EQ(copy[699999], 699999u ^ 0x5a5a5a5au);
  EXPECT_EQ(v[2], 2u ^ 0x5a5a5a5au);
  // Values asked for are given, though plain growth is not filled.
  copy.assign(600000, 9u);
  EXPECT_EQ(copy[599999], 9u);
  PageVector<std::uint8_t> zeros(400000, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(zeros.begin(), zeros.end()), std::vector<std::uint8_t>(400000, 0));
}

}  // namespace
}  // namespace keldrune
