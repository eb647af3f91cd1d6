#include "testkit/memory_disk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace keldrune::testing {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

bool write(RecordFile& file, std::int64_t offset, const std::string& text) {
  return file.write_at(offset, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(MemoryDisk, ACrashKeepsOnlyWhatWasSynced) {
  MemoryDisk disk;
  disk.put("A.DAT", bytes_of("aaaa"));
  disk.put("B.DAT", bytes_of("bbbb"));
  {
    auto a = disk.open("A.DAT", open_for_update);
    auto b = disk.open("./B.DAT", open_for_update);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(write(*a, 1, "XY") && a->sync());
    ASSERT_TRUE(write(*b, 2, "ZZZ"));  // past the end: grown, never synced
    EXPECT_EQ(disk.bytes("B.DAT"), bytes_of("bbZZZ"));
    // A new file synced, and renamed over another; only the first directory
    // sync counts.
    auto n = disk.open("new", create_new_file);
    ASSERT_TRUE(n && write(*n, 0, "new") && n->sync() && n->close());
    ASSERT_TRUE(disk.rename("new", "C.DAT"));
    ASSERT_TRUE(disk.sync_directory("."));
    ASSERT_TRUE(disk.unlink("A.DAT"));  // not synced: it comes back
    ASSERT_TRUE(disk.rename("C.DAT", "D.DAT"));
    disk.crash();
    // Handles from before the crash are dead.
    EXPECT_FALSE(write(*a, 0, "q"));
    EXPECT_EQ(errno, EBADF);
  }
  EXPECT_EQ(disk.bytes("A.DAT"), bytes_of("aXYa"));
  EXPECT_EQ(disk.bytes("B.DAT"), bytes_of("bbbb"));
  EXPECT_EQ(disk.bytes("C.DAT"), bytes_of("new"));
  EXPECT_FALSE(disk.exists("D.DAT"));
  EXPECT_FALSE(disk.exists("new"));
  EXPECT_EQ(disk.names(), (std::vector<std::string>{"A.DAT", "B.DAT", "C.DAT"}));
}

TEST(MemoryDisk, FaultsStrikeTheNthCallOfTheirKind) {
  MemoryDisk disk;
  disk.put("F", bytes_of("0123456789"));
  auto f = disk.open("F", open_for_update);
  ASSERT_TRUE(f);
  disk.fail(DiskCall::write, 2);
  disk.tear(3, 2);
  EXPECT_TRUE(write(*f, 0, "a"));
  EXPECT_FALSE(write(*f, 1, "b"));
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(write(*f, 4, "cdef"));  // torn: two bytes put
  EXPECT_TRUE(write(*f, 9, "g"));
  EXPECT_EQ(disk.bytes("F"), bytes_of("a123cd678g"));
  EXPECT_EQ(disk.calls(DiskCall::write), 4);
  EXPECT_TRUE(disk.struck());

  // For good: every sync from the second on.
  disk.clear_faults();
  EXPECT_FALSE(disk.struck());
  disk.fail(DiskCall::sync, 2, true);
  EXPECT_TRUE(f->sync());
  EXPECT_FALSE(f->sync());
  EXPECT_FALSE(f->sync());
  EXPECT_TRUE(write(*f, 0, "z"));

  // The power cut: the call it strikes, and every call after it of any kind.
  disk.clear_faults();
  disk.cut_power(DiskCall::write, 1, 1);
  EXPECT_FALSE(write(*f, 0, "AB"));
  EXPECT_FALSE(f->sync());
  EXPECT_FALSE(disk.open("F", open_for_reading));
  EXPECT_FALSE(disk.rename("F", "G"));
  EXPECT_EQ(disk.bytes("F"), bytes_of("A123cd678g"));
  disk.crash();
  EXPECT_EQ(disk.bytes("F"), bytes_of("a123cd678g"));  // as the first sync left it
  EXPECT_TRUE(disk.open("F", open_for_reading));
}

TEST(MemoryDisk, OpensLocksAndLooksUpAsTheSystemDoes) {
  MemoryDisk disk("/srv/books");
  disk.put("kconfig.dat", bytes_of("c"));
  disk.put("/srv/other/X.DAT", bytes_of("x"));
  EXPECT_FALSE(disk.open("missing", open_for_reading));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(disk.open("kconfig.dat", create_new_file));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(disk.open("nodir/f", create_or_open_for_writing));
  auto ro = disk.open("kconfig.dat", open_for_reading);
  ASSERT_TRUE(ro);
  EXPECT_FALSE(write(*ro, 0, "w"));
  EXPECT_EQ(errno, EBADF);

  FileInfo a, b;
  ASSERT_TRUE(disk.stat("../books/./kconfig.dat", a));
  ASSERT_TRUE(ro->info(b));
  EXPECT_TRUE(a.regular);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.links, 1u);
  ASSERT_TRUE(disk.stat("/srv", a));
  EXPECT_FALSE(a.regular);
  EXPECT_EQ(disk.real_path("../other/X.DAT"), "/srv/other/X.DAT");
  EXPECT_EQ(disk.working_directory(), "/srv/books");
  std::vector<std::string> listed;
  disk.list_directory("/srv", [&](std::string_view name) {
    listed.emplace_back(name);
    return true;
  });
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "books", "other"}));

  // Shared locks go together; an exclusive one waits for none. The process's
  // end lets go of what it held.
  auto other = disk.open("kconfig.dat", open_for_reading);
  EXPECT_TRUE(ro->lock(LockMode::shared));
  EXPECT_TRUE(other->lock(LockMode::shared));
  auto third = disk.open("kconfig.dat", open_for_update);
  EXPECT_FALSE(third->lock(LockMode::exclusive));
  EXPECT_EQ(errno, EWOULDBLOCK);
  disk.hold(std::move(ro));
  other.reset();
  EXPECT_FALSE(third->lock(LockMode::exclusive));
  disk.end_process();
  EXPECT_TRUE(third->lock(LockMode::exclusive));
}

