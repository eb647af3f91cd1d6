// The undo file: its bytes where the layout puts them, every kind of damage
// refused, and the write-back around it: a failure at any write, or a run
// killed at any write, leaves the books as they were or as one whole
// write-back leaves them.
#include "ledger/undo_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ledger/disk.h"
#include "support/messages.h"
#include "testkit/memory_disk.h"

namespace keldrune {
namespace {

std::vector<std::uint8_t> pattern_bytes(std::size_t n, int seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + static_cast<std::size_t>(seed)) & 0xFF);
  return bytes;
}

// The entry's ranges made afresh: each offset with its old bytes.
void set_ranges(UndoEntry& e, const std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>& ranges) {
  e.ranges.clear();
  e.old_bytes.clear();
  for (const auto& [offset, bytes] : ranges) e.add_range(offset, bytes.data(), bytes.size());
}

std::vector<std::uint8_t> old_bytes(const UndoEntry& e, std::size_t range) {
  const UndoRange& r = e.ranges[range];
  return {e.old_of(r), e.old_of(r) + r.size};
}

std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

// Sets the length and checksum anew after a change, so only the other checks
// can refuse it.
void reseal(std::vector<std::uint8_t>& b) {
  for (int i = 0; i < 8; ++i) b[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b.size() >> (8 * i));
  std::uint64_t sum = undo_file_checksum(u32_at(b, 8), b.data(), b.size());
  for (int i = 0; i < 8; ++i) b[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum >> (8 * i));
}

// A temporary directory for the undo file, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/undo_test.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<RecordFile> file = disk().open(path, open_for_reading);
  if (file) file->load(bytes, 1 << 26);
  return bytes;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An undo record with something in every field.
UndoFile sample_undo() {
  UndoFile undo;
  const char* paths[4] = {"LEDGER/CONTROL.DAT", "accounts.dat", "./trans.dat", "v"};
  for (std::size_t i = 0; i < 4; ++i) {
    UndoEntry& e = undo.files[i];
    e.path = paths[i];
    e.size_before = 1000 + static_cast<std::int64_t>(i);
    e.size_after = 1200;
    e.checked_size = 1100;
    e.checksum = 0x0123456789ABCDEFu + i;
  }
  set_ranges(undo.files[1], {{0, {1, 2, 3}}, {3, {4}}, {500, pattern_bytes(40, 5)}});
  undo.files[1].written = {{0, 4, 0x1111, 0x5555}, {500, 40, 0x2222, 0x6666}, {1001, 150, 0x3333, 0}};
  set_ranges(undo.files[2], {{1001, {9}}});
  undo.files[2].written = {{1001, 1, 0x4444}};
  return undo;
}

void expect_same(const UndoFile& a, const UndoFile& b) {
  EXPECT_EQ(a.complete, b.complete);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.files[i].path, b.files[i].path);
    EXPECT_EQ(a.files[i].size_before, b.files[i].size_before);
    EXPECT_EQ(a.files[i].size_after, b.files[i].size_after);
    EXPECT_EQ(a.files[i].checked_size, b.files[i].checked_size);
    EXPECT_EQ(a.files[i].checksum, b.files[i].checksum);
    ASSERT_EQ(a.files[i].ranges.size(), b.files[i].ranges.size());
    for (std::size_t r = 0; r < a.files[i].ranges.size(); ++r) {
      EXPECT_EQ(a.files[i].ranges[r].offset, b.files[i].ranges[r].offset);
      EXPECT_EQ(old_bytes(a.files[i], r), old_bytes(b.files[i], r));
    }
    ASSERT_EQ(a.files[i].written.size(), b.files[i].written.size());
    for (std::size_t r = 0; r < a.files[i].written.size(); ++r) {
      EXPECT_EQ(a.files[i].written[r].offset, b.files[i].written[r].offset);
      EXPECT_EQ(a.files[i].written[r].size, b.files[i].written[r].size);
      EXPECT_EQ(a.files[i].written[r].checksum, b.files[i].written[r].checksum);
      EXPECT_EQ(a.files[i].written[r].old_checksum, b.files[i].written[r].old_checksum);
    }
  }
}

// Both sums an undo file may carry: checksum64 (versions 1 and 2) and
// wide_checksum64 (3), on the machine's wide registers and without them.
struct SumCase {
  const char* name;
  std::uint64_t (*sum)(const std::uint8_t*, std::size_t, std::uint64_t);
  bool wide_registers;
};
constexpr SumCase sum_cases[] = {
    {"checksum64", checksum64, true},
    {"wide_checksum64", wide_checksum64, true},
    {"wide_checksum64 on narrow registers", wide_checksum64, false},
};

// Puts the wide registers back on however a test ends.
struct Registers {
  explicit Registers(bool wide) { wide_checksum_on_wide_registers(wide); }
  ~Registers() { wide_checksum_on_wide_registers(true); }
};

// The program asks the C library, which asked the processor at start-up;
// the compiler's probe asks again here. A wrong answer would leave the wide
// sum on the narrow registers for good, with nothing else to show it.
TEST(UndoChecksum, TheWideRegistersAreUsedWhereTheProcessorHasThem) {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  const bool has = __builtin_cpu_supports("avx2") != 0;
#else
  const bool has = false;
#endif
  Registers registers(true);
  EXPECT_EQ(wide_checksum_on_wide_registers(true), has);
  EXPECT_FALSE(wide_checksum_on_wide_registers(false));
}

TEST(UndoChecksum, EveryWordEveryLengthAndTheSeedCount) {
  for (const SumCase& c : sum_cases) {
    SCOPED_TRACE(c.name);
    Registers registers(c.wide_registers);
    auto sum = [&](const std::vector<std::uint8_t>& b, std::size_t n, std::uint64_t seed = 0) {
      return c.sum(b.data(), n, seed);
    };
    std::mt19937_64 random(7);
    std::vector<std::uint8_t> bytes(4096 + 5);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::vector<std::uint8_t> original = bytes;
    const std::uint64_t base = sum(bytes, bytes.size());
    // Any change within one 8-byte word, the tail included, is seen: a single
    // bit, or the whole word made anew.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ (1u << (at % 8)));
      ASSERT_NE(sum(bytes, bytes.size()), base) << at;
      bytes[at] = original[at];
      if (at % 8 == 0 && at + 8 <= bytes.size()) {
        for (std::size_t k = 0; k < 8; ++k) bytes[at + k] = static_cast<std::uint8_t>(random());
        if (!std::equal(bytes.begin() + at, bytes.begin() + at + 8, original.begin() + at)) {
          ASSERT_NE(sum(bytes, bytes.size()), base) << at;
        }
        std::copy_n(original.begin() + at, 8, bytes.begin() + at);
      }
    }

    // Trailing zeros are not lost: every length of a zero run differs.
    std::vector<std::uint8_t> zeros(600, 0);
    std::set<std::uint64_t> seen;
    for (std::size_t n = 0; n <= zeros.size(); ++n) seen.insert(sum(zeros, n));
    EXPECT_EQ(seen.size(), zeros.size() + 1);
    // Two words swapped between lanes, two stripes swapped, and the seed in
    // either half, change it too.
    std::vector<std::uint8_t> swapped(bytes);
    std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
    EXPECT_NE(sum(swapped, swapped.size()), base);
    swapped = bytes;
    std::swap_ranges(swapped.begin(), swapped.begin() + 256, swapped.begin() + 256);
    EXPECT_NE(sum(swapped, swapped.size()), base);
    EXPECT_NE(sum(bytes, bytes.size(), 1), base);
    EXPECT_NE(sum(bytes, bytes.size(), std::uint64_t{1} << 32), base);
  }
  // Undo files written by an earlier build must still verify.
  const std::uint8_t text[] = "keldrune undo";
  EXPECT_EQ(checksum64(text, sizeof text - 1), 0x9FFFC8116AD785A0u);
}

