#include "ledger/store.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "support/early_ends.h"
#include "support/run_end.h"
#include "support/text.h"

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

// The file's name in the lines that explain an early end.
const char* file_kind(Stream stream) {
  switch (stream) {
    case Stream::control: return "control";
    case Stream::accounts: return "accounts";
    case Stream::transactions: return "transactions";
    case Stream::vouchers: return "vouchers";
  }
  return "ledger";
}

// The most of each file that record numbers can reach; bytes behind it are
// never read or written, so a huge file costs no more memory than a full one.
std::size_t reach(Stream stream) {
  switch (stream) {
    case Stream::control: return control_record_size;
    case Stream::accounts: return static_cast<std::size_t>(account_slots) * account_record_size;
    case Stream::transactions: return static_cast<std::size_t>(record_number_limit) * transaction_record_size;
    case Stream::vouchers: return static_cast<std::size_t>(record_number_limit) * voucher_record_size;
  }
  return 0;
}

// The byte offset of record n, computed as the signed 32-bit product the
// package's own code uses.
std::int64_t offset_of(int n, std::size_t size) {
  return static_cast<std::int64_t>(static_cast<std::int32_t>(
      static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(size)));
}

// Unchanged stretches shorter than this between two changed ones are written
// with them: a few more bytes cost less than another write.
constexpr std::int64_t join_gap = 4096;

}  // namespace

const char* write_message(Stream stream) {
  switch (stream) {
    case Stream::control: return "Couldn't write control file";
    case Stream::accounts: return "Couldn't write an account";
    case Stream::transactions: return "Couldn't write a transaction record";
    case Stream::vouchers: return "Couldn't write a voucher record";
  }
  return "Couldn't write a record";
}

void Store::attach(Stream which, std::unique_ptr<RecordFile> file, std::string path) {
  Image& img = files_[index(which)];
  img = Image{};
  img.file = std::move(file);
  img.path = std::move(path);
  std::size_t limit = reach(which);
  errno = 0;
  bool whole = img.file->load(img.loaded, limit);
  if (!whole) {
    img.unreadable_from = static_cast<std::int64_t>(img.loaded.size());
    img.read_error = errno;
  }
  img.size_on_disk = static_cast<std::int64_t>(img.loaded.size());
  // Stopped early: the file itself says how long it is.
  if (!whole || img.loaded.size() >= limit) img.size_on_disk = std::max(img.size_on_disk, img.file->length());
  img.bytes = img.loaded;
  img.dirty.assign((img.bytes.size() / chunk + 64) / 64, 0);
}

const std::uint8_t* Store::find(int n, std::size_t size, Stream stream) const {
  if (read_hook) read_hook(stream, n);
  const Image& img = files_[index(stream)];
  if (img.file == nullptr || n < 0 || n >= record_number_limit) return nullptr;
  std::int64_t end = offset_of(n, size) + static_cast<std::int64_t>(size);
  if (img.unreadable_from >= 0 && end > img.unreadable_from)
    fatal_error(read_message(stream),
                end_text(EndText::unreadable,
                         {std::string("the ") + file_kind(stream) + " file " + text_form(img.path),
                          std::to_string(img.unreadable_from),
                          img.read_error != 0 ? std::strerror(img.read_error) : end_text(EndText::device_error)}));
  if (end > static_cast<std::int64_t>(img.bytes.size())) return nullptr;
  return img.bytes.data() + (end - static_cast<std::int64_t>(size));
}

int Store::read_record(int n, std::uint8_t* buffer, std::size_t size, Stream stream) {
  const std::uint8_t* at = find(n, size, stream);
  if (at == nullptr) return 0;
  std::memcpy(buffer, at, size);
  return 1;
}

std::uint8_t* Store::place(int n, std::size_t size, Stream stream) {
  Image& img = files_[index(stream)];
  if (img.file != nullptr && n >= record_number_limit && !limit_reached_) limit_reached_ = stream;
  if (img.file == nullptr || n < 0 || n >= record_number_limit) return nullptr;
  std::int64_t offset = offset_of(n, size);
  if (write_hook && !write_hook(stream, offset, size)) return nullptr;
  auto start = static_cast<std::size_t>(offset);
  mark(img, start, start + size);
  return img.bytes.data() + start;
}

