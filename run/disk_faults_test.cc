// The write-back with its undo file and the report, then the next run's
// rollback and --undo, on the disk's twin: each call of each kind fails in
// turn, or a write is torn, with and without the power going right after. The
// books must end byte for byte as they were or as the repair left them, and
// which of the two follows from what the first run was told.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/disk.h"
#include "ledger/open_files.h"
#include "ledger/undo_books.h"
#include "ledger/undo_file.h"
#include "run/report.h"
#include "support/run_end.h"
#include "testkit/ledger_builder.h"
#include "testkit/memory_disk.h"

namespace keldrune::testing {
namespace {

using Files = std::vector<std::vector<std::uint8_t>>;

const char* const ledger_names[] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};

// A few bytes of record `n` changed, so that every file has ranges to write.
void change(Store& store, Stream s, int n, std::size_t size) {
  std::vector<std::uint8_t> rec(size, 0);
  store.read_record(n, rec.data(), size, s);
  for (std::size_t k = 1; k < size; k += 3) rec[k] = static_cast<std::uint8_t>(rec[k] ^ 0x5A);
  ASSERT_EQ(store.write_record(n, rec.data(), size, s), 1);
}

struct Fault {
  DiskCall kind;
  int nth;
  std::optional<std::size_t> torn;  // a write that puts this many bytes, then fails
  bool power = false;               // the power goes there: no call after it goes through
};

std::string describe(const Fault& f) {
  static const char* const kinds[] = {"open", "read", "write", "sync", "rename", "unlink", "lock", "dir sync"};
  return std::string(f.power ? "power cut at " : "") + kinds[static_cast<int>(f.kind)] + " " +
         std::to_string(f.nth) + (f.torn ? " torn after " + std::to_string(*f.torn) : "");
}

class WriteBackFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    books_ = sample_books().files();
    MemoryDisk disk;
    UseDisk use(disk);
    put_books(disk);
    int before[disk_call_kinds];
    repair(disk, nullptr, before);
    EXPECT_EQ(result_, WriteBackResult::done) << error_;
    for (int k = 0; k < disk_call_kinds; ++k) clean_calls_[k] = disk.calls(static_cast<DiskCall>(k)) - before[k];
    original_ = ledger(books_);
    repaired_ = ledger(disk);
    report_ = *disk.bytes("keldrune.prn");
    ASSERT_NE(original_, repaired_);
    ASSERT_FALSE(report_.empty());
  }

  void put_books(MemoryDisk& disk) {
    for (const auto& [name, bytes] : books_) disk.put(name, bytes);
  }
  static Files ledger(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
    Files out;
    for (std::size_t i = 1; i < files.size(); ++i) out.push_back(files[i].second);
    return out;
  }
  static Files ledger(const MemoryDisk& disk) {
    Files out;
    for (const char* name : ledger_names) out.push_back(disk.bytes(name).value_or(std::vector<std::uint8_t>{}));
    return out;
  }
  static std::optional<UndoFile> undo_file(const MemoryDisk& disk) {
    std::optional<std::vector<std::uint8_t>> bytes = disk.bytes(undo_file_name);
    UndoFile undo;
    std::string why;
    if (!bytes || !decode_undo(*bytes, undo, why)) return std::nullopt;
    return undo;
  }

  // One repair's end: the books opened, a record changed in every file, a
  // finding held, then the write-back with the undo file and the report last.
  // `fault` is switched on once the books are open; `before` gets the counts
  // then.
  void repair(MemoryDisk& disk, const Fault* fault, int (&before)[disk_call_kinds]) {
    Store store;
    Report report;
    open_files(store);
    change(store, Stream::control, 0, 64);
    change(store, Stream::accounts, 2, account_record_size);
    change(store, Stream::accounts, 299, account_record_size);
    change(store, Stream::transactions, 1, transaction_record_size);
    change(store, Stream::vouchers, 0, voucher_record_size);
    std::string why;
    ASSERT_TRUE(report.open("keldrune.prn", why)) << why;
    report.finding("Voucher %d is missing\n", 77);
    for (int k = 0; k < disk_call_kinds; ++k) before[k] = disk.calls(static_cast<DiskCall>(k));
    if (fault && fault->power)
      disk.cut_power(fault->kind, fault->nth, fault->torn.value_or(0));
    else if (fault && fault->torn)
      disk.tear(fault->nth, *fault->torn);
    else if (fault)
      disk.fail(fault->kind, fault->nth);
    failed_.reset();
    error_.clear();
    result_ = write_back_with_undo(store, undo_file_name, failed_, error_,
                                   {[&] { return report.write_bytes(); }, [&] { return report.write_sync(); }});
  }

  // Each call of the write-back, of each kind, failing in turn, and the
  // power going there; each write also torn.
  std::vector<Fault> every_fault() const {
    std::vector<Fault> faults;
    for (DiskCall kind : {DiskCall::open, DiskCall::write, DiskCall::sync, DiskCall::rename, DiskCall::unlink,
                          DiskCall::dir_sync}) {
      for (int n = 1; n <= clean_calls_[static_cast<int>(kind)]; ++n) {
        for (bool power : {false, true}) {
          faults.push_back({kind, n, std::nullopt, power});
          if (kind == DiskCall::write) faults.push_back({kind, n, std::size_t{5}, power});
        }
      }
    }
    return faults;
  }

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> books_;
  Files original_, repaired_;
  std::vector<std::uint8_t> report_;
  int clean_calls_[disk_call_kinds] = {};
  WriteBackResult result_ = WriteBackResult::done;
  std::optional<Stream> failed_;
  std::string error_;
};