// wide_checksum64 worked out as its definition reads, a word at a time.
std::uint64_t wide_as_defined(const std::uint8_t* b, std::size_t size, std::uint64_t seed) {
  auto avalanche = [](std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDu;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53u;
    return x ^ (x >> 33);
  };
  std::uint32_t lane[64];
  for (std::uint32_t k = 0; k < 64; ++k)
    lane[k] = static_cast<std::uint32_t>(k % 2 == 0 ? seed : seed >> 32) + 0x9E3779B9u * (k + 1);
  std::size_t w = 0;
  for (; 4 * w + 4 <= size; ++w) {
    const std::uint32_t word = b[4 * w] | b[4 * w + 1] << 8 | b[4 * w + 2] << 16 | std::uint32_t{b[4 * w + 3]} << 24;
    const std::uint32_t x = (lane[w % 64] ^ word) * 0x85EBCA77u;
    lane[w % 64] = x ^ (x >> 15);
  }
  std::uint64_t last = 0;
  for (std::size_t k = 4 * w; k < size; ++k) last |= std::uint64_t{b[k]} << (8 * (k - 4 * w));
  std::uint64_t folded = 0;
  for (int k = 0; k < 32; ++k) {
    const std::uint64_t pair = std::uint64_t{lane[2 * k + 1]} << 32 | lane[2 * k];
    folded ^= k == 0 ? pair : pair << k | pair >> (64 - k);
  }
  std::uint64_t h = avalanche(seed ^ (size * 0x9E3779B97F4A7C15u));
  h = avalanche(h ^ folded);
  return avalanche(h ^ last);
}

// Every length across several stripes, seeds in either half, one call or a
// piece at a time, on either registers: the value the definition gives.
TEST(UndoChecksum, TheWideSumIsWhatItsDefinitionSays) {
  const std::vector<std::uint8_t> bytes = pattern_bytes(5000, 3);
  for (bool wide : {true, false}) {
    Registers registers(wide);
    for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{0xFFFFFFFF00000001u}}) {
      for (std::size_t size = 0; size <= 1100; ++size)
        ASSERT_EQ(wide_checksum64(bytes.data(), size, seed), wide_as_defined(bytes.data(), size, seed))
            << size << " seed " << seed << (wide ? "" : " narrow");
      for (std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, bytes.size()}) {
        const std::uint64_t want = wide_as_defined(bytes.data(), size, seed);
        EXPECT_EQ(wide_checksum64(bytes.data(), size, seed), want) << size;
        for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{255}, std::size_t{256},
                                 std::size_t{257}, std::size_t{4096}}) {
          WideChecksum64 sum(seed);
          for (std::size_t at = 0; at < size; at += step) sum.add(bytes.data() + at, std::min(step, size - at));
          EXPECT_EQ(sum.value(), want) << size << " by " << step;
        }
      }
    }
  }
}

// The values the sums gave when undo files began to carry them, over lengths
// that take the loops whole stripes, stripes left over and a tail: undo files
// on disk carry them (checksum64 in versions 1 and 2, the wide sum from 3).
TEST(UndoChecksum, LongerInputsKeepTheirValues) {
  const std::vector<std::uint8_t> bytes = pattern_bytes(5000, 3);
  const struct {
    std::uint64_t (*sum)(const std::uint8_t*, std::size_t, std::uint64_t);
    std::size_t size;
    std::uint64_t seed, value;
  } cases[] = {
      {checksum64, 32, 0, 0x1F8BE19C6746EFFDu},      {checksum64, 63, 9, 0x28426638F23E62B2u},
      {checksum64, 64, 0, 0xF99737A9853D8CB6u},      {checksum64, 96, 9, 0xBEE4117758548DBEu},
      {checksum64, 100, 0, 0x29F8A8218E733D91u},     {checksum64, 4101, 0, 0x9ABB3774551D2B98u},
      {checksum64, 5000, 9, 0xEEC67AF78C361606u},    {wide_checksum64, 0, 0, 0x382E63434BB6290Cu},
      {wide_checksum64, 13, 0, 0x99F28E15DE5A451Eu}, {wide_checksum64, 256, 9, 0x60E6D8AE9D8BB0EAu},
      {wide_checksum64, 300, 0, 0xA37ADDBD0A0B1F34u}, {wide_checksum64, 4096, 0, 0x7C8E6058A774F2EDu},
      {wide_checksum64, 5000, 9, 0x48CE54705A83CD9Cu},
  };
  for (const auto& c : cases) EXPECT_EQ(c.sum(bytes.data(), c.size, c.seed), c.value) << c.size;
}

TEST(UndoFormat, FieldsLieWhereTheLayoutSaysAndComeBack) {
  // Version 3, as this build writes it, and version 2, as earlier ones did:
  // the same fields but for the sizes and offsets of ranges and pieces.
  for (std::uint32_t version : {3u, 2u}) {
    UndoFile undo = sample_undo();
    undo.version = version;
    for (bool complete : {false, true}) {
      SCOPED_TRACE("version " + std::to_string(version) + (complete ? ", complete" : ""));
      undo.complete = complete;
      std::vector<std::uint8_t> b = encode_undo(undo);
      EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "KELDUNDO");
      EXPECT_EQ(u32_at(b, 8), version);
      EXPECT_EQ(b[12], complete ? 0xC3 : 0x00);
      EXPECT_EQ(b[13] | b[14] | b[15], 0);
      EXPECT_EQ(u64_at(b, 16), b.size());
      EXPECT_EQ(u64_at(b, 24), undo_file_checksum(version, b.data(), b.size()));
      // The control file's section.
      EXPECT_EQ(u32_at(b, 32), 18u);
      EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 54), "LEDGER/CONTROL.DAT");
      EXPECT_EQ(u64_at(b, 54), 1000u);
      EXPECT_EQ(u64_at(b, 62), 1200u);
      EXPECT_EQ(u64_at(b, 70), 1100u);
      EXPECT_EQ(u64_at(b, 78), 0x0123456789ABCDEFu);
      EXPECT_EQ(u32_at(b, 86), 0u);
      EXPECT_EQ(u32_at(b, 90), 0u);
      // The accounts file's, with its three ranges.
      const std::size_t at = 94;
      EXPECT_EQ(u32_at(b, at), 12u);
      const std::size_t ranges = at + 4 + 12 + 32;
      EXPECT_EQ(u32_at(b, ranges), 3u);
      std::size_t pieces = 0;
      if (version >= 3) {
        // Offset 0, length 3, its bytes; offset 3, length 1; offset 500 in
        // two bytes (0x74 with the top bit, then 3), length 40.
        const std::vector<std::uint8_t> want = {0, 3, 1, 2, 3, 3, 1, 4, 0xF4, 0x03, 40};
        EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + ranges + 4, b.begin() + ranges + 4 + 11), want);
        pieces = ranges + 4 + 11 + 40;
        EXPECT_EQ(u32_at(b, pieces), 3u);
        // Offset 0, length 4, two sums; offset 500, length 40, two sums.
        EXPECT_EQ(b[pieces + 4], 0);
        EXPECT_EQ(b[pieces + 5], 4);
        EXPECT_EQ(u64_at(b, pieces + 6), 0x1111u);
        EXPECT_EQ(u64_at(b, pieces + 14), 0x5555u);
        EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + pieces + 22, b.begin() + pieces + 25),
                  (std::vector<std::uint8_t>{0xF4, 0x03, 40}));
        EXPECT_EQ(u64_at(b, pieces + 25), 0x2222u);
        EXPECT_EQ(u64_at(b, pieces + 33), 0x6666u);
      } else {
        EXPECT_EQ(u64_at(b, ranges + 4), 0u);
        EXPECT_EQ(u64_at(b, ranges + 12), 3u);
        EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + ranges + 20, b.begin() + ranges + 23),
                  (std::vector<std::uint8_t>{1, 2, 3}));
        pieces = ranges + 4 + (16 + 3) + (16 + 1) + (16 + 40);
        EXPECT_EQ(u32_at(b, pieces), 3u);
        EXPECT_EQ(u64_at(b, pieces + 4 + 32), 500u);
        EXPECT_EQ(u64_at(b, pieces + 4 + 40), 40u);
        EXPECT_EQ(u64_at(b, pieces + 4 + 48), 0x2222u);
        EXPECT_EQ(u64_at(b, pieces + 4 + 56), 0x6666u);
      }

      UndoFile back;
      std::string error;
      ASSERT_TRUE(decode_undo(b, back, error)) << error;
      EXPECT_EQ(back.version, version);
      expect_same(undo, back);
    }
  }
}

