// The on-disk record layouts of the configuration file and the four ledger
// files, byte for byte. Each record is a plain struct of decoded fields; its
// layout is one table of (offset, field) pairs below, from which both encode
// and decode are driven, so nothing depends on the compiler's padding.
// Reserved bytes and text fields are kept as raw bytes: the accounting package
// reads these files afterwards, so bytes this program does not understand are
// carried through unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "support/account_number.h"
#include "support/flags.h"

namespace keldrune {

template <std::size_t N>
using Bytes = std::array<std::uint8_t, N>;

// A double held in 8 bytes with no alignment of its own, so that a record
// can keep one where its file does (a transaction's amount, at offset 62).
// It reads and writes as the double it holds; its bytes are that double's.
class UnalignedDouble {
 public:
  UnalignedDouble(double v = 0.0) noexcept { *this = v; }
  operator double() const noexcept {
    double v;
    std::memcpy(&v, bytes_, sizeof v);
    return v;
  }
  UnalignedDouble& operator=(double v) noexcept {
    std::memcpy(bytes_, &v, sizeof v);
    return *this;
  }
  UnalignedDouble& operator+=(double v) noexcept { return *this = *this + v; }
  UnalignedDouble& operator-=(double v) noexcept { return *this = *this - v; }

 private:
  unsigned char bytes_[sizeof(double)];
};
static_assert(sizeof(UnalignedDouble) == 8 && alignof(UnalignedDouble) == 1);

inline constexpr std::size_t config_record_size = 1298;
inline constexpr std::size_t path_entry_size = 64;
inline constexpr std::size_t path_block_size = 4 * path_entry_size;
inline constexpr std::size_t control_record_size = 2560;
inline constexpr std::size_t control_header_size = 160;
inline constexpr std::size_t account_record_size = 128;
inline constexpr std::size_t transaction_record_size = 80;
inline constexpr std::size_t voucher_record_size = 8;

inline constexpr int account_slots = 300;
inline constexpr int account_type_count = 33;

struct AccountType {
  std::int16_t class_ = 0;
  Bytes<34> reserved{};
};

struct ConfigRecord {
  Bytes<54> reserved_0{};
  std::int32_t pl_account = 0;
  Bytes<12> reserved_58{};
  std::int32_t difference_account = 0;
  Bytes<36> reserved_74{};
  std::array<AccountType, account_type_count> account_types{};
};

// The four ledger paths as stored in the configuration file, each 64 bytes.
struct PathBlock {
  Bytes<path_entry_size> control_path{};
  Bytes<path_entry_size> accounts_path{};
  Bytes<path_entry_size> transactions_path{};
  Bytes<path_entry_size> vouchers_path{};
};

struct NumberIndexEntry {
  std::int32_t number = 0;
  std::int16_t record = 0;
};

struct ControlRecord {
  std::int16_t account_count = 0;
  std::int16_t transaction_count = 0;
  std::int16_t posted_count = 0;
  std::int16_t free_account = 0;
  std::int32_t next_voucher = 0;
  std::int16_t status = 0;
  Bytes<44> reserved_14{};
  std::int16_t recovery_flag = 0;
  Bytes<6> reserved_60{};
  std::int16_t free_transaction = 0;
  std::int16_t voucher_count = 0;
  Bytes<4> current_date{};
  double ytd_revenue = 0.0;
  double month_revenue = 0.0;
  Bytes<70> reserved_90{};
  std::array<NumberIndexEntry, account_slots> number_index{};
  std::array<std::int16_t, account_slots> name_index{};
};

struct AccountRecord {
  std::int32_t number = 0;
  Bytes<34> name{};
  std::int16_t type = 0;
  std::int16_t flags = 0;
  std::int32_t master_number = 0;
  std::int16_t first_transaction = 0;
  std::int16_t last_transaction = 0;
  std::int16_t next_free = 0;
  double month_balance = 0.0;
  double ytd_balance = 0.0;
  Bytes<8> reserved_68{};
  std::int16_t next_detail = 0;
  std::int16_t prev_detail = 0;
  Bytes<48> reserved_80{};
};

struct TransactionRecord {
  std::int32_t voucher_number = 0;
  std::int32_t account = 0;
  std::int16_t class_ = 0;
  std::int16_t flags = 0;
  Bytes<4> date{};
  Bytes<12> reference{};
  Bytes<34> description{};
  // Where the file has it: the record in memory is its 80 bytes in file
  // order, with no padding.
  UnalignedDouble amount = 0.0;
  std::int16_t next_in_account = 0;
  std::int16_t prev_in_voucher = 0;
  std::int16_t self = 0;
  std::int16_t next_in_voucher = 0;
  std::int16_t next_free = 0;
};

struct VoucherRecord {
  std::int32_t number = 0;
  std::int16_t first_transaction = 0;
  std::int16_t last_transaction = 0;
};

// Layout tables: f(offset, field) for every field in file order.
template <class R, class F>
void layout(R& r, F&& f)
  requires std::is_same_v<std::remove_const_t<R>, AccountType>
{
  f(0, r.class_);
  f(2, r.reserved);
}

template <class R, class F>
void layout(R& r, F&& f)
  requires std::is_same_v<std::remove_const_t<R>, ConfigRecord>
{
  f(0, r.reserved_0);
  f(54, r.pl_account);
  f(58, r.reserved_58);
  f(70, r.difference_account);
  f(74, r.reserved_74);
  for (std::size_t i = 0; i < r.account_types.size(); ++i)
    layout(r.account_types[i], [&](std::size_t off, auto& field) { f(110 + 36 * i + off, field); });
}

template <class R, class F>
void layout(R& r, F&& f)
  requires std::is_same_v<std::remove_const_t<R>, PathBlock>
{
  f(0, r.control_path);
  f(64, r.accounts_path);
  f(128, r.transactions_path);
  f(192, r.vouchers_path);
}

template <class R, class F>
void layout_control_header(R& r, F&& f) {
  f(0, r.account_count);
  f(2, r.transaction_count);
  f(4, r.posted_count);
  f(6, r.free_account);
  f(8, r.next_voucher);
  f(12, r.status);
  f(14, r.reserved_14);
  f(58, r.recovery_flag);
  f(60, r.reserved_60);
  f(66, r.free_transaction);
  f(68, r.voucher_count);
  f(70, r.current_date);
  f(74, r.ytd_revenue);
  f(82, r.month_revenue);
  f(90, r.reserved_90);
}

template <class R, class F>
void layout(R& r, F&& f)
  requires std::is_same_v<std::remove_const_t<R>, ControlRecord>
{
  layout_control_header(r, f);
  for (std::size_t i = 0; i < r.number_index.size(); ++i) {
    f(160 + 6 * i, r.number_index[i].number);
    f(160 + 6 * i + 4, r.number_index[i].record);
  }
  for (std::size_t i = 0; i < r.name_index.size(); ++i) f(1960 + 2 * i, r.name_index[i]);
}

template <class R, class F>
void layout(R& r, F&& f)
  requires std::is_same_v<std::remove_const_t<R>, AccountRecord>
{
  f(0, r.number);
  f(4, r.name);
  f(38, r.type);
  f(40, r.flags);
  f(42, r.master_number);
  f(46, r.first_transaction);
  f(48, r.last_transaction);
  f(50, r.next_free);
  f(52, r.month_balance);
  f(60, r.ytd_balance);
  f(68, r.reserved_68);
  f(76, r.next_detail);
  f(78, r.prev_detail);
  f(80, r.reserved_80);
}

template <class R, class F>
void layout(R& r, F&& f)
  requires std::is_same_v<std::remove_const_t<R>, TransactionRecord>
{
  f(0, r.voucher_number);
  f(4, r.account);
  f(8, r.class_);
  f(10, r.flags);
  f(12, r.date);
  f(16, r.reference);
  f(28, r.description);
  f(62, r.amount);
  f(70, r.next_in_account);
  f(72, r.prev_in_voucher);
  f(74, r.self);
  f(76, r.next_in_voucher);
  f(78, r.next_free);
}

template <class R, class F>
void layout(R& r, F&& f)
  requires std::is_same_v<std::remove_const_t<R>, VoucherRecord>
{
  f(0, r.number);
  f(4, r.first_transaction);
  f(6, r.last_transaction);
}

// Little-endian encode and decode through the layout tables. `out` and `in`
// must hold the record's full size.
void encode(const ConfigRecord& r, std::uint8_t* out);
void encode(const PathBlock& r, std::uint8_t* out);
void encode(const ControlRecord& r, std::uint8_t* out);
void encode(const AccountRecord& r, std::uint8_t* out);
void encode(const TransactionRecord& r, std::uint8_t* out);
void encode(const VoucherRecord& r, std::uint8_t* out);
void decode(const std::uint8_t* in, ConfigRecord& r);
void decode(const std::uint8_t* in, PathBlock& r);
void decode(const std::uint8_t* in, ControlRecord& r);
void decode(const std::uint8_t* in, AccountRecord& r);
void decode(const std::uint8_t* in, TransactionRecord& r);
void decode(const std::uint8_t* in, VoucherRecord& r);

// A text field: everything up to the first NUL, or the whole field when it
// holds none.
template <std::size_t N>
std::string_view text_of(const Bytes<N>& field) {
  std::size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return {reinterpret_cast<const char*>(field.data()), n};
}

// Fills a text field with `text`, NUL padded; text longer than the field is cut.
template <std::size_t N>
void set_text(Bytes<N>& field, std::string_view text) {
  field.fill(0);
  for (std::size_t i = 0; i < N && i < text.size(); ++i) field[i] = static_cast<std::uint8_t>(text[i]);
}

// Account and transaction flag bits in use.
inline constexpr int master_bit = 0;
inline constexpr int posted_bit = 1;

inline bool is_master(const AccountRecord& account) { return bit_test(account.flags, master_bit) == 1; }
inline bool is_posted(const TransactionRecord& transaction) { return bit_test(transaction.flags, posted_bit) == 1; }

// The control record's `status` once the run has added a voucher: bits 15
// and 14, which the accounting package reads.
inline constexpr std::int16_t voucher_added_status = static_cast<std::int16_t>(0xC000);

// Account classes of the account-type table: 4, 5 and 6 are profit and
// loss, and 4 is revenue.
inline constexpr std::int16_t revenue_class = 4;
inline bool is_profit_and_loss_class(std::int16_t c) { return c == 4 || c == 5 || c == 6; }

}  // namespace keldrune