TEST_F(WriteBackFaults, TheCleanWriteBackMakesTheCallsTheTableRunsThrough) {
  // The undo file's temporary: an unlink, an open, a write, a sync, a rename
  // and the directory's sync; one write and sync per ledger file at least;
  // the report's write (the file ends with it: no cut); the mark's open,
  // write and sync.
  EXPECT_GE(clean_calls_[static_cast<int>(DiskCall::write)], 1 + 4 + 1 + 1);
  EXPECT_GE(clean_calls_[static_cast<int>(DiskCall::sync)], 1 + 4 + 1 + 1);
  EXPECT_EQ(clean_calls_[static_cast<int>(DiskCall::rename)], 1);
  EXPECT_EQ(clean_calls_[static_cast<int>(DiskCall::dir_sync)], 1);
  EXPECT_EQ(clean_calls_[static_cast<int>(DiskCall::open)], 2);
}

// Once the write-back is done, all of it is durable: a crash right after it
// leaves the repaired books, their report and the complete mark.
TEST_F(WriteBackFaults, AFinishedWriteBackOutlastsACrash) {
  MemoryDisk disk;
  UseDisk use(disk);
  put_books(disk);
  int before[disk_call_kinds];
  repair(disk, nullptr, before);
  ASSERT_EQ(result_, WriteBackResult::done) << error_;
  disk.crash();
  EXPECT_EQ(ledger(disk), repaired_);
  EXPECT_EQ(disk.bytes("keldrune.prn"), report_);
  ASSERT_TRUE(undo_file(disk));
  EXPECT_TRUE(undo_file(disk)->complete);
}

