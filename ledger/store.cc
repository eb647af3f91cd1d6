#include "ledger/store.h"

#include "driver/fatal.h"

namespace keldrune {
namespace {

const char* read_message(Stream stream) {
  switch (stream) {
    case Stream::control: return "Couldn't read control file";
    case Stream::accounts: return "Couldn't read an account";
    case Stream::transactions: return "Couldn't read a transaction record";
    case Stream::vouchers: return "Couldn't read a voucher record";
  }
  return "Couldn't read a record";
}

// The byte offset of record n, computed as the signed 32-bit product the
// package's own code uses.
std::int64_t offset_of(int n, std::size_t size) {
  return static_cast<std::int64_t>(static_cast<std::int32_t>(
      static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(size)));
}

}  // namespace

void Store::attach(Stream which, std::unique_ptr<RecordFile> file) {
  files_[static_cast<int>(which)] = std::move(file);
}

int Store::read_record(int n, std::uint8_t* buffer, std::size_t size, Stream stream) {
  RecordFile* f = file(stream);
  if (f == nullptr || n < 0 || n >= record_number_limit) return 0;
  switch (f->read_at(offset_of(n, size), buffer, size)) {
    case ReadOutcome::ok: return 1;
    case ReadOutcome::end: return 0;
    case ReadOutcome::error: fatal_error(read_message(stream));
  }
  return 0;
}

int Store::write_record(int n, const std::uint8_t* buffer, std::size_t size, Stream stream) {
  RecordFile* f = file(stream);
  if (f == nullptr || n < 0 || n >= record_number_limit) return 0;
  return f->write_at(offset_of(n, size), buffer, size) ? 1 : 0;
}

int Store::read_record(int n, TransactionRecord& buffer) {
  std::uint8_t bytes[transaction_record_size];
  if (read_record(n, bytes, sizeof bytes, Stream::transactions) == 0) return 0;
  decode(bytes, buffer);
  return 1;
}

int Store::read_record(int n, VoucherRecord& buffer) {
  std::uint8_t bytes[voucher_record_size];
  if (read_record(n, bytes, sizeof bytes, Stream::vouchers) == 0) return 0;
  decode(bytes, buffer);
  return 1;
}

int Store::write_record(int n, const VoucherRecord& buffer) {
  std::uint8_t bytes[voucher_record_size];
  encode(buffer, bytes);
  return write_record(n, bytes, sizeof bytes, Stream::vouchers);
}

void Store::read_control() {
  std::uint8_t bytes[control_record_size];
  if (read_record(0, bytes, sizeof bytes, Stream::control) == 0) fatal_error("Couldn't read control file");
  decode(bytes, control);
}

void Store::write_control() {
  std::uint8_t bytes[control_record_size];
  encode(control, bytes);
  if (write_record(0, bytes, sizeof bytes, Stream::control) == 0 || !file(Stream::control)->flush())
    fatal_error("Couldn't write control file");
}

void Store::write_control_header() {
  std::uint8_t bytes[control_record_size];
  encode(control, bytes);
  // Only the header: the two indexes on disk stay as they are.
  if (write_record(0, bytes, control_header_size, Stream::control) == 0 || !file(Stream::control)->flush())
    fatal_error("Couldn't write control file");
}

void Store::check_account_range(int n) {
  if (n < 0 || n >= account_slots) fatal_error("Out of range account number");
}

void Store::read_account(int n, AccountRecord& buffer) {
  check_account_range(n);
  std::uint8_t bytes[account_record_size];
  if (read_record(n, bytes, sizeof bytes, Stream::accounts) == 0) fatal_error("Couldn't read an account");
  decode(bytes, buffer);
  current_account = static_cast<std::int16_t>(n);
}

void Store::write_account(int n, const AccountRecord& buffer) {
  check_account_range(n);
  std::uint8_t bytes[account_record_size];
  encode(buffer, bytes);
  if (write_record(n, bytes, sizeof bytes, Stream::accounts) == 0) fatal_error("Couldn't write an account");
}

void Store::read_transaction(int n, TransactionRecord& buffer) {
  if (read_record(n, buffer) == 0) fatal_error("Couldn't read a transaction record");
}

int Store::write_transaction(int n, const TransactionRecord& buffer) {
  std::uint8_t bytes[transaction_record_size];
  encode(buffer, bytes);
  return write_record(n, bytes, sizeof bytes, Stream::transactions);
}

void Store::read_voucher(int n, VoucherRecord& buffer) {
  if (read_record(n, buffer) == 0) fatal_error("Couldn't read a voucher record");
}

int Store::write_voucher(int n, const VoucherRecord& buffer) { return write_record(n, buffer); }

std::int64_t Store::whole_records(Stream stream, std::size_t size) const {
  RecordFile* f = file(stream);
  if (f == nullptr) return 0;
  std::int64_t len = f->length();
  return len < 0 ? 0 : len / static_cast<std::int64_t>(size);
}

}  // namespace keldrune
