// The record store: the only way between the ledger files and memory. It holds
// the configuration and control records, the shared record buffers the passes
// work on and `current_account`, and turns record numbers into single
// fixed-size reads and writes. Read failures end the run here; transaction and
// voucher writes hand their result back so each pass can name itself.
#pragma once

#include <cstdint>
#include <memory>

#include "ledger/record_file.h"
#include "ledger/records.h"

namespace keldrune {

enum class Stream { control, accounts, transactions, vouchers };

// Record numbers are shorts: from here on a transaction or voucher record
// number is treated as out of reach, like a negative one, so sweeps end at
// 32766 and an append there fails like any failed write.
inline constexpr int record_number_limit = 32767;

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void attach(Stream which, std::unique_ptr<RecordFile> file);
  RecordFile* file(Stream which) const { return files_[static_cast<int>(which)].get(); }

  // Generic record access: 1 when one whole record moved, else 0. A read that
  // fails for another reason than the end of the file ends the run with that
  // file's read message.
  int read_record(int n, std::uint8_t* buffer, std::size_t size, Stream stream);
  int write_record(int n, const std::uint8_t* buffer, std::size_t size, Stream stream);

  // Sweep reads and the list write of the voucher repair, typed.
  int read_record(int n, TransactionRecord& buffer);
  int read_record(int n, VoucherRecord& buffer);
  int write_record(int n, const VoucherRecord& buffer);

  void read_control();
  void write_control();
  void write_control_header();
  void read_account(int n, AccountRecord& buffer);
  void write_account(int n, const AccountRecord& buffer);
  void check_account_range(int n);
  void read_transaction(int n, TransactionRecord& buffer);
  int write_transaction(int n, const TransactionRecord& buffer);
  void read_voucher(int n, VoucherRecord& buffer);
  int write_voucher(int n, const VoucherRecord& buffer);

  // The number of whole records of `size` bytes the file holds now.
  std::int64_t whole_records(Stream stream, std::size_t size) const;

  ConfigRecord config;
  ControlRecord control;

  // The shared buffers: the record each pass is visiting.
  AccountRecord account;
  TransactionRecord transaction;
  VoucherRecord voucher;

  // Record number of the account `read_account` read last, into any buffer.
  std::int16_t current_account = 0;

 private:
  std::unique_ptr<RecordFile> files_[4];
};

}  // namespace keldrune
