// A ledger held in memory behind the record store, so a test can run one pass
// (or several) without touching the disk and look at every record, the screen
// and the report afterwards.
#pragma once

#include <cstdio>
#include <string>

#include "driver/console.h"
#include "driver/run.h"
#include "tools/ledger_builder.h"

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
  MemoryRecordFile& file(Stream which);

  // What the passes showed on the screen and wrote to the report so far.
  std::string screen();
  std::string report();

  // The records as they are in the files now (the control record as on disk,
  // not as in memory).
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
};

}  // namespace keldrune::testing
