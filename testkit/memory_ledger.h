// A ledger held in memory behind the record store, so a test can run one pass
// (or several) without touching the disk and look at every record, the screen
// and the report afterwards.
#pragma once

#include <cstdio>
#include <string>

#include "run/console.h"
#include "run/run.h"
#include "testkit/ledger_builder.h"
#include "testkit/memory_disk.h"

namespace keldrune::testing {

class MemoryRun {
 public:
  // Loads the books' configuration, control record and files (not made sound
  // here: call `make_sound` first when that is wanted).
  explicit MemoryRun(const Ledger& books);
  ~MemoryRun();
  MemoryRun(const MemoryRun&) = delete;
  MemoryRun& operator=(const MemoryRun&) = delete;

  Run& run() { return run_; }
  Store& store() { return run_.store; }
  // The disk's twin the four files stand on, and what a file holds there
  // (changed only by a write-back).
  MemoryDisk& disk() { return disk_; }
  static const char* name(Stream which);
  std::vector<std::uint8_t> on_disk(Stream which) const { return *disk_.bytes(name(which)); }
  // The records of `which` whose bytes differ from those it held when the run
  // was loaded, or at the last `mark_records`, in record order (a record the
  // file did not hold then counts as changed). A record written as it stood
  // changes nothing on disk and is not among them.
  std::vector<int> changed_records(Stream which);
  void mark_records();
  // Puts other bytes behind a stream, loaded anew (damage after loading).
  void replace_file(Stream which, std::vector<std::uint8_t> bytes);

  // What the passes showed on the screen and wrote to the report so far.
  std::string screen();
  std::string report();

  // The records as the run has written them so far (the control record as
  // its last write left it, not as it stands in memory).
  ControlRecord control_on_disk();
  AccountRecord account(int slot);
  TransactionRecord transaction(int record);
  VoucherRecord voucher(int record);
  int transaction_records();
  int voucher_records();

 private:
  char* screen_buffer_ = nullptr;
  std::size_t screen_size_ = 0;
  std::FILE* screen_stream_;
  char* report_buffer_ = nullptr;
  std::size_t report_size_ = 0;
  std::FILE* report_stream_;
  Console console_;
  MemoryDisk disk_;  // before the run, which holds handles to it
  Run run_;
  ByteImage marked_[4];
};

}  // namespace keldrune::testing