void Store::mark(Image& img, std::size_t start, std::size_t end) {
  if (end > img.bytes.size()) {
    // Writing past the end extends the file; a gap reads as zeros, as a
    // hole in the file would.
    img.bytes.resize(end, 0);
    img.dirty.resize((end / chunk + 64) / 64, 0);
  }
  for (std::size_t c = start / chunk, last = (end - 1) / chunk; c <= last;) {
    // As many bits of this word as the range covers, at once.
    std::size_t bit = c % 64;
    std::size_t k = std::min<std::size_t>(64 - bit, last - c + 1);
    std::uint64_t mask = k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1) << bit;
    img.dirty[c / 64] |= mask;
    c += k;
  }
}

bool Store::complete(Stream stream, std::size_t size) {
  Image& img = files_[index(stream)];
  if (img.file == nullptr || img.unreadable_from >= 0 || img.bytes.size() >= size ||
      img.size_on_disk >= static_cast<std::int64_t>(size))
    return false;
  mark(img, img.bytes.size(), size);
  return true;
}

int Store::write_record(int n, const std::uint8_t* buffer, std::size_t size, Stream stream) {
  std::uint8_t* at = place(n, size, stream);
  if (at == nullptr) return 0;
  std::memcpy(at, buffer, size);
  return 1;
}

int Store::read_record(int n, TransactionRecord& buffer) {
  const std::uint8_t* at = find(n, transaction_record_size, Stream::transactions);
  if (at == nullptr) return 0;
  decode(at, buffer);
  return 1;
}

int Store::read_record(int n, VoucherRecord& buffer) {
  const std::uint8_t* at = find(n, voucher_record_size, Stream::vouchers);
  if (at == nullptr) return 0;
  decode(at, buffer);
  return 1;
}

int Store::write_record(int n, const VoucherRecord& buffer) {
  std::uint8_t* at = place(n, voucher_record_size, Stream::vouchers);
  if (at == nullptr) return 0;
  encode(buffer, at);
  return 1;
}

void Store::read_control() {
  std::uint8_t bytes[control_record_size];
  if (read_record(0, bytes, sizeof bytes, Stream::control) == 0) fatal_error("Couldn't read control file");
  decode(bytes, control);
}

void Store::read_control_from_header() {
  const std::vector<std::uint8_t>& held = bytes(Stream::control);
  if (held.size() >= control_record_size || held.size() < control_header_size ||
      unreadable_from(Stream::control) >= 0) {
    read_control();
    return;
  }
  if (read_hook) read_hook(Stream::control, 0);
  std::uint8_t padded[control_record_size] = {};
  std::memcpy(padded, held.data(), held.size());
  decode(padded, control);
}

void Store::write_control() {
  std::uint8_t bytes[control_record_size];
  encode(control, bytes);
  if (write_record(0, bytes, sizeof bytes, Stream::control) == 0) fatal_error("Couldn't write control file");
}

void Store::write_control_header() {
  std::uint8_t bytes[control_record_size];
  encode(control, bytes);
  // Only the header: the two indexes in the file stay as they are.
  if (write_record(0, bytes, control_header_size, Stream::control) == 0) fatal_error("Couldn't write control file");
}

void Store::check_account_range(int n) {
  if (n < 0 || n >= account_slots) fatal_error("Out of range account number");
}

void Store::read_account(int n, AccountRecord& buffer) {
  check_account_range(n);
  const std::uint8_t* at = find(n, account_record_size, Stream::accounts);
  if (at == nullptr) fatal_error("Couldn't read an account");
  decode(at, buffer);
  current_account = static_cast<std::int16_t>(n);
}

void Store::write_account(int n, const AccountRecord& buffer) {
  check_account_range(n);
  std::uint8_t* at = place(n, account_record_size, Stream::accounts);
  if (at == nullptr) fatal_error("Couldn't write an account");
  encode(buffer, at);
}

void Store::read_transaction(int n, TransactionRecord& buffer) {
  if (read_record(n, buffer) == 0) fatal_error("Couldn't read a transaction record");
}

int Store::write_transaction(int n, const TransactionRecord& buffer) {
  std::uint8_t* at = place(n, transaction_record_size, Stream::transactions);
  if (at == nullptr) return 0;
  encode(buffer, at);
  return 1;
}

void Store::read_voucher(int n, VoucherRecord& buffer) {
  if (read_record(n, buffer) == 0) fatal_error("Couldn't read a voucher record");
}

int Store::write_voucher(int n, const VoucherRecord& buffer) { return write_record(n, buffer); }

std::int64_t Store::whole_records(Stream stream, std::size_t size) const {
  const Image& img = files_[index(stream)];
  if (img.file == nullptr) return 0;
  return std::max(static_cast<std::int64_t>(img.bytes.size()), img.size_on_disk) / static_cast<std::int64_t>(size);
}