// The numbers of version 3 at each length they can take, the largest a size
// can be among them, come back as written; one that runs past nine bytes or
// past the end of the file is damage.
TEST(UndoFormat, NumbersOfEveryLengthComeBack) {
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{127}, std::int64_t{128}, std::int64_t{16383},
                              std::int64_t{16384}, std::int64_t{1} << 35, std::int64_t{1} << 56,
                              std::numeric_limits<std::int64_t>::max() - 1}) {
    SCOPED_TRACE(offset);
    UndoFile undo = sample_undo();
    undo.files[3].size_before = std::numeric_limits<std::int64_t>::max();
    undo.files[3].size_after = std::numeric_limits<std::int64_t>::max();
    set_ranges(undo.files[3], {{offset, {7}}});
    undo.files[3].written = {{offset, 1, 0x77, 0x78}};
    UndoFile back;
    std::string error;
    ASSERT_TRUE(decode_undo(encode_undo(undo), back, error)) << error;
    expect_same(undo, back);
  }
  // The vouchers file's range: its offset's bytes all with the top bit set.
  UndoFile undo = sample_undo();
  set_ranges(undo.files[3], {{0, {7}}});
  undo.files[3].written.clear();
  std::vector<std::uint8_t> b = encode_undo(undo);
  const std::size_t range = b.size() - 4 - 3;  // offset, length, the old byte, then the piece count
  ASSERT_EQ(b[range], 0);
  std::vector<std::uint8_t> endless(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(range));
  endless.insert(endless.end(), 10, 0x80);
  endless.insert(endless.end(), b.begin() + static_cast<std::ptrdiff_t>(range) + 1, b.end());
  reseal(endless);
  UndoFile back;
  std::string error;
  EXPECT_FALSE(decode_undo(endless, back, error));
  EXPECT_EQ(error, message_text(Message::undo_range_negative));
  std::vector<std::uint8_t> cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(range));
  cut.push_back(0x80);
  reseal(cut);
  EXPECT_FALSE(decode_undo(cut, back, error));
  EXPECT_EQ(error, message_text(Message::undo_range_negative));
}

// An undo file left by an earlier version of the program: the same fields
// without the written pieces, read as they were written.
TEST(UndoFormat, AVersion1FileIsStillRead) {
  UndoFile undo = sample_undo();
  undo.version = 1;
  std::vector<std::uint8_t> b = encode_undo(undo);
  EXPECT_EQ(u32_at(b, 8), 1u);
  // No piece count after the control file's section: the accounts file's
  // path length follows its range count at once.
  EXPECT_EQ(u32_at(b, 90), 12u);
  UndoFile back;
  std::string error;
  ASSERT_TRUE(decode_undo(b, back, error)) << error;
  EXPECT_EQ(back.version, 1u);
  for (UndoEntry& e : undo.files) e.written.clear();
  expect_same(undo, back);
}

class UndoFileOnDisk : public ::testing::Test {
 protected:
  std::string name() const { return scratch.path("keldrune.undo"); }
  UndoRead read(UndoFile& undo, std::string& error) const { return read_undo(name().c_str(), undo, error); }
  ScratchDir scratch;
};

TEST_F(UndoFileOnDisk, EveryKindOfDamageIsRefused) {
  const std::vector<std::uint8_t> good = encode_undo(sample_undo());
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{12}, std::size_t{31}, std::size_t{32},
                          std::size_t{40}, std::size_t{100}, good.size() - 20, good.size() - 1})
    cases.push_back({"cut to " + std::to_string(cut), {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)}});
  cases.push_back({"one byte more", good});
  cases.back().bytes.push_back(0);
  // A flipped byte anywhere but the mark: in the header, a path, a size, a
  // checksum, a range count, a range, old bytes.
  for (std::size_t at = 0; at < good.size(); ++at) {
    if (at == undo_mark_offset) continue;
    cases.push_back({"flipped byte " + std::to_string(at), good});
    cases.back().bytes[at] ^= 0x10;
  }
  cases.push_back({"a damaged mark", good});
  cases.back().bytes[undo_mark_offset] = 0x01;

  // Damage that a fresh checksum does not hide.
  auto resealed = [&](const std::string& what, const std::function<void(std::vector<std::uint8_t>&)>& change) {
    cases.push_back({what, good});
    change(cases.back().bytes);
    reseal(cases.back().bytes);
  };
  resealed("wrong magic", [](auto& b) { b[0] = 'k'; });
  resealed("wrong version", [](auto& b) { b[8] = 4; });
  resealed("no version", [](auto& b) { b[8] = 0; });
  resealed("a trailing byte", [](auto& b) { b.push_back(0); });
  resealed("a huge range count", [](auto& b) { b[86] = 0xFF, b[87] = 0xFF, b[88] = 0xFF, b[89] = 0xFF; });
  resealed("a huge path length", [](auto& b) { b[35] = 0x80; });
  resealed("a negative size", [](auto& b) { b[61] = 0x80; });
  auto crafted = [&](const std::string& what, const std::function<void(UndoFile&)>& change) {
    UndoFile undo = sample_undo();
    change(undo);
    cases.push_back({what, encode_undo(undo)});
  };
  crafted("an empty path", [](UndoFile& u) { u.files[3].path.clear(); });
  crafted("a NUL in a path", [](UndoFile& u) { u.files[0].path[3] = '\0'; });
  crafted("ranges overlapping", [](UndoFile& u) { u.files[1].ranges[1].offset = 2; });
  crafted("ranges out of order", [](UndoFile& u) { std::swap(u.files[1].ranges[0], u.files[1].ranges[2]); });
  crafted("a range past the size before", [](UndoFile& u) {
    u.files[2].old_bytes.push_back(0);
    ++u.files[2].ranges[0].size;
  });
  crafted("a range starting past it", [](UndoFile& u) { set_ranges(u.files[0], {{1001, {1}}}); });
  crafted("an empty range", [](UndoFile& u) { u.files[1].ranges[1].size = 0; });
  crafted("shrunk below the size before", [](UndoFile& u) { u.files[2].size_after = 999; });
  crafted("checked past the size after", [](UndoFile& u) { u.files[0].checked_size = 1201; });
  crafted("pieces overlapping", [](UndoFile& u) { u.files[1].written[1].offset = 3; });
  crafted("an empty piece", [](UndoFile& u) { u.files[1].written[0].size = 0; });
  crafted("a piece past the size after", [](UndoFile& u) { u.files[1].written[2].size = 200; });
  crafted("a piece across the size before", [](UndoFile& u) { u.files[2].written[0] = {1001, 2, 0}; });
  // Version 1 reads the same bytes as no written pieces: what is left over
  // is refused.
  crafted("pieces read as version 1", [](UndoFile&) {});
  cases.back().bytes[8] = 1;
  reseal(cases.back().bytes);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(name(), c.bytes);
    UndoFile undo;
    std::string error;
    ASSERT_EQ(read(undo, error), UndoRead::refused);
    EXPECT_NE(error.find("keldrune.undo is damaged: "), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }

  // The mark is outside the checksum: setting it is not damage.
  std::vector<std::uint8_t> marked = good;
  marked[undo_mark_offset] = undo_complete_mark;
  write_file(name(), marked);
  UndoFile undo;
  std::string error;
  ASSERT_EQ(read(undo, error), UndoRead::ok) << error;
  EXPECT_TRUE(undo.complete);
  expect_same(undo, [] { UndoFile u = sample_undo(); u.complete = true; return u; }());
}

