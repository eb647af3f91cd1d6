// The fuzzer's view of a run: one input holds kconfig.dat and the four ledger
// files; the whole repair runs on them in memory as `main` runs it (the key
// answered with Enter), twice, then once more on the books the first run
// left, and once with --repeat against as many runs in a row; and once on
// the disk's twin with a fault in its write-back, then the rollback of the
// next run. The check is a plain function so the regression test can replay the
// inputs the fuzzer found through the normal build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger/records.h"

namespace keldrune::fuzzing {

// kconfig.dat, then the ledger files in the order the store names them.
struct InputFiles {
  std::vector<std::uint8_t> config, control, accounts, transactions, vouchers;
  bool operator==(const InputFiles&) const = default;
};

// An input is five little-endian 32-bit lengths, then the files' bytes one
// after the other. A length is cut to its file's cap and to the bytes left,
// so every input splits into five files and a long one stays fast. When the
// top bit of the accounts length is set, the accounts file is filled up to
// its 300 slots with empty ones: most of a ledger's slots are empty, and
// leaving them out of the input keeps the fuzzer's changes on the records
// that matter.
inline constexpr std::uint32_t fill_accounts_bit = 0x80000000u;
inline constexpr std::size_t input_header_size = 5 * 4;
inline constexpr std::size_t config_cap = config_record_size + path_block_size + 8;
inline constexpr std::size_t control_cap = control_record_size + 8;
inline constexpr std::size_t accounts_cap = (account_slots + 1) * account_record_size;
inline constexpr std::size_t transactions_cap = 400 * transaction_record_size;
inline constexpr std::size_t vouchers_cap = 1000 * voucher_record_size;
inline constexpr std::size_t max_input_size =
    input_header_size + config_cap + control_cap + accounts_cap + transactions_cap + vouchers_cap;

InputFiles split_input(const std::uint8_t* data, std::size_t size);
// The input that splits into `files` (each cut to its cap), with the empty
// account slots at the end of a full accounts file left to the filling.
std::vector<std::uint8_t> join_input(const InputFiles& files);

// How one run ended and what it left.
struct Outcome {
  int status = -1;
  std::string message;  // what `main` puts on standard error
  std::string explanation;  // the `keldrune: ` lines that follow it
  bool beep = false;
  std::string screen;
  std::string report;
  InputFiles files;  // the configuration as given, the ledger files as the run left them
  std::uint64_t reads = 0;
  bool over_budget = false;  // stopped after `read_budget` record reads
  std::string escaped;       // what escaped the run other than its own ending
  bool operator==(const Outcome&) const = default;
};

// Record reads one run may make on books of `records` records (accounts,
// transactions and vouchers): generous for any bounded walk, far below what
// an endless one reaches.
inline constexpr std::uint64_t default_reads_per_record = 64;
std::uint64_t read_budget(std::uint64_t records, std::uint64_t reads_per_record = default_reads_per_record);

// Runs the repair on `files` as `main` does, in memory, and stops it once it
// has read more records than the budget for the books as they stand then.
// `rounds` above 1 runs it as --repeat does; each round, and the round that
// tells a plain run whether to show the second-run hint, has a budget of its
// own.
Outcome run_in_memory(const InputFiles& files, std::uint64_t reads_per_record = default_reads_per_record,
                      int rounds = 1);

// Every message a run may end with: the exact texts, for the files of this
// input (the "Can't open" forms name the paths it holds).
std::vector<std::string> known_messages(const InputFiles& files);

// Why `outcome` is not an ending the program may have; nothing when it is.
std::optional<std::string> bad_ending(const Outcome& outcome, const InputFiles& files);

// The whole check on one input: a known ending, the same outcome twice, a
// known ending again on the books the first run left, the repair on the
// disk's twin with a write failing, torn or cut off by a crash (chosen from
// the input) leaving the books as they were or as the repair left them once
// the next run has rolled back, and --repeat leaving what that many runs in
// a row leave. Nothing when all hold, else what
// failed.
std::optional<std::string> check_files(const InputFiles& files);
std::optional<std::string> check_input(const std::uint8_t* data, std::size_t size);

}  // namespace keldrune::fuzzing