TEST_F(WriteBackFaults, EveryFailureEndsWithTheBooksWholeAndTheNextRunAgreeing) {
  const std::vector<Fault> faults = every_fault();
  ASSERT_GT(faults.size(), 20u);
  for (const Fault& fault : faults) {
    for (bool crash : {false, true}) {
      if (fault.power && !crash) continue;
      SCOPED_TRACE(describe(fault) + (crash ? ", then a crash" : ""));
      MemoryDisk disk;
      UseDisk use(disk);
      put_books(disk);
      int before[disk_call_kinds];
      repair(disk, &fault, before);
      ASSERT_TRUE(disk.struck());
      disk.clear_faults();
      if (crash)
        disk.crash();
      else
        disk.end_process();

      const Files first = ledger(disk);
      const std::optional<UndoFile> undo = undo_file(disk);
      const bool left_incomplete = undo && !undo->complete;
      if (!crash) {
        switch (result_) {
          case WriteBackResult::done:
            EXPECT_EQ(first, repaired_);
            EXPECT_EQ(disk.bytes("keldrune.prn"), report_);
            break;
          case WriteBackResult::undo_not_written:
            EXPECT_EQ(first, original_);
            EXPECT_FALSE(disk.exists(undo_file_name));
            break;
          case WriteBackResult::failed_and_restored:
            EXPECT_EQ(first, original_);
            break;
          case WriteBackResult::failed_not_restored:
            EXPECT_TRUE(left_incomplete);
            break;
          case WriteBackResult::books_changed: ADD_FAILURE() << "nobody else wrote"; break;
        }
        EXPECT_FALSE(disk.exists(std::string(undo_file_name) + ".new"));
      }
      // Books that the repair did not finish always have an undo file to be
      // put back from.
      if (first != original_ && first != repaired_) {
        EXPECT_TRUE(left_incomplete);
      }

      // The next run rolls back what an undo file marks unfinished.
      bool rolled = false;
      try {
        rolled = roll_back_interrupted_repair(1);
      } catch (const RunEnd& end) {
        ADD_FAILURE() << end.message();
      }
      disk.end_process();
      EXPECT_EQ(rolled, left_incomplete);
      const Files second = ledger(disk);
      EXPECT_EQ(second, rolled ? original_ : first);
      EXPECT_TRUE(second == original_ || second == repaired_);
      if (!crash && result_ == WriteBackResult::done && !rolled) {
        EXPECT_EQ(second, repaired_);
      }
      EXPECT_FALSE(undo_file(disk) && !undo_file(disk)->complete);

      // A finished repair is undone only while its undo file is there.
      if (second == repaired_) {
        bool undoable = undo_file(disk).has_value();
        try {
          undo_last_repair(1);
          EXPECT_TRUE(undoable);
        } catch (const RunEnd& end) {
          EXPECT_FALSE(undoable) << end.message();
          EXPECT_EQ(end.message(), "There is nothing to undo\n");
        }
        disk.end_process();
        EXPECT_EQ(ledger(disk), undoable ? original_ : repaired_);
      }
    }
  }
}

TEST_F(WriteBackFaults, AnUndoCutShortAnywhereIsFinishedOrNeverStarted) {
  // --undo of a finished repair with each of its calls failing in turn, or
  // the power going there; then the next run.
  int undo_calls[disk_call_kinds];
  {
    MemoryDisk disk;
    UseDisk use(disk);
    put_books(disk);
    int before[disk_call_kinds];
    repair(disk, nullptr, before);
    disk.end_process();
    for (int k = 0; k < disk_call_kinds; ++k) before[k] = disk.calls(static_cast<DiskCall>(k));
    EXPECT_EQ(undo_last_repair(1), "The books are as they were before the last repair\n");
    for (int k = 0; k < disk_call_kinds; ++k) undo_calls[k] = disk.calls(static_cast<DiskCall>(k)) - before[k];
    EXPECT_EQ(ledger(disk), original_);
  }
  int cases = 0;
  for (DiskCall kind : {DiskCall::open, DiskCall::write, DiskCall::sync, DiskCall::rename, DiskCall::dir_sync}) {
    for (int n = 1; n <= undo_calls[static_cast<int>(kind)]; ++n) {
      for (bool power : {false, true}) {
        const Fault fault{kind, n, std::nullopt, power};
        SCOPED_TRACE("--undo with " + describe(fault));
        ++cases;
        MemoryDisk disk;
        UseDisk use(disk);
        put_books(disk);
        int before[disk_call_kinds];
        repair(disk, nullptr, before);
        disk.end_process();
        if (power)
          disk.cut_power(kind, n);
        else
          disk.fail(kind, n);
        std::optional<std::string> refused;
        try {
          undo_last_repair(1);
        } catch (const RunEnd& end) {
          refused = end.message();
        }
        ASSERT_TRUE(disk.struck());
        disk.clear_faults();
        if (power)
          disk.crash();
        else
          disk.end_process();
        const Files first = ledger(disk);
        if (!power && !refused) {
          EXPECT_EQ(first, original_);
        }
        if (!power && refused && refused->find("nothing was undone") != std::string::npos) {
          EXPECT_EQ(first, repaired_);
        }
        try {
          roll_back_interrupted_repair(1);
        } catch (const RunEnd& end) {
          ADD_FAILURE() << end.message();
        }
        disk.end_process();
        const Files second = ledger(disk);
        EXPECT_TRUE(second == original_ || second == repaired_);
        // Once the books were put back in part, they go all the way back.
        if (first != repaired_) {
          EXPECT_EQ(second, original_);
        }
        EXPECT_FALSE(undo_file(disk) && !undo_file(disk)->complete);
      }
    }
  }
  EXPECT_GT(cases, 10);
}