TEST_F(UndoFileOnDisk, OnlyARegularFileIsRead) {
  UndoFile undo;
  std::string error;
  EXPECT_EQ(read(undo, error), UndoRead::missing);

  const std::string real = scratch.path("real.undo");
  write_file(real, encode_undo(sample_undo()));
  ASSERT_EQ(read_undo(real.c_str(), undo, error), UndoRead::ok) << error;

  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "not a regular file"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a symlink to a good undo file", [&](const std::string& p) { ASSERT_EQ(::symlink(real.c_str(), p.c_str()), 0); },
       "symbolic link"},
      {"a dangling symlink", [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); },
       "symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(name());
    c.make(name());
    error.clear();
    EXPECT_EQ(read(undo, error), UndoRead::refused);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST_F(UndoFileOnDisk, WrittenByRenameThenMarked) {
  // An older undo file is replaced whole.
  write_file(name(), pattern_bytes(5000, 1));
  UndoFile undo = sample_undo();
  undo.complete = true;  // written incomplete whatever it says
  std::string error;
  ASSERT_TRUE(write_undo(undo, name().c_str(), error)) << error;
  EXPECT_FALSE(exists(name() + ".new"));
  UndoFile back;
  ASSERT_EQ(read(back, error), UndoRead::ok) << error;
  EXPECT_FALSE(back.complete);

  ASSERT_TRUE(mark_undo_complete(name().c_str(), error)) << error;
  ASSERT_EQ(read(back, error), UndoRead::ok) << error;
  expect_same(undo, back);

  // Marking is refused on anything that is not an undo file, which stays as
  // it was.
  const std::string other = scratch.path("other");
  write_file(other, pattern_bytes(100, 2));
  EXPECT_FALSE(mark_undo_complete(other.c_str(), error));
  EXPECT_EQ(read_file(other), pattern_bytes(100, 2));
  EXPECT_FALSE(mark_undo_complete(scratch.path("none").c_str(), error));
}

