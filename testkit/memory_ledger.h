// A ledger held in memory behind the record store, so a test can run one pass
// (or several) without touching the disk and look at every record, the screen
// and the report afterwards.
#pragma once

#include <cstdio>
#include <string>

#include "run/console.h"
#include "run/run.h"
#include "testkit/ledger_builder.h"
#include "testkit/memory_file.h"

namespace keldrune::testing {

// The record writes of one file as the passes make them (in memory, before
// any write-back): counted, and made to fail on demand.
struct RecordWrites {
  bool fail = false;
  // When not negative: the number of writes still let through before every
  // later one fails.
  int before_failure = -1;
  // The byte offsets of the writes that went through, in order.
  std::vector<std::int64_t> offsets;
};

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
  // The file behind the store (changed only by a write-back).
  MemoryRecordFile& file(Stream which);
  RecordWrites& writes(Stream which) { return writes_[static_cast<int>(which)]; }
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
  Run run_;
  RecordWrites writes_[4];
};

}  // namespace keldrune::testing