TEST_F(WriteBackFaults, ARollbackCutShortIsFinishedByTheRunAfter) {
  // The power goes in the middle of the write-back (a torn write), then in
  // the middle of each rollback that follows, until one runs to its end.
  const int writes = clean_calls_[static_cast<int>(DiskCall::write)];
  int cut_rollbacks = 0;
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write-back cut at write " + std::to_string(n));
    MemoryDisk disk;
    UseDisk use(disk);
    put_books(disk);
    int before[disk_call_kinds];
    Fault cut{DiskCall::write, n, std::size_t{3}, true};
    repair(disk, &cut, before);
    disk.crash();
    const bool interrupted = undo_file(disk) && !undo_file(disk)->complete;
    bool finished = !interrupted;
    for (int k = 1; !finished && k < 100; ++k) {
      disk.cut_power(DiskCall::write, k, 3);
      try {
        EXPECT_TRUE(roll_back_interrupted_repair(1));
      } catch (const RunEnd& end) {
        EXPECT_TRUE(disk.struck()) << end.message();
      }
      finished = !disk.struck();
      disk.clear_faults();
      if (finished) {
        disk.end_process();
      } else {
        ++cut_rollbacks;
        disk.crash();
      }
    }
    ASSERT_TRUE(finished);
    const Files after = ledger(disk);
    if (interrupted) {
      EXPECT_EQ(after, original_);
      EXPECT_FALSE(disk.exists(undo_file_name));
    } else {
      EXPECT_TRUE(after == original_ || after == repaired_);
    }
  }
  EXPECT_GT(cut_rollbacks, writes);
}

TEST(LastRepairChanges, AFileThatCannotBeReadIsNamedEscaped) {
  // The path comes from the undo file: its bytes reach the screen only in
  // their escaped form.
  Ledger books = sample_books();
  const std::string odd = "KC\x1b[2JTRL.DAT";
  books.paths.control_path = {};
  std::copy(odd.begin(), odd.end(), books.paths.control_path.begin());
  MemoryDisk disk;
  UseDisk use(disk);
  for (const auto& [name, bytes] : books.files()) disk.put(name, bytes);
  {
    Store store;
    open_files(store);
    change(store, Stream::control, 0, 64);
    std::optional<Stream> failed;
    std::string error;
    ASSERT_EQ(write_back_with_undo(store, undo_file_name, failed, error), WriteBackResult::done)
        << error;
  }
  disk.end_process();
  std::optional<std::string> told;
  for (int n = 1; n < 40 && !told; ++n) {
    disk.clear_faults();
    disk.fail(DiskCall::read, n, true);
    try {
      last_repair_changes(1);
    } catch (const RunEnd& end) {
      if (end.message().find("couldn't read") != std::string::npos) told = end.message();
    }
  }
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, "keldrune: couldn't read /books/KC\\x1b[2JTRL.DAT\n");
}

}  // namespace
}  // namespace keldrune::testing