std::int64_t Store::readable_size(Stream stream) const {
  const Image& img = files_[index(stream)];
  auto size = static_cast<std::int64_t>(img.bytes.size());
  return img.unreadable_from >= 0 ? std::min(size, img.unreadable_from) : size;
}

FilePlan Store::plan(Stream stream) const {
  const Image& img = files_[index(stream)];
  FilePlan plan;
  plan.size_before = img.size_on_disk;
  plan.size_after = std::max(img.size_on_disk, static_cast<std::int64_t>(img.bytes.size()));
  if (img.file == nullptr) return plan;
  const auto size = static_cast<std::int64_t>(img.bytes.size());
  const auto known = static_cast<std::int64_t>(img.loaded.size());
  for (std::size_t w = 0; w < img.dirty.size(); ++w) {
    if (img.dirty[w] == 0) continue;
    // Most rewritten stretches end as they were loaded: 64 chunks at once.
    auto word_start = static_cast<std::int64_t>(w * 64 * chunk);
    std::int64_t word_end = word_start + static_cast<std::int64_t>(64 * chunk);
    if (word_end <= known && word_end <= size &&
        std::memcmp(img.bytes.data() + word_start, img.loaded.data() + word_start, 64 * chunk) == 0)
      continue;
    for (std::uint64_t bits = img.dirty[w]; bits != 0; bits &= bits - 1) {
      auto start = static_cast<std::int64_t>((w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))) * chunk);
      if (start >= size) break;
      std::int64_t end = std::min<std::int64_t>(start + static_cast<std::int64_t>(chunk), size);
      if (end - start == static_cast<std::int64_t>(chunk) && end <= known) {
        // A whole chunk that was loaded: its differing bytes at once.
        std::uint64_t now = 0;
        std::uint64_t was = 0;
        std::memcpy(&now, img.bytes.data() + start, chunk);
        std::memcpy(&was, img.loaded.data() + start, chunk);
        std::uint64_t diff = now ^ was;
        if (diff == 0) continue;
        if constexpr (std::endian::native == std::endian::little) {
          end = start + static_cast<std::int64_t>(chunk) - __builtin_clzll(diff) / 8;
          start += __builtin_ctzll(diff) / 8;
        } else {
          end = start + static_cast<std::int64_t>(chunk) - __builtin_ctzll(diff) / 8;
          start += __builtin_clzll(diff) / 8;
        }
      } else {
        // Only the bytes that differ (all of them past what was loaded).
        std::int64_t first = start;
        std::int64_t last = std::min(end, known);
        while (first < last &&
               img.bytes[static_cast<std::size_t>(first)] == img.loaded[static_cast<std::size_t>(first)])
          ++first;
        if (end <= known) {
          while (last > first &&
                 img.bytes[static_cast<std::size_t>(last - 1)] == img.loaded[static_cast<std::size_t>(last - 1)])
            --last;
          if (first == last) continue;
          end = last;
        }
        start = first;
      }
      // Join the previous range when it ends here, or across a short gap of
      // bytes that were loaded: those are known to stand on disk as they are
      // here.
      if (!plan.ranges.empty()) {
        WriteRange& last = plan.ranges.back();
        std::int64_t last_end = last.offset + last.size;
        if (start == last_end || (start - last_end <= join_gap && start <= known)) {
          last.size = end - last.offset;
          continue;
        }
      }
      plan.ranges.push_back({start, end - start});
    }
  }
  return plan;
}

bool Store::write_plan(Stream stream, const FilePlan& plan) {
  Image& img = files_[index(stream)];
  if (img.file == nullptr) return true;
  if (plan.ranges.empty() && plan.size_after == plan.size_before) return true;
  for (const WriteRange& r : plan.ranges)
    if (!img.file->write_at(r.offset, img.bytes.data() + r.offset, static_cast<std::size_t>(r.size))) return false;
  if (!img.file->sync()) return false;
  wrote_back_ = true;
  // What is on disk now is what a later write-back compares with.
  img.loaded = img.bytes;
  img.size_on_disk = plan.size_after;
  std::fill(img.dirty.begin(), img.dirty.end(), 0);
  return true;
}

std::optional<Stream> Store::write_back() {
  for (Stream s : write_back_order)
    if (!write_plan(s, plan(s))) return s;
  return std::nullopt;
}

}  // namespace keldrune
