// Builds ledger directories (kconfig.dat and the four ledger files) from a
// compact description, for the tests and the sample tool. `make_sound` derives
// every link, count, list and balance from the accounts, vouchers and
// transactions given, so a test states only what it is about and then damages
// the one thing it checks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ledger/records.h"

namespace keldrune::testing {

inline std::int32_t acct(int main, int sub = 0) {
  return make_account_number(static_cast<std::int16_t>(main), static_cast<std::int16_t>(sub));
}

std::vector<std::uint8_t> to_bytes(const ConfigRecord& r);
std::vector<std::uint8_t> to_bytes(const ControlRecord& r);
std::vector<std::uint8_t> to_bytes(const AccountRecord& r);
std::vector<std::uint8_t> to_bytes(const TransactionRecord& r);
std::vector<std::uint8_t> to_bytes(const VoucherRecord& r);

// Records one after the other, as a file holds them.
template <class R>
std::vector<std::uint8_t> file_bytes(const std::vector<R>& records) {
  std::vector<std::uint8_t> out;
  for (const R& r : records) {
    std::vector<std::uint8_t> b = to_bytes(r);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// An account slot as the key rebuild clears it.
AccountRecord empty_account();
// A transaction record as the journal check frees it.
TransactionRecord free_transaction(int record);

struct Ledger {
  // Defaults: account types 0-32 with class 0 except type 4 (class 4, revenue),
  // 5 (class 5) and 6 (class 6); pl_account 9000, difference_account 9999
  // (neither exists until added: see `add_standard_accounts`).
  Ledger();

  ConfigRecord config;
  PathBlock paths;  // "KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"
  ControlRecord control;
  std::vector<AccountRecord> accounts;  // 300 slots, empty at start
  std::vector<TransactionRecord> transactions;
  std::vector<VoucherRecord> vouchers;  // the voucher list; an end record is added by make_sound

  // Puts an account in `slot` (links -1, balances 0).
  AccountRecord& add_account(int slot, std::int32_t number, const std::string& name, std::int16_t type = 0);
  AccountRecord& add_master(int slot, std::int32_t number, const std::string& name, std::int16_t type = 0);
  AccountRecord& add_detail(int slot, std::int32_t number, const std::string& name, std::int32_t master,
                            std::int16_t type = 0);
  // The profit-and-loss account (9000) in slot 298 and the difference account
  // (9999) in slot 299.
  void add_standard_accounts();
  VoucherRecord& add_voucher(std::int32_t number);
  // Appends a live transaction; returns its record number.
  int add_transaction(std::int32_t voucher, std::int32_t account, double amount, bool posted = true);
  // Appends a free record; returns its record number.
  int add_free_transaction();

  // Derives every chain, list, count and balance so that a run finds nothing
  // to report. The posted transactions of totalled accounts plus the un-posted
  // ones must already sum to 0.0 for the ledger to balance.
  void make_sound();

  // kconfig.dat and the four files, by name and bytes.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files() const;
  // Writes kconfig.dat and the four files into `dir` (which must exist).
  void write(const std::string& dir) const;

  int slot_of(std::int32_t number) const;
};

// The sample ledger of the README: sound books but for a few kinds of damage
// that a run repairs (an interrupted run, a posting that never happened, a
// wrong month balance, cut chains, a stale next voucher number, a lost
// voucher, a dirty free record, a half-written account slot).
Ledger sample_books();

// The files of a ledger directory as raw bytes, for comparisons.
struct LedgerFiles {
  std::vector<std::uint8_t> control, accounts, transactions, vouchers;
  bool operator==(const LedgerFiles&) const = default;
};
LedgerFiles read_files(const std::string& dir);

// Decoded views of a ledger directory's files.
ControlRecord read_control(const std::string& dir);
AccountRecord read_account(const std::string& dir, int slot);
TransactionRecord read_transaction(const std::string& dir, int record);
VoucherRecord read_voucher(const std::string& dir, int record);
std::int64_t file_size(const std::string& path);

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace keldrune::testing