TEST(MemoryDisk, ABadSpotStopsEveryReadThere) {
  MemoryDisk disk;
  disk.put("T.DAT", bytes_of("0123456789"));
  disk.fail_reads_from("T.DAT", 6);
  auto f = disk.open("T.DAT", open_for_update);
  ASSERT_TRUE(f);
  std::vector<std::uint8_t> got;
  errno = 0;
  EXPECT_FALSE(f->load(got, 100));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(got, bytes_of("012345"));
  EXPECT_TRUE(f->load(got, 6));  // a limit short of it never meets it
  EXPECT_EQ(got, bytes_of("012345"));
  std::uint8_t buffer[8] = {};
  EXPECT_TRUE(f->read_at(2, buffer, 4));
  EXPECT_FALSE(f->read_at(3, buffer, 4));
  EXPECT_EQ(f->read_some(4, buffer, 8), 2);  // short, up to the spot
  EXPECT_EQ(f->read_some(6, buffer, 8), -1);
  EXPECT_EQ(f->read_some(10, buffer, 8), 0);
  // Writes still go, and the bytes past it are there for whoever looks.
  EXPECT_TRUE(write(*f, 8, "xy"));
  EXPECT_EQ(disk.bytes("T.DAT"), bytes_of("01234567xy"));
}

// One file's switches touch only that file; what went through is told by
// offset, and an edit in place is seen by a handle open on it.
TEST(MemoryDisk, OneFileFailsAndIsWatchedAlone) {
  MemoryDisk disk;
  disk.put("A.DAT", bytes_of("aaaa"));
  disk.put("B.DAT", bytes_of("bbbb"));
  auto a = disk.open("A.DAT", open_for_update);
  auto b = disk.open("B.DAT", create_or_open_for_appending);
  ASSERT_TRUE(a && b);
  disk.fail_writes_to("A.DAT");
  disk.fail_syncs_of("B.DAT");
  errno = 0;
  EXPECT_FALSE(write(*a, 1, "xy"));
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(a->resize(1));
  EXPECT_TRUE(a->sync());
  EXPECT_TRUE(write(*b, 0, "yz"));  // appended
  EXPECT_EQ(b->append(bytes_of("!").data(), 1), 1);
  EXPECT_FALSE(b->sync());
  EXPECT_TRUE(disk.struck());
  EXPECT_EQ(disk.bytes("A.DAT"), bytes_of("aaaa"));
  EXPECT_EQ(disk.bytes("B.DAT"), bytes_of("bbbbyz!"));
  EXPECT_TRUE(disk.written_at("A.DAT").empty());
  EXPECT_EQ(disk.written_at("B.DAT"), (std::vector<std::int64_t>{4, 6}));

  disk.clear_faults();
  EXPECT_TRUE(write(*a, 3, "xy"));
  EXPECT_TRUE(write(*a, 0, "z"));
  EXPECT_TRUE(b->sync());
  EXPECT_EQ(disk.written_at("A.DAT"), (std::vector<std::int64_t>{3, 0}));
  disk.edit("A.DAT")[1] = 'q';
  std::uint8_t got[5] = {};
  ASSERT_TRUE(a->read_at(0, got, 5));
  EXPECT_EQ(std::string(got, got + 5), "zqaxy");
  // A file put afresh starts with no writes and no switches.
  disk.fail_writes_to("A.DAT");
  disk.put("A.DAT", bytes_of("new"));
  auto again = disk.open("A.DAT", open_for_update);
  EXPECT_TRUE(write(*again, 0, "N"));
  EXPECT_EQ(disk.written_at("A.DAT"), (std::vector<std::int64_t>{0}));
}

}  // namespace
}  // namespace keldrune::testing