TEST_F(UndoFileOnDisk, AFailedWriteLeavesNoUndoFileAndNoTemporary) {
  std::string error;
  // The name is a directory: the rename fails.
  ASSERT_EQ(::mkdir(name().c_str(), 0700), 0);
  EXPECT_FALSE(write_undo(sample_undo(), name().c_str(), error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(exists(name() + ".new"));
  EXPECT_TRUE(std::filesystem::is_directory(name()));
  // The directory does not exist.
  EXPECT_FALSE(write_undo(sample_undo(), scratch.path("no/keldrune.undo").c_str(), error));
}

TEST_F(UndoFileOnDisk, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  const std::string ledger = scratch.path("ACCOUNTS.DAT");
  write_file(ledger, pattern_bytes(3000, 3));
  ASSERT_EQ(::link(ledger.c_str(), (name() + ".new").c_str()), 0);
  std::string error;
  ASSERT_TRUE(write_undo(sample_undo(), name().c_str(), error)) << error;
  EXPECT_EQ(read_file(ledger), pattern_bytes(3000, 3));
  UndoFile back;
  EXPECT_EQ(read(back, error), UndoRead::ok) << error;

  // A symbolic link there neither.
  ASSERT_EQ(::symlink(ledger.c_str(), (name() + ".new").c_str()), 0);
  ASSERT_TRUE(write_undo(sample_undo(), name().c_str(), error)) << error;
  EXPECT_EQ(read_file(ledger), pattern_bytes(3000, 3));
}

// Four ledger files in memory behind a store, with paths as a run opens them.
class Books {
 public:
  explicit Books(bool with_paths = true) {
    const std::size_t sizes[4] = {control_record_size + 16, 300 * account_record_size, 200 * transaction_record_size,
                                  50 * voucher_record_size};
    for (Stream s : all_streams) {
      const auto i = static_cast<std::size_t>(s);
      original[i] = pattern_bytes(sizes[i], static_cast<int>(i) + 1);
      memory.put(path(s), original[i]);
      store.attach(s, memory.open(path(s), open_for_update), with_paths ? path(s) : "");
    }
  }
  static const char* path(Stream s) {
    const char* paths[4] = {"CONTROL.DAT", "ACCOUNTS.DAT", "TRANS.DAT", "VOUCHERS.DAT"};
    return paths[static_cast<std::size_t>(s)];
  }
  std::vector<std::uint8_t>& disk(Stream s) { return memory.edit(path(s)); }
  const std::vector<std::int64_t>& written_at(Stream s) const { return memory.written_at(path(s)); }
  std::array<RecordFile*, 4> files() {
    return {store.file(Stream::control), store.file(Stream::accounts), store.file(Stream::transactions),
            store.file(Stream::vouchers)};
  }

  // Changes a few bytes of record `n`.
  void change(Stream s, int n, std::size_t size) {
    std::vector<std::uint8_t> rec(size, 0);
    store.read_record(n, rec.data(), size, s);
    for (std::size_t k = 1; k < size; k += 3) rec[k] = static_cast<std::uint8_t>(rec[k] ^ 0x5A);
    ASSERT_EQ(store.write_record(n, rec.data(), size, s), 1);
  }
  void change_ranges() {
    change(Stream::control, 0, 64);
    change(Stream::accounts, 5, account_record_size);
    change(Stream::accounts, 250, account_record_size);
    change(Stream::transactions, 10, transaction_record_size);
    change(Stream::transactions, 12, transaction_record_size);
    change(Stream::transactions, 150, transaction_record_size);
    change(Stream::vouchers, 7, voucher_record_size);
  }
  void grow_tails() {
    std::vector<std::uint8_t> rec = pattern_bytes(transaction_record_size, 9);
    ASSERT_EQ(store.write_record(200, rec.data(), rec.size(), Stream::transactions), 1);
    ASSERT_EQ(store.write_record(201, rec.data(), rec.size(), Stream::transactions), 1);
    ASSERT_EQ(store.write_record(50, rec.data(), voucher_record_size, Stream::vouchers), 1);
  }
  // What one whole write-back leaves on disk: what the store holds, over
  // what it cannot reach.
  std::array<std::vector<std::uint8_t>, 4> expected() {
    std::array<std::vector<std::uint8_t>, 4> files;
    for (Stream s : all_streams) {
      const auto i = static_cast<std::size_t>(s);
      const ByteImage& bytes = store.bytes(s);
      files[i] = original[i];
      files[i].resize(std::max(files[i].size(), bytes.size()));
      std::copy(bytes.begin(), bytes.end(), files[i].begin());
    }
    return files;
  }
  void expect_disks(const std::vector<std::uint8_t> (&want)[4]) {
    for (Stream s : all_streams) EXPECT_EQ(disk(s), want[static_cast<std::size_t>(s)]) << static_cast<int>(s);
  }
  void expect_disks(const std::array<std::vector<std::uint8_t>, 4>& want) {
    for (Stream s : all_streams) EXPECT_EQ(disk(s), want[static_cast<std::size_t>(s)]) << static_cast<int>(s);
  }

  testing::MemoryDisk memory;
  Store store;
  std::vector<std::uint8_t> original[4];
};

struct Changes {
  const char* what;
  bool ranges;
  bool tails;
};
constexpr Changes change_cases[] = {{"changed ranges", true, false}, {"grown tails", false, true}, {"both", true, true}};

void apply(Books& books, const Changes& c) {
  if (c.ranges) books.change_ranges();
  if (c.tails) books.grow_tails();
}

// The books with ranges changed and tails grown, written back with an undo
// file at `name`; `undo` as read back from it.
void write_back_changed(Books& books, const std::string& name, UndoFile& undo) {
  books.change_ranges();
  books.grow_tails();
  std::optional<Stream> failed;
  std::string error;
  ASSERT_EQ(write_back_with_undo(books.store, name.c_str(), failed, error), WriteBackResult::done) << error;
  ASSERT_EQ(read_undo(name.c_str(), undo, error), UndoRead::ok) << error;
}

// The undo record keeps the bytes that change, not the unchanged ones the
// write-back writes between them: every kept range starts and ends on a
// changed byte, holds no unchanged stretch as long as a range header, and
// no two lie closer than that.
TEST(UndoRecord, KeepsOnlyTheChangedBytes) {
  Books books;
  books.change_ranges();  // every third byte of a few records
  UndoFile undo;
  std::string error;
  ASSERT_TRUE(make_undo(books.store, undo, error)) << error;
  std::size_t kept = 0;
  for (Stream s : all_streams) {
    const auto i = static_cast<std::size_t>(s);
    const ByteImage& now = books.store.bytes(s);
    const std::vector<std::uint8_t>& was = books.original[i];
    std::size_t changed = 0;
    // The store reaches only the control record of its file, not the tail.
    for (std::size_t b = 0; b < std::min(now.size(), was.size()); ++b) changed += now[b] != was[b];
    std::int64_t previous_end = -undo_range_header_size;
    for (std::size_t k = 0; k < undo.files[i].ranges.size(); ++k) {
      const UndoRange& r = undo.files[i].ranges[k];
      ASSERT_NE(r.size, 0u);
      const auto first = static_cast<std::size_t>(r.offset);
      const std::size_t last = first + r.size - 1;
      EXPECT_NE(now[first], was[first]);
      EXPECT_NE(now[last], was[last]);
      EXPECT_EQ(old_bytes(undo.files[i], k),
                std::vector<std::uint8_t>(was.begin() + r.offset, was.begin() + static_cast<std::ptrdiff_t>(last) + 1));
      EXPECT_GE(r.offset - previous_end, undo_range_header_size);
      // Inside a range, no stretch of unchanged bytes as long as a header.
      std::size_t unchanged = 0;
      for (std::size_t b = first; b <= last; ++b) {
        unchanged = now[b] == was[b] ? unchanged + 1 : 0;
        EXPECT_LT(unchanged, static_cast<std::size_t>(undo_range_header_size)) << "at " << b;
        if (unchanged >= static_cast<std::size_t>(undo_range_header_size)) break;
      }
      previous_end = static_cast<std::int64_t>(last) + 1;
      kept += r.size;
    }
    // Runs of every third byte are joined across their 2-byte gaps: about
    // three bytes kept per byte changed, never a whole 4 KiB write.
    EXPECT_LE(kept, 3 * 4 * 128u);
    EXPECT_GT(changed, 0u);
  }
}

TEST_F(UndoFileOnDisk, WriteBackThenRestoreGivesTheBooksBackExactly) {
  for (const Changes& c : change_cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(name());
    Books books;
    apply(books, c);
    const auto expected = books.expected();
    std::optional<Stream> failed;
    std::string error;
    ASSERT_EQ(write_back_with_undo(books.store, name().c_str(), failed, error), WriteBackResult::done) << error;
    EXPECT_EQ(failed, std::nullopt);
    EXPECT_EQ(error, "");
    books.expect_disks(expected);
    EXPECT_FALSE(exists(name() + ".new"));

    UndoFile undo;
    ASSERT_EQ(read(undo, error), UndoRead::ok) << error;
    EXPECT_TRUE(undo.complete);
    EXPECT_EQ(undo.files[2].path, "TRANS.DAT");
    EXPECT_EQ(undo.files[2].size_before, 200 * 80);
    EXPECT_EQ(undo.files[2].size_after, c.tails ? 202 * 80 : 200 * 80);
    // Every file whole, the control file's tail too, which no record
    // number reaches.
    EXPECT_EQ(undo.files[0].size_after, control_record_size + 16);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(undo.files[i].checked_size, undo.files[i].size_after);
    auto files = books.files();
    EXPECT_TRUE(books_match_undo(undo, files.data()));

    ASSERT_TRUE(restore_books(undo, files.data(), error)) << error;
    books.expect_disks(books.original);
    // Again, as after an interrupted restore: the same bytes.
    ASSERT_TRUE(restore_books(undo, files.data(), error)) << error;
    books.expect_disks(books.original);
    EXPECT_FALSE(books_match_undo(undo, files.data()));
  }

  // Nothing to write: no undo file, no write at all; an older undo file is
  // left as it is.
  write_file(name(), encode_undo(sample_undo()));
  Books books;
  // A record rewritten unchanged.
  std::vector<std::uint8_t> rec(transaction_record_size);
  books.store.read_record(4, rec.data(), rec.size(), Stream::transactions);
  books.store.write_record(4, rec.data(), rec.size(), Stream::transactions);
  std::optional<Stream> failed;
  std::string error;
  EXPECT_EQ(write_back_with_undo(books.store, name().c_str(), failed, error), WriteBackResult::done);
  for (Stream s : all_streams) EXPECT_TRUE(books.written_at(s).empty());
  EXPECT_EQ(read_file(name()), encode_undo(sample_undo()));
}

// The writes of one whole write-back, file by file in write-back order.
std::vector<int> writes_per_file(const Changes& c, const std::string& undo_name) {
  Books books;
  apply(books, c);
  std::optional<Stream> failed;
  std::string error;
  EXPECT_EQ(write_back_with_undo(books.store, undo_name.c_str(), failed, error), WriteBackResult::done);
  std::vector<int> counts;
  for (Stream s : write_back_order) counts.push_back(static_cast<int>(books.written_at(s).size()));
  return counts;
}

// Makes the `n`th write of the write-back (counted over all files) fail, with
// `torn` of its bytes put in place first; hands back the file it falls in.
std::optional<Stream> fail_write(Books& books, const std::vector<int>& counts, int n, std::size_t torn) {
  const int nth = n + 1;
  for (std::size_t k = 0; k < 4; ++k) {
    if (n < counts[k]) {
      books.memory.tear(nth, torn);
      return write_back_order[k];
    }
    n -= counts[k];
  }
  return std::nullopt;
}

TEST_F(UndoFileOnDisk, AWriteFailingAnywhereLeavesTheBooksAsTheyWere) {
  for (const Changes& c : change_cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int> counts = writes_per_file(c, name());
    const int total = counts[0] + counts[1] + counts[2] + counts[3];
    // At least two files written, so that failures fall before and after a
    // file that went through (a grown tail is one write per file).
    ASSERT_GE(total, 2);
    for (int n = 0; n <= total; ++n) {
      for (std::size_t torn : {std::size_t{0}, std::size_t{5}}) {
        SCOPED_TRACE("write " + std::to_string(n) + ", torn " + std::to_string(torn));
        std::filesystem::remove_all(name());
        Books books;
        apply(books, c);
        const auto expected = books.expected();
        std::optional<Stream> failing = fail_write(books, counts, n, torn);
        std::optional<Stream> failed;
        std::string error;
        WriteBackResult result = write_back_with_undo(books.store, name().c_str(), failed, error);
        EXPECT_EQ(failed, failing);
        if (!failing) {
          EXPECT_EQ(result, WriteBackResult::done);
          books.expect_disks(expected);
          EXPECT_TRUE(exists(name()));
        } else {
          EXPECT_EQ(result, WriteBackResult::failed_and_restored) << error;
          books.expect_disks(books.original);
          EXPECT_FALSE(exists(name()));
        }
        EXPECT_FALSE(exists(name() + ".new"));
      }
    }

    // A file that cannot be synced cannot be put back either: the undo file
    // stays, incomplete, and the next run puts the books back from it.
    for (std::size_t k = 0; k < 4; ++k) {
      const Stream s = write_back_order[k];
      SCOPED_TRACE(static_cast<int>(s));
      std::filesystem::remove_all(name());
      Books books;
      apply(books, c);
      books.memory.fail_syncs_of(Books::path(s));
      std::optional<Stream> failed;
      std::string error;
      WriteBackResult result = write_back_with_undo(books.store, name().c_str(), failed, error);
      if (counts[k] == 0) {
        // A file with nothing to write is never synced.
        EXPECT_EQ(result, WriteBackResult::done);
        continue;
      }
      EXPECT_EQ(result, WriteBackResult::failed_not_restored);
      EXPECT_EQ(failed, s);
      EXPECT_NE(error.find(books.store.path(s)), std::string::npos) << error;
      books.memory.clear_faults();
      UndoFile undo;
      ASSERT_EQ(read(undo, error), UndoRead::ok) << error;
      EXPECT_FALSE(undo.complete);
      auto files = books.files();
      ASSERT_TRUE(restore_books(undo, files.data(), error)) << error;
      books.expect_disks(books.original);
    }
  }
}

TEST_F(UndoFileOnDisk, AWriteBackKilledAnywhereIsUndoneFromTheFile) {
  for (const Changes& c : change_cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int> counts = writes_per_file(c, name());
    const int total = counts[0] + counts[1] + counts[2] + counts[3];
    for (int n = 0; n <= total; ++n) {
      SCOPED_TRACE("killed at write " + std::to_string(n));
      std::filesystem::remove_all(name());
      Books books;
      apply(books, c);
      UndoFile made;
      std::string error;
      ASSERT_TRUE(make_undo(books.store, made, error)) << error;
      ASSERT_TRUE(write_undo(made, name().c_str(), error)) << error;
      // The write-back as far as the kill: the nth write half done, nothing
      // after it, no mark.
      fail_write(books, counts, n, 7);
      for (Stream s : write_back_order)
        if (!books.store.write_plan(s, books.store.plan(s))) break;

      // The next run.
      UndoFile undo;
      ASSERT_EQ(read(undo, error), UndoRead::ok) << error;
      EXPECT_FALSE(undo.complete);
      auto files = books.files();
      EXPECT_TRUE(books_fit_interrupted_write_back(undo, files.data(), error)) << error;
      // Its restore killed too, at the first file it syncs, then run again.
      for (Stream s : all_streams) books.memory.fail_syncs_of(Books::path(s));
      EXPECT_FALSE(restore_books(undo, files.data(), error));
      books.memory.clear_faults();
      EXPECT_TRUE(books_fit_interrupted_write_back(undo, files.data(), error)) << error;
      ASSERT_TRUE(restore_books(undo, files.data(), error)) << error;
      books.expect_disks(books.original);
    }
  }
}

TEST_F(UndoFileOnDisk, OldBytesThatWereNeverLoadedAreReadOrTheUndoFails) {
  const std::int64_t stop = 100 * transaction_record_size + 13;
  std::vector<std::uint8_t> rec = pattern_bytes(transaction_record_size, 9);
  {
    // Loading stopped at a device error that is still there: the old bytes
    // of record 150 cannot be had, and nothing is written.
    Books books;
    books.memory.fail_reads_from("TRANS.DAT", stop);
    books.store.attach(Stream::transactions, books.memory.open("TRANS.DAT", open_for_update), "TRANS.DAT");
    ASSERT_LT(books.store.loaded(Stream::transactions).size(), books.original[2].size());
    books.change(Stream::accounts, 5, account_record_size);
    ASSERT_EQ(books.store.write_record(150, rec.data(), rec.size(), Stream::transactions), 1);
    UndoFile undo;
    std::string error;
    EXPECT_FALSE(make_undo(books.store, undo, error));
    EXPECT_NE(error.find("TRANS.DAT"), std::string::npos) << error;
    std::optional<Stream> failed;
    EXPECT_EQ(write_back_with_undo(books.store, name().c_str(), failed, error), WriteBackResult::undo_not_written);
    books.expect_disks(books.original);
    EXPECT_FALSE(exists(name()));
  }
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "readable now" : "still unreadable");
    std::filesystem::remove_all(name());
    Books books;
    books.memory.fail_reads_from("TRANS.DAT", stop);
    books.store.attach(Stream::transactions, books.memory.open("TRANS.DAT", open_for_update), "TRANS.DAT");
    ASSERT_EQ(books.store.loaded(Stream::transactions).size(), static_cast<std::size_t>(stop));
    if (readable) books.memory.fail_reads_from("TRANS.DAT", -1);
    // An append past the end needs no old bytes, and leaves the bytes between
    // loading's end and it as they are on disk.
    ASSERT_EQ(books.store.write_record(200, rec.data(), rec.size(), Stream::transactions), 1);
    // Record 100 straddles where loading stopped: its old bytes are part
    // loaded, part read.
    if (readable) {
      ASSERT_EQ(books.store.write_record(150, rec.data(), rec.size(), Stream::transactions), 1);
      ASSERT_EQ(books.store.write_record(100, rec.data(), rec.size(), Stream::transactions), 1);
    }
    std::vector<std::uint8_t> expected = books.original[2];
    if (readable) std::copy(rec.begin(), rec.end(), expected.begin() + 150 * 80);
    if (readable) std::copy(rec.begin(), rec.end(), expected.begin() + 100 * 80);
    expected.insert(expected.end(), rec.begin(), rec.end());

    std::optional<Stream> failed;
    std::string error;
    ASSERT_EQ(write_back_with_undo(books.store, name().c_str(), failed, error), WriteBackResult::done) << error;
    EXPECT_EQ(books.disk(Stream::transactions), expected);
    UndoFile undo;
    ASSERT_EQ(read(undo, error), UndoRead::ok) << error;
    // What cannot be read cannot be vouched for.
    EXPECT_EQ(undo.files[2].checked_size, readable ? 201 * 80 : stop);
    auto files = books.files();
    EXPECT_TRUE(books_match_undo(undo, files.data()));
    books.memory.fail_reads_from("TRANS.DAT", -1);
    ASSERT_TRUE(restore_books(undo, files.data(), error)) << error;
    books.expect_disks(books.original);
  }
}

