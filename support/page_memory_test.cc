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

// Large buffers share their pages' room: each keeps its bytes while those
// around it are freed, below, above and between, and while room freed at the
// top is taken again by a larger one.
TEST(PageMemory, BuffersKeepTheirBytesWhileOthersAreFreedAndTaken) {
  struct Buffer {
    std::uint8_t* at;
    std::size_t size;
    std::uint8_t seed;
  };
  auto make = [](std::size_t size, std::uint8_t seed) {
    auto* p = static_cast<std::uint8_t*>(page_allocate(size));
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return Buffer{p, size, seed};
  };
  auto wrong = [](const Buffer& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < b.size; ++i) n += b.at[i] != static_cast<std::uint8_t>(i * 31 + b.seed);
    return n;
  };
  // b holds whole 2 MiB pages between a and c, and gives them back.
  Buffer a = make(std::size_t{300} << 10, 1);
  Buffer b = make((std::size_t{5} << 20) + 100, 2);
  Buffer c = make(std::size_t{300} << 10, 3);
  page_free(b.at, b.size);
  EXPECT_EQ(wrong(a), 0u);
  EXPECT_EQ(wrong(c), 0u);
  Buffer f = make(std::size_t{6} << 20, 6);
  EXPECT_EQ(wrong(c), 0u);
  page_free(c.at, c.size);
  EXPECT_EQ(wrong(f), 0u);
  page_free(f.at, f.size);
  Buffer d = make(std::size_t{7} << 20, 4);
  Buffer e = make(std::size_t{200} << 10, 5);
  EXPECT_EQ(wrong(a), 0u);
  page_free(a.at, a.size);
  EXPECT_EQ(wrong(d), 0u);
  EXPECT_EQ(wrong(e), 0u);
  page_free(d.at, d.size);
  EXPECT_EQ(wrong(e), 0u);
  page_free(e.at, e.size);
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

// A file's image copied, assigned and grown with a value in one move of
// memory: each answers as a byte-by-byte vector does, small and large, and a
// filled tail reads as the value even where the room held other bytes.
TEST(PageMemory, ByteImageAnswersAsAVectorDoes) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{300} << 10, (std::size_t{3} << 20) + 7}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 5);
    ByteImage image;
    image.assign(plain.begin(), plain.end());
    EXPECT_TRUE(image == plain);
    ByteImage copy = image;
    EXPECT_TRUE(copy == plain);
    ByteImage assigned;
    assigned.assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size / 2));
    assigned = image;
    EXPECT_TRUE(assigned == plain);
    // Cut, then grown again with zeros over what the room still held.
    copy.resize(size / 3);
    plain.resize(size / 3);
    copy.resize(size + 9, 0);
    plain.resize(size + 9, 0);
    EXPECT_TRUE(copy == plain);
    copy.resize(size + 20, 0xEE);
    plain.resize(size + 20, 0xEE);
    EXPECT_TRUE(copy == plain);
  }
}

}  // namespace
}  // namespace keldrune
