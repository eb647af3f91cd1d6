/*
 * Runs a ledger through the record store with its four files on an in-memory disk, and captures
 * the console and report output in memory streams. The constructor encodes the books into file
 * bytes, puts them on the disk and attaches an open handle for each to the store. The accessors
 * then decode records from the store's byte images, and changed_records compares those images with
 * the copies taken by mark_records.
 */
#include "testkit/memory_ledger.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace keldrune::testing {
namespace {

template <class R, std::size_t N>
R record_at(const ByteImage& bytes, int n) {
  // A negative `n` wraps round here, but the check below throws before the offset is used. A
  // partial record at the end of the file throws too.
  std::size_t off = static_cast<std::size_t>(n) * N;
  if (n < 0 || bytes.size() < off + N) throw std::out_of_range("no record " + std::to_string(n));
  R r;
  decode(bytes.data() + off, r);
  return r;
}

}  // namespace

MemoryRun::MemoryRun(const Ledger& books)
    : screen_stream_(open_memstream(&screen_buffer_, &screen_size_)),
      report_stream_(open_memstream(&report_buffer_, &report_size_)),
      console_(screen_stream_, false),
      run_(console_) {
  run_.store.config = books.config;
  run_.store.control = books.control;
  replace_file(Stream::control, to_bytes(books.control));
  replace_file(Stream::accounts, file_bytes(books.accounts));
  replace_file(Stream::transactions, file_bytes(books.transactions));
  replace_file(Stream::vouchers, file_bytes(books.vouchers));
  run_.report.attach(report_stream_);
  // Comes after all four files are loaded, so that loading itself doesn't count as a change.
  mark_records();
}

void MemoryRun::mark_records() {
  for (Stream s : all_streams) marked_[static_cast<int>(s)] = store().bytes(s);
}

std::vector<int> MemoryRun::changed_records(Stream which) {
  const std::size_t sizes[] = {control_record_size, account_record_size, transaction_record_size, voucher_record_size};
  const std::size_t size = sizes[static_cast<int>(which)];
  const ByteImage& was = marked_[static_cast<int>(which)];
  const ByteImage& now = store().bytes(which);
  std::vector<int> changed;
  for (std::size_t at = 0; at < now.size(); at += size) {
    std::size_t n = std::min(size, now.size() - at);
    // The length test comes first and keeps memcmp inside the old image. With 100-byte records,
    // growth from 200 to 250 bytes reports record 2, since 200 + 50 > 200. Records cut off the end
    // are not reported.
    if (at + n > was.size() || std::memcmp(now.data() + at, was.data() + at, n) != 0)
      changed.push_back(static_cast<int>(at / size));
  }
  return changed;
}

MemoryRun::~MemoryRun() {
  // The console may still hold dots for its stream.
  console_.flush();
  // Closing a memory stream still updates its buffer pointer, so the buffers are freed only
  // afterwards.
  std::fclose(screen_stream_);
  std::fclose(report_stream_);
  std::free(screen_buffer_);
  std::free(report_buffer_);
}

void MemoryRun::replace_file(Stream which, std::vector<std::uint8_t> bytes) {
  // The put comes first so that the handle opens on the new bytes. The marks stay as they were.
  disk_.put(name(which), std::move(bytes));
  run_.store.attach(which, disk_.open(name(which), open_for_update));
}

const char* MemoryRun::name(Stream which) {
  const char* names[] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};
  return names[static_cast<int>(which)];
}

std::string MemoryRun::screen() {
  console_.flush();
  // open_memstream brings the buffer and size up to date only on a flush or close.
  std::fflush(screen_stream_);
  return {screen_buffer_, screen_size_};
}

std::string MemoryRun::report() {
  std::fflush(report_stream_);
  return {report_buffer_, report_size_};
}

ControlRecord MemoryRun::control_on_disk() {
  return record_at<ControlRecord, control_record_size>(store().bytes(Stream::control), 0);
}
AccountRecord MemoryRun::account(int slot) {
  return record_at<AccountRecord, account_record_size>(store().bytes(Stream::accounts), slot);
}
TransactionRecord MemoryRun::transaction(int record) {
  return record_at<TransactionRecord, transaction_record_size>(store().bytes(Stream::transactions), record);
}
VoucherRecord MemoryRun::voucher(int record) {
  return record_at<VoucherRecord, voucher_record_size>(store().bytes(Stream::vouchers), record);
}
int MemoryRun::transaction_records() {
  // Division drops a partial last record, which transaction() would refuse as well.
  return static_cast<int>(store().bytes(Stream::transactions).size() / transaction_record_size);
}
int MemoryRun::voucher_records() {
  return static_cast<int>(store().bytes(Stream::vouchers).size() / voucher_record_size);
}

}  // namespace keldrune::testing