TEST_F(UndoFileOnDisk, BooksMatchOnlyWhileEveryFileHoldsWhatTheRunLeft) {
  Books books;
  UndoFile undo;
  ASSERT_NO_FATAL_FAILURE(write_back_changed(books, name(), undo));
  auto files = books.files();
  ASSERT_TRUE(books_match_undo(undo, files.data()));
  for (Stream s : all_streams) {
    std::vector<std::uint8_t>& disk = books.disk(s);
    const std::size_t size = disk.size();
    const UndoEntry& e = undo.files[static_cast<std::size_t>(s)];
    const auto checked = static_cast<std::size_t>(e.checked_size);
    ASSERT_FALSE(e.ranges.empty());
    // The first byte, one the run wrote, one it did not, the last checked.
    const auto written = static_cast<std::size_t>(e.ranges[0].offset) + 1;
    for (std::size_t at : {std::size_t{0}, written, checked / 2 + 3, checked - 1}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(s)) + " at " + std::to_string(at));
      disk[at] ^= 0x01;
      EXPECT_FALSE(books_match_undo(undo, files.data()));
      disk[at] ^= 0x01;
      EXPECT_TRUE(books_match_undo(undo, files.data()));
    }
    const std::uint8_t last = disk.back();
    disk.push_back(0);
    EXPECT_FALSE(books_match_undo(undo, files.data()));
    disk.resize(size - 1);
    EXPECT_FALSE(books_match_undo(undo, files.data()));
    disk.push_back(last);
    EXPECT_TRUE(books_match_undo(undo, files.data()));
  }
  // The control file's tail, which no run can reach or change, is checked
  // all the same: an undo puts back what the run found, over all of it.
  books.disk(Stream::control).back() ^= 0x01;
  EXPECT_FALSE(books_match_undo(undo, files.data()));
}

// An undo file that an earlier build wrote (version 2) carries checksum64
// sums: they are still the ones its books and pieces are held to, and the
// file's own seal is checked with them.
TEST_F(UndoFileOnDisk, AVersion2FileIsHeldToItsOwnSums) {
  Books books;
  UndoFile undo;
  ASSERT_NO_FATAL_FAILURE(write_back_changed(books, name(), undo));
  ASSERT_EQ(undo.version, 3u);
  std::string error;
  // The same undo file as the earlier build made it.
  UndoFile old = undo;
  old.version = 2;
  for (Stream s : all_streams) {
    const auto i = static_cast<std::size_t>(s);
    UndoEntry& e = old.files[i];
    const std::vector<std::uint8_t>& now = books.disk(s);
    e.checksum = checksum64(now.data(), static_cast<std::size_t>(e.checked_size));
    for (WrittenPiece& p : e.written) {
      const auto at = static_cast<std::size_t>(p.offset), size = static_cast<std::size_t>(p.size);
      p.checksum = checksum64(now.data() + at, size);
      if (p.offset < e.size_before) p.old_checksum = checksum64(books.original[i].data() + at, size);
    }
  }
  std::vector<std::uint8_t> bytes = encode_undo(old);
  EXPECT_EQ(u32_at(bytes, 8), 2u);
  UndoFile back;
  ASSERT_TRUE(decode_undo(bytes, back, error)) << error;
  EXPECT_EQ(back.version, 2u);
  auto files = books.files();
  EXPECT_TRUE(books_match_undo(back, files.data()));
  EXPECT_TRUE(books_fit_interrupted_write_back(back, files.data(), error)) << error;
  // Read as version 3, the same sums fit nothing, and the seal is wrong.
  back.version = 3;
  EXPECT_FALSE(books_match_undo(back, files.data()));
  EXPECT_FALSE(books_fit_interrupted_write_back(back, files.data(), error));
  bytes[8] = 3;
  EXPECT_FALSE(decode_undo(bytes, back, error));
  // And the file as this build wrote it fits the books under its own sums.
  EXPECT_TRUE(books_match_undo(undo, files.data()));
  EXPECT_TRUE(books_fit_interrupted_write_back(undo, files.data(), error)) << error;
}

TEST_F(UndoFileOnDisk, NoUndoFileWithoutPaths) {
  Books books(false);
  books.change_ranges();
  std::optional<Stream> failed;
  std::string error;
  EXPECT_EQ(write_back_with_undo(books.store, name().c_str(), failed, error), WriteBackResult::undo_not_written);
  EXPECT_NE(error.find("path"), std::string::npos) << error;
  books.expect_disks(books.original);
  EXPECT_FALSE(exists(name()));
}

// What another program wrote after a write-back was cut short is never
// rolled back over: a piece that holds neither its old nor its new bytes,
// beside the one a kill cut short, or a length the write-back never made.
TEST_F(UndoFileOnDisk, ARollbackFitsOnlyWhatTheWriteBackCanHaveLeft) {
  const Changes c = change_cases[2];
  const std::vector<int> counts = writes_per_file(c, name());
  const int total = counts[0] + counts[1] + counts[2] + counts[3];
  // A byte that is neither what the file held nor what the repair wrote.
  auto neither = [](std::uint8_t was, std::uint8_t made) {
    std::uint8_t v = 0;
    while (v == was || v == made) ++v;
    return v;
  };
  for (int n = 0; n <= total; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    std::filesystem::remove_all(name());
    Books books;
    apply(books, c);
    UndoFile undo;
    std::string error;
    ASSERT_TRUE(make_undo(books.store, undo, error)) << error;
    fail_write(books, counts, n, 7);
    for (Stream s : write_back_order)
      if (!books.store.write_plan(s, books.store.plan(s))) break;
    auto files = books.files();
    ASSERT_TRUE(books_fit_interrupted_write_back(undo, files.data(), error)) << error;
    // Two records written since, one into the accounts file, one into the
    // vouchers file: no single kill leaves that.
    const std::size_t a = 5 * account_record_size + 1, v = 7 * voucher_record_size + 1;
    std::vector<std::uint8_t>& accounts = books.disk(Stream::accounts);
    std::vector<std::uint8_t>& vouchers = books.disk(Stream::vouchers);
    const std::uint8_t was_a = accounts[a], was_v = vouchers[v];
    accounts[a] = neither(books.original[1][a], books.store.bytes(Stream::accounts)[a]);
    vouchers[v] = neither(books.original[3][v], books.store.bytes(Stream::vouchers)[v]);
    EXPECT_FALSE(books_fit_interrupted_write_back(undo, files.data(), error));
    accounts[a] = was_a;
    vouchers[v] = was_v;
    // Grown past what the write-back makes.
    for (Stream s : all_streams) {
      SCOPED_TRACE(static_cast<int>(s));
      const UndoEntry& e = undo.files[static_cast<std::size_t>(s)];
      const std::size_t length = books.disk(s).size();
      books.disk(s).resize(static_cast<std::size_t>(e.size_after) + 1);
      EXPECT_FALSE(books_fit_interrupted_write_back(undo, files.data(), error));
      EXPECT_NE(error.find(e.path), std::string::npos) << error;
      books.disk(s).resize(length);
    }
    ASSERT_TRUE(books_fit_interrupted_write_back(undo, files.data(), error)) << error;
  }
  // Killed before the mark: a change to any written byte does not fit, but
  // in the very first piece a rollback puts back (the control record) or the
  // last the write-back writes (the same), where a kill can leave one
  // piece of its own; one the run never wrote is not its business.
  Books books;
  apply(books, c);
  std::optional<Stream> failed;
  std::string error;
  ASSERT_EQ(write_back_with_undo(books.store, name().c_str(), failed, error), WriteBackResult::done) << error;
  UndoFile undo;
  ASSERT_EQ(read(undo, error), UndoRead::ok) << error;
  undo.complete = false;
  auto files = books.files();
  ASSERT_TRUE(books_fit_interrupted_write_back(undo, files.data(), error)) << error;
  for (Stream s : all_streams) {
    const UndoEntry& e = undo.files[static_cast<std::size_t>(s)];
    std::vector<std::uint8_t>& disk = books.disk(s);
    for (const WrittenPiece& p : e.written) {
      SCOPED_TRACE(std::to_string(static_cast<int>(s)) + " at " + std::to_string(p.offset));
      const auto at = static_cast<std::size_t>(p.offset + p.size - 1);
      disk[at] ^= 0x40;
      EXPECT_EQ(books_fit_interrupted_write_back(undo, files.data(), error), s == Stream::control);
      disk[at] ^= 0x40;
    }
  }
  std::vector<std::uint8_t>& disk = books.disk(Stream::transactions);
  disk[3] ^= 0x40;
  EXPECT_TRUE(books_fit_interrupted_write_back(undo, files.data(), error)) << error;
  // A file cut back below its size before the run.
  disk.resize(100);
  EXPECT_FALSE(books_fit_interrupted_write_back(undo, files.data(), error));
  // An undo file of the earlier version knows no written pieces.
  undo.version = 1;
  EXPECT_TRUE(books_fit_interrupted_write_back(undo, files.data(), error));
}

TEST_F(UndoFileOnDisk, NothingIsWrittenOverBooksChangedSinceTheyWereLoaded) {
  const struct {
    const char* what;
    std::function<void(Books&)> change;
  } cases[] = {
      {"a byte of a written record", [](Books& b) { b.disk(Stream::accounts)[5 * account_record_size + 1] ^= 1; }},
      {"a byte nothing writes", [](Books& b) { b.disk(Stream::vouchers)[2] ^= 1; }},
      {"a file cut", [](Books& b) { b.disk(Stream::transactions).resize(4874); }},
      {"a file grown", [](Books& b) { b.disk(Stream::control).push_back(0); }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(name());
    Books books;
    books.change_ranges();
    change(books);
    std::array<std::vector<std::uint8_t>, 4> now;
    for (Stream s : all_streams) now[static_cast<std::size_t>(s)] = books.disk(s);
    std::string why;
    EXPECT_FALSE(books_as_loaded(books.store, why));
    EXPECT_FALSE(why.empty());
    std::optional<Stream> failed;
    std::string error;
    bool reported = false;
    EXPECT_EQ(write_back_with_undo(books.store, name().c_str(), failed, error,
                                   {[&] { return reported = true; }, [&] { return reported = true; }}),
              WriteBackResult::books_changed);
    EXPECT_FALSE(reported);
    books.expect_disks(now);
    for (Stream s : all_streams) EXPECT_TRUE(books.written_at(s).empty());
    EXPECT_FALSE(exists(name()));
    // The undo file is written while the books are read back: it goes again.
    EXPECT_FALSE(exists(name() + ".new"));
    // Changed books are told before an undo file that cannot be written.
    EXPECT_EQ(write_back_with_undo(books.store, (name() + "/no/keldrune.undo").c_str(), failed, error, {}),
              WriteBackResult::books_changed);
  }
  Books books;
  books.change_ranges();
  std::string why;
  EXPECT_TRUE(books_as_loaded(books.store, why)) << why;
}

// The last write (the report) puts its bytes in after every ledger file's
// and before any of them is synced, and is synced after them and before the
// mark; when either half fails, the books are put back like after any failed
// write.
TEST_F(UndoFileOnDisk, TheLastWriteIsPartOfTheWriteBack) {
  enum class Fails { none, write, sync };
  for (Fails fails : {Fails::none, Fails::write, Fails::sync}) {
    SCOPED_TRACE(static_cast<int>(fails));
    std::filesystem::remove_all(name());
    Books books;
    apply(books, change_cases[2]);
    const auto expected = books.expected();
    int files = 0;
    for (Stream s : all_streams) {
      const FilePlan plan = books.store.plan(s);
      files += !plan.ranges.empty() || plan.size_after != plan.size_before;
    }
    ASSERT_GT(files, 1);
    std::optional<Stream> failed;
    std::string error;
    int writes = 0, syncs = 0, meanwhile = 0;
    int syncs_at_write = -1, syncs_at_sync = -1;
    auto undo_pending = [&] {
      UndoFile undo;
      std::string why;
      EXPECT_EQ(read(undo, why), UndoRead::ok) << why;
      EXPECT_FALSE(undo.complete);
    };
    const LastWrite last{[&] {
                           ++writes;
                           books.expect_disks(expected);
                           EXPECT_EQ(meanwhile, 0);
                           undo_pending();
                           syncs_at_write = books.memory.calls(testing::DiskCall::sync);
                           return fails != Fails::write;
                         },
                         [&] {
                           ++syncs;
                           books.expect_disks(expected);
                           undo_pending();
                           syncs_at_sync = books.memory.calls(testing::DiskCall::sync);
                           return fails != Fails::sync;
                         }};
    WriteBackResult result =
        write_back_with_undo(books.store, name().c_str(), failed, error, last, [&] { ++meanwhile; });
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(syncs, fails == Fails::write ? 0 : 1);
    EXPECT_EQ(meanwhile, fails == Fails::write ? 0 : 1);
    EXPECT_EQ(failed, std::nullopt);
    // Every ledger file is synced between the two halves.
    if (fails != Fails::write) {
      EXPECT_EQ(syncs_at_sync, syncs_at_write + files);
    }
    if (fails == Fails::none) {
      EXPECT_EQ(result, WriteBackResult::done);
      books.expect_disks(expected);
      UndoFile undo;
      ASSERT_EQ(read(undo, error), UndoRead::ok) << error;
      EXPECT_TRUE(undo.complete);
    } else {
      EXPECT_EQ(result, WriteBackResult::failed_and_restored);
      books.expect_disks(books.original);
      EXPECT_FALSE(exists(name()));
    }
  }
  // With nothing to write it is still the one write there is, both halves.
  for (bool sync_fails : {false, true}) {
    Books books;
    std::optional<Stream> failed;
    std::string error;
    int halves = 0;
    EXPECT_EQ(write_back_with_undo(books.store, name().c_str(), failed, error,
                                   {[&] { return ++halves > 0; }, [&] { return ++halves > 0 && !sync_fails; }}),
              sync_fails ? WriteBackResult::failed_and_restored : WriteBackResult::done);
    EXPECT_EQ(halves, 2);
    books.expect_disks(books.original);
  }
}

// Work meanwhile comes once, with every file's bytes written and none of
// them synced yet; not at all when a write fails or nothing is written.
TEST_F(UndoFileOnDisk, TheWorkMeanwhileComesBetweenTheWritesAndTheSyncs) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "written" : "a write failed");
    std::filesystem::remove_all(name());
    Books books;
    apply(books, change_cases[2]);
    const auto expected = books.expected();
    int files = 0;
    for (Stream s : all_streams) {
      const FilePlan plan = books.store.plan(s);
      files += !plan.ranges.empty() || plan.size_after != plan.size_before;
    }
    ASSERT_GT(files, 1);
    if (!ok) books.memory.fail(testing::DiskCall::write, 2);
    const int syncs_before = books.memory.calls(testing::DiskCall::sync);
    int calls = 0;
    int syncs_then = -1;
    int syncs_at_report = -1;
    std::optional<Stream> failed;
    std::string error;
    WriteBackResult result = write_back_with_undo(
        books.store, name().c_str(), failed, error,
        {nullptr,
         [&] {
           syncs_at_report = books.memory.calls(testing::DiskCall::sync);
           return true;
         }},
        [&] {
          ++calls;
          books.expect_disks(expected);
          syncs_then = books.memory.calls(testing::DiskCall::sync);
        });
    if (ok) {
      EXPECT_EQ(result, WriteBackResult::done);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(syncs_then, syncs_before);
      EXPECT_EQ(syncs_at_report, syncs_before + files);
    } else {
      EXPECT_EQ(result, WriteBackResult::failed_and_restored);
      EXPECT_EQ(calls, 0);
      books.expect_disks(books.original);
    }
  }
  Books books;
  std::optional<Stream> failed;
  std::string error;
  int calls = 0;
  EXPECT_EQ(write_back_with_undo(books.store, name().c_str(), failed, error, {}, [&] { ++calls; }),
            WriteBackResult::done);
  EXPECT_EQ(calls, 0);
}

TEST(UndoChecksum, APieceAtATimeGivesTheSameValue) {
  std::vector<std::uint8_t> bytes = pattern_bytes(5000, 3);
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{31}, std::size_t{32}, std::size_t{100},
                           bytes.size()}) {
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{32}, std::size_t{33}, std::size_t{4096}}) {
      SCOPED_TRACE(std::to_string(size) + " by " + std::to_string(step));
      Checksum64 sum(9);
      for (std::size_t at = 0; at < size; at += step) sum.add(bytes.data() + at, std::min(step, size - at));
      EXPECT_EQ(sum.value(), checksum64(bytes.data(), size, 9));
    }
  }
}

}  // namespace
}  // namespace keldrune
