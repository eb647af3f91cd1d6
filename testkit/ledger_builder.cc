/*
 * Assembles accounting records in memory, turns them into the bytes of their files and reads such
 * files back. Accounts, vouchers and transactions are first added with plain numbers as their
 * cross-references; make_sound then turns those into chains, indexes, counts and balances, with
 * slot and record positions as links. What is added or changed afterwards is not covered until
 * make_sound runs again, so deliberate damage goes in after it, as in sample_books. files and
 * write encode the records as they stand, without checking them, and the read functions decode one
 * record at a time from a directory.
 */
#include "testkit/ledger_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

#include "support/flags.h"
#include "support/rounding.h"
#include "testkit/sample_chart.h"

namespace keldrune::testing {
namespace {

// encode gets a bare pointer and no length, so N must be the full encoded size of R. It cannot be
// deduced from the argument, so the to_bytes overloads spell out both parameters.
template <class R, std::size_t N>
std::vector<std::uint8_t> bytes_of(const R& r) {
  std::vector<std::uint8_t> out(N);
  encode(r, out.data());
  return out;
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

std::vector<std::uint8_t> to_bytes(const ConfigRecord& r) { return bytes_of<ConfigRecord, config_record_size>(r); }
std::vector<std::uint8_t> to_bytes(const ControlRecord& r) { return bytes_of<ControlRecord, control_record_size>(r); }
std::vector<std::uint8_t> to_bytes(const AccountRecord& r) { return bytes_of<AccountRecord, account_record_size>(r); }
std::vector<std::uint8_t> to_bytes(const TransactionRecord& r) {
  return bytes_of<TransactionRecord, transaction_record_size>(r);
}
std::vector<std::uint8_t> to_bytes(const VoucherRecord& r) { return bytes_of<VoucherRecord, voucher_record_size>(r); }

// A link of -1 means "none", because 0 is itself a valid slot or record position. Fields not set
// here keep the record type's own initial values.
AccountRecord empty_account() {
  AccountRecord a;
  a.first_transaction = -1;
  a.last_transaction = -1;
  a.next_free = -1;
  a.next_detail = -1;
  a.prev_detail = -1;
  return a;
}

TransactionRecord free_transaction(int record) {
  TransactionRecord t;
  t.next_in_account = -1;
  t.prev_in_voucher = -1;
  t.next_in_voucher = -1;
  t.next_free = -1;
  // The record stores its own position in 16 bits, so positions up to 32767 fit.
  t.self = static_cast<std::int16_t>(record);
  return t;
}

// Every slot exists from the start, so a slot number is simply an index into accounts.
Ledger::Ledger() : accounts(account_slots, empty_account()) {
  config.pl_account = acct(9000);
  config.difference_account = acct(9999);
  // Types 4, 5 and 6 get the class of the same number, which is the range make_sound adds into the
  // profit-and-loss totals.
  for (int c = 4; c <= 6; ++c) config.account_types[static_cast<std::size_t>(c)].class_ = static_cast<std::int16_t>(c);
  set_text(paths.control_path, "KCTRL.DAT");
  set_text(paths.accounts_path, "KACCTS.DAT");
  set_text(paths.transactions_path, "KTRANS.DAT");
  set_text(paths.vouchers_path, "KVOUCH.DAT");
  control.next_voucher = 1;
  control.free_account = -1;
  control.free_transaction = -1;
}

AccountRecord& Ledger::add_account(int slot, std::int32_t number, const std::string& name, std::int16_t type) {
  // A slot outside the table throws std::out_of_range; a negative one does too, since the cast
  // turns it into a huge index.
  AccountRecord& a = accounts.at(static_cast<std::size_t>(slot));
  // The slot is wiped first, so no link, flag or balance of an account that was there before
  // carries over.
  a = empty_account();
  a.number = number;
  set_text(a.name, name);
  a.type = type;
  return a;
}

AccountRecord& Ledger::add_master(int slot, std::int32_t number, const std::string& name, std::int16_t type) {
  AccountRecord& a = add_account(slot, number, name, type);
  a.flags = bit_set(a.flags, master_bit);
  return a;
}

AccountRecord& Ledger::add_detail(int slot, std::int32_t number, const std::string& name, std::int32_t master,
                                  std::int16_t type) {
  AccountRecord& a = add_account(slot, number, name, type);
  // Only the master's number is stored. make_sound looks up its slot and builds the chain, so the
  // master may be added after its details.
  a.master_number = master;
  return a;
}

void Ledger::add_standard_accounts() {
  // The numbers come from config at the moment of the call, so a test that wants other numbers
  // must change config first.
  add_account(298, config.pl_account, "PROFIT AND LOSS");
  add_account(299, config.difference_account, "VOUCHER DIFFERENCE");
}

VoucherRecord& Ledger::add_voucher(std::int32_t number) {
  VoucherRecord v;
  v.number = number;
  v.first_transaction = -1;
  v.last_transaction = -1;
  vouchers.push_back(v);
  // The reference points into a growing vector: the next add_voucher may invalidate it, and
  // make_sound may sort another voucher into its place.
  return vouchers.back();
}

// The voucher and the account are given by number, not position, and neither is looked up here, so
// they may be added later. Posting sets only the flag; the account's chain and balance follow in
// make_sound.
int Ledger::add_transaction(std::int32_t voucher, std::int32_t account, double amount, bool posted) {
  TransactionRecord t = free_transaction(static_cast<int>(transactions.size()));
  t.voucher_number = voucher;
  t.account = account;
  t.amount = amount;
  if (posted) t.flags = bit_set(t.flags, posted_bit);
  set_text(t.reference, "REF");
  set_text(t.description, "ENTRY");
  transactions.push_back(t);
  return static_cast<int>(transactions.size()) - 1;
}

int Ledger::add_free_transaction() {
  transactions.push_back(free_transaction(static_cast<int>(transactions.size())));
  return static_cast<int>(transactions.size()) - 1;
}

// Scans the slots themselves rather than the number index, so it also works before the index is
// built. With duplicate numbers the lowest slot wins, and a search for 0 finds the first empty
// slot.
int Ledger::slot_of(std::int32_t number) const {
  for (int i = 0; i < account_slots; ++i)
    if (accounts[static_cast<std::size_t>(i)].number == number) return i;
  return -1;
}

namespace {

// The books' keys and totals are worked out here on their own, not by the
// passes' code: a fault in a pass must not make its own fixture look sound.

// An account's name as the name index compares it: up to its NUL or its 34
// bytes, each a signed byte, letters folded to lower case.
std::string name_key(const AccountRecord& a) {
  // The name field need not hold a NUL. When it has none, find returns npos and substr keeps the
  // whole field.
  std::string name(reinterpret_cast<const char*>(a.name.data()), a.name.size());
  return name.substr(0, name.find('\0'));
}
int folded(char c) {
  // The signed cast makes bytes from 128 up negative, so they sort before the 0 that stands for
  // the end of a name.
  int v = static_cast<signed char>(c);
  return v >= 'A' && v <= 'Z' ? v + 32 : v;
}
// Compares `key` with `other` over the key's length only, so a name that
// starts with the key matches it; an empty key matches only an empty name.
int compare_names(const std::string& key, const std::string& other) {
  for (std::size_t i = 0;; ++i) {
    int x = i < key.size() ? folded(key[i]) : 0;
    int y = i < other.size() ? folded(other[i]) : 0;
    // The last character of the key settles the result, even when it is equal. "cash" against
    // "Cash at bank" gives 0 at the "h", but with the two swapped the space meets an end and gives
    // 32, so the comparison is not symmetric.
    if (i + 1 == key.size() || x != y) return x - y;
    // Reached only with an empty key against an empty name; without it the loop would not end.
    if (i >= key.size()) return 0;
  }
}

// Where the run's rebuild puts a new account named `key` in `order` (the
// slots in name order so far): by halving the range, and among matching
// names before a run of masters, or after one it lands in.
std::size_t name_position(const std::vector<AccountRecord>& accounts, const std::vector<int>& order,
                          const std::string& key) {
  auto name_at = [&](std::size_t p) { return name_key(accounts[static_cast<std::size_t>(order[p])]); };
  auto master_at = [&](std::size_t p) { return is_master(accounts[static_cast<std::size_t>(order[p])]); };
  // The positions are signed because hi becomes -1 when the list is empty or the key sorts before
  // its first name.
  int lo = 0;
  int hi = static_cast<int>(order.size()) - 1;
  int p = 0;
  int c = 0;
  while (lo <= hi) {
    p = (lo + hi) / 2;
    c = compare_names(key, name_at(static_cast<std::size_t>(p)));
    if (c == 0) break;
    if (c > 0)
      lo = p + 1;
    else
      hi = p - 1;
  }
  // Without a match lo is the insertion point. An empty list has to be tested separately, as c is
  // still 0 there and the code below would look at an entry that does not exist.
  if (c != 0 || order.empty()) return static_cast<std::size_t>(lo);
  int seen = p;  // the account last compared
  // Steps back only while the match is a master. With "alpha" at 0 and a plain "cash" at 1, a new
  // "cash" matches at 1, neither loop moves, and it goes in ahead of the older one.
  while (p > 0 && c == 0 && master_at(static_cast<std::size_t>(seen))) {
    --p;
    seen = p;
    c = compare_names(key, name_at(static_cast<std::size_t>(p)));
  }
  // The step back went one too far, onto a name that does not match, so p returns to the first
  // match. seen stays on the account before it, and the next loop tests that account first.
  if (c != 0) ++p;
  while (p < static_cast<int>(order.size()) - 1 && master_at(static_cast<std::size_t>(seen))) seen = ++p;
  return static_cast<std::size_t>(p);
}

// The number index (ascending numbers) and the name index, each account put
// in slot by slot as the key rebuild does; the entries after the last stay
// zero.
void build_keys(const std::vector<AccountRecord>& accounts, ControlRecord& control) {
  // Both lists get one entry per account in use, so they end up equally long and can be copied out
  // with one counter.
  std::vector<NumberIndexEntry> numbers;
  std::vector<int> names;
  for (int i = 0; i < account_slots; ++i) {
    const AccountRecord& a = accounts[static_cast<std::size_t>(i)];
    if (a.number == 0) continue;
    numbers.push_back({a.number, static_cast<std::int16_t>(i)});
    // The position depends on the names already inserted, so the accounts must be taken in slot
    // order for equal or prefix-matching names to fall in the right order.
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(name_position(accounts, names, name_key(a))), i);
  }
  std::sort(numbers.begin(), numbers.end(),
            [](const NumberIndexEntry& x, const NumberIndexEntry& y) { return x.number < y.number; });
  // Once sorted, equal numbers are neighbours, so comparing each entry with the one before finds
  // every duplicate.
  for (std::size_t k = 1; k < numbers.size(); ++k)
    if (numbers[k].number == numbers[k - 1].number)
      throw std::logic_error("sound books cannot have two accounts numbered " + std::to_string(numbers[k].number));
  control.account_count = static_cast<std::int16_t>(numbers.size());
  // Both indexes are emptied before filling, so a second make_sound on fewer accounts leaves no
  // old entries behind the new ones.
  control.number_index = {};
  control.name_index = {};
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    control.number_index[k] = numbers[k];
    control.name_index[k] = static_cast<std::int16_t>(names[k]);
  }
}

// The class of an account type; 0 outside the configuration's table.
std::int16_t class_of(const ConfigRecord& config, std::int16_t type) {
  return type >= 0 && type < account_type_count ? config.account_types[static_cast<std::size_t>(type)].class_ : 0;
}

// Running sums for the balance step of make_sound. The pl sums take classes 4 to 6 and the revenue
// sums class 4 alone, so a revenue amount counts in both.
struct Totals {
  double ledger = 0.0;
  double pl_month = 0.0;
  double pl_ytd = 0.0;
  double revenue_month = 0.0;
  double revenue_ytd = 0.0;
};

}  // namespace

void Ledger::make_sound() {
  // Accounts: empty slots cleared and listed in ascending order; the keys
  // built as the run's rebuild builds them (see build_keys).
  control.free_account = -1;
  // Each free slot is linked from the one before it. With slots 0, 4 and 5 free, free_account is
  // 0, slot 0 points to 4, slot 4 to 5, and slot 5 keeps its -1.
  int previous_free = -1;
  for (int i = 0; i < account_slots; ++i) {
    AccountRecord& a = accounts[static_cast<std::size_t>(i)];
    if (a.number != 0) continue;
    a = empty_account();
    if (previous_free == -1)
      control.free_account = static_cast<std::int16_t>(i);
    else
      accounts[static_cast<std::size_t>(previous_free)].next_free = static_cast<std::int16_t>(i);
    previous_free = i;
  }
  build_keys(accounts, control);
  // Slots in ascending account number, taken from the index just built. The chains and balances
  // below follow this order, not slot order.
  std::vector<int> by_number;
  for (int k = 0; k < control.account_count; ++k) by_number.push_back(control.number_index[static_cast<std::size_t>(k)].record);

  // Master-detail chains in account-number order.
  for (int slot : by_number) {
    AccountRecord& a = accounts[static_cast<std::size_t>(slot)];
    // Every master is reset before a detail is linked, as a master may have a higher number than
    // its details. Resetting in the linking loop would cut off details already attached.
    if (is_master(a)) a.next_detail = a.prev_detail = -1;
  }
  for (int slot : by_number) {
    AccountRecord& d = accounts[static_cast<std::size_t>(slot)];
    if (is_master(d) || d.master_number == 0) continue;
    int head = slot_of(d.master_number);
    // A detail whose master does not exist is left out of every chain, with its links untouched.
    if (head < 0) continue;
    // The walk to the end of the chain appends each detail behind those linked earlier. The first
    // detail's prev_detail is the master's own slot.
    int tail = head;
    while (accounts[static_cast<std::size_t>(tail)].next_detail != -1) tail = accounts[static_cast<std::size_t>(tail)].next_detail;
    accounts[static_cast<std::size_t>(tail)].next_detail = static_cast<std::int16_t>(slot);
    d.prev_detail = static_cast<std::int16_t>(tail);
    d.next_detail = -1;
  }

  // Vouchers in ascending order with fresh chains.
  std::stable_sort(vouchers.begin(), vouchers.end(),
                   [](const VoucherRecord& a, const VoucherRecord& b) { return a.number < b.number; });
  // Starting at 0 lets the code below tell that no voucher has a positive number. In that case
  // next_voucher keeps its value, raised to at least 1.
  std::int32_t highest = 0;
  for (VoucherRecord& v : vouchers) {
    v.first_transaction = v.last_transaction = -1;
    highest = std::max(highest, v.number);
  }
  // With vouchers 1 to 4 next_voucher becomes 5; a highest of 2147483647 wraps to -2147483648. The
  // addition is unsigned because signed overflow would be undefined.
  control.voucher_count = static_cast<std::int16_t>(vouchers.size());
  // One more than the highest, wrapping as the run's own 32-bit arithmetic does.
  control.next_voucher = highest > 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(highest) + 1u)
                                     : std::max<std::int32_t>(control.next_voucher, 1);

  for (AccountRecord& a : accounts)
    if (a.number != 0) a.first_transaction = a.last_transaction = -1;

  // One pass in record order builds the free list, the voucher chains and the account chains, so
  // each of them runs in ascending record number.
  control.free_transaction = -1;
  previous_free = -1;
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    auto n = static_cast<std::int16_t>(i);
    TransactionRecord& t = transactions[i];
    // Voucher number 0 marks a record as free. It is reset completely, so stray contents go, and
    // joins the free list.
    if (t.voucher_number == 0) {
      t = free_transaction(n);
      if (previous_free == -1)
        control.free_transaction = n;
      else
        transactions[static_cast<std::size_t>(previous_free)].next_free = n;
      previous_free = n;
      continue;
    }
    t.self = n;
    t.next_in_account = -1;
    t.prev_in_voucher = -1;
    t.next_in_voucher = -1;
    // A transaction joins its voucher's chain whether posted or not. One whose voucher is not
    // listed keeps -1 in both voucher links and can still join its account's chain.
    for (VoucherRecord& v : vouchers) {
      if (v.number != t.voucher_number) continue;
      if (v.first_transaction == -1) {
        v.first_transaction = n;
      } else {
        transactions[static_cast<std::size_t>(v.last_transaction)].next_in_voucher = n;
        t.prev_in_voucher = v.last_transaction;
      }
      v.last_transaction = n;
      // Should two vouchers share a number, the first in the list takes all its transactions.
      break;
    }
    int slot = slot_of(t.account);
    if (slot < 0) continue;
    AccountRecord& a = accounts[static_cast<std::size_t>(slot)];
    // The class is set before the posted test, so transactions still to be posted carry it as
    // well.
    t.class_ = class_of(config, a.type);
    // Only posted transactions enter the account's chain, and through it the balance summed below.
    if (bit_test(t.flags, posted_bit) == 0) continue;
    if (a.first_transaction == -1)
      a.first_transaction = n;
    else
      transactions[static_cast<std::size_t>(a.last_transaction)].next_in_account = n;
    a.last_transaction = n;
  }
  control.transaction_count = static_cast<std::int16_t>(transactions.size());

  // Balances, in the order and with the roundings the run uses.
  Totals totals;
  for (int slot : by_number) {
    AccountRecord& a = accounts[static_cast<std::size_t>(slot)];
    // Masters and the profit-and-loss account are not summed from transactions; their balances are
    // filled in further down from these accounts.
    if (is_master(a) || a.number == config.pl_account) continue;
    double sum = 0.0;
    for (int t = a.first_transaction; t != -1; t = transactions[static_cast<std::size_t>(t)].next_in_account)
      sum = add_cents(sum, transactions[static_cast<std::size_t>(t)].amount);
    // Only the month balance is derived from transactions. ytd_balance is an input that the test
    // sets, and it is merely totalled here.
    a.month_balance = sum;
    std::int16_t c = class_of(config, a.type);
    totals.ledger = add_cents(totals.ledger, a.month_balance);
    if (c >= 4 && c <= 6) {
      totals.pl_month = add_cents(totals.pl_month, a.month_balance);
      totals.pl_ytd = add_cents(totals.pl_ytd, a.ytd_balance);
    }
    if (c == 4) {
      totals.revenue_month = add_cents(totals.revenue_month, a.month_balance);
      totals.revenue_ytd = add_cents(totals.revenue_ytd, a.ytd_balance);
    }
  }
  int pl = slot_of(config.pl_account);
  if (pl >= 0) {
    accounts[static_cast<std::size_t>(pl)].month_balance = totals.pl_month;
    accounts[static_cast<std::size_t>(pl)].ytd_balance = totals.pl_ytd;
  }
  control.month_revenue = totals.revenue_month;
  control.ytd_revenue = totals.revenue_ytd;
  // Masters come last because they add up their details' balances, which must be final by now,
  // including that of a profit-and-loss account that is itself a detail.
  for (int slot : by_number) {
    AccountRecord& m = accounts[static_cast<std::size_t>(slot)];
    if (!is_master(m) || m.number == config.pl_account) continue;
    double month = 0.0;
    double ytd = 0.0;
    for (int d = m.next_detail; d != -1; d = accounts[static_cast<std::size_t>(d)].next_detail) {
      month = add_cents(month, accounts[static_cast<std::size_t>(d)].month_balance);
      ytd = add_cents(ytd, accounts[static_cast<std::size_t>(d)].ytd_balance);
    }
    m.month_balance = month;
    m.ytd_balance = ytd;
  }
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Ledger::files() const {
  std::vector<std::uint8_t> config_bytes = to_bytes(config);
  std::vector<std::uint8_t> path_bytes(path_block_size);
  encode(paths, path_bytes.data());
  // The path block follows directly behind the configuration record in the same file.
  append(config_bytes, path_bytes);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  out.emplace_back("kconfig.dat", config_bytes);
  // The four ledger file names come from paths, so changing a path renames the file written. The
  // read functions below use the default names and would not find it.
  out.emplace_back(std::string(text_of(paths.control_path)), to_bytes(control));
  std::vector<std::uint8_t> bytes;
  for (const AccountRecord& a : accounts) append(bytes, to_bytes(a));
  out.emplace_back(std::string(text_of(paths.accounts_path)), bytes);
  bytes.clear();
  for (const TransactionRecord& t : transactions) append(bytes, to_bytes(t));
  out.emplace_back(std::string(text_of(paths.transactions_path)), bytes);
  bytes.clear();
  for (const VoucherRecord& v : vouchers) append(bytes, to_bytes(v));
  out.emplace_back(std::string(text_of(paths.vouchers_path)), bytes);
  return out;
}

void Ledger::write(const std::string& dir) const {
  // write_file throws at the first failure, leaving the files before it written.
  for (const auto& [name, bytes] : files()) write_file(dir + "/" + name, bytes);
}


std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file and an empty one both come back as an empty vector; file_size tells them apart
  // with -1 and 0.
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // This also catches a failed open, because writing to a failed stream leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::int64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

LedgerFiles read_files(const std::string& dir) {
  return {read_file(dir + "/KCTRL.DAT"), read_file(dir + "/KACCTS.DAT"), read_file(dir + "/KTRANS.DAT"),
          read_file(dir + "/KVOUCH.DAT")};
}

namespace {
template <class R, std::size_t N>
R decode_at(const std::string& path, int record) {
  std::vector<std::uint8_t> bytes = read_file(path);
  R r;
  std::size_t off = static_cast<std::size_t>(record) * N;
  // The sign is tested first, as a negative record makes off meaningless. Record 2 needs at least
  // 3 * N bytes, so a missing file or a cut-off last record throws instead of being decoded in
  // part.
  if (record < 0 || bytes.size() < off + N) throw std::out_of_range("no record " + std::to_string(record) + " in " + path);
  decode(bytes.data() + off, r);
  return r;
}
}  // namespace

ControlRecord read_control(const std::string& dir) {
  return decode_at<ControlRecord, control_record_size>(dir + "/KCTRL.DAT", 0);
}
AccountRecord read_account(const std::string& dir, int slot) {
  return decode_at<AccountRecord, account_record_size>(dir + "/KACCTS.DAT", slot);
}
TransactionRecord read_transaction(const std::string& dir, int record) {
  return decode_at<TransactionRecord, transaction_record_size>(dir + "/KTRANS.DAT", record);
}
VoucherRecord read_voucher(const std::string& dir, int record) {
  return decode_at<VoucherRecord, voucher_record_size>(dir + "/KVOUCH.DAT", record);
}

Ledger sample_books() {
  Ledger books;
  add_sample_chart(books);

  for (int v = 1; v <= 4; ++v) books.add_voucher(v);
  // Each voucher's amounts sum to zero. The records are numbered from 0 in the order added, with
  // the free one at 4, and the damage below refers to these positions.
  books.add_transaction(1, acct(1000, 1), 1000.00);
  books.add_transaction(1, acct(3000), -1000.00);
  books.add_transaction(2, acct(1000, 1), 250.00);
  books.add_transaction(2, acct(4000), -250.00);
  books.add_free_transaction();
  books.add_transaction(3, acct(5000), 40.25);
  books.add_transaction(3, acct(1000, 2), -40.25);
  books.add_transaction(4, acct(5000), 12.00);
  books.add_transaction(4, acct(2000), -12.00);
  books.control.posted_count = 9;
  // This has to run before the damage, because it would rebuild the chains, balances and next
  // voucher number again.
  books.make_sound();

  // The damage: the run was interrupted, so the recovery flag is still set;
  books.control.recovery_flag = 1;
  // a posting that never happened;
  books.transactions[7].flags = 0;
  // a month balance written wrongly;
  books.accounts[3].month_balance = 99.99;
  // a voucher chain and a journal chain cut;
  books.vouchers[1].first_transaction = -1;
  // Record 2 is the next posting to the same account, so the link to it is lost.
  books.transactions[0].next_in_account = -1;
  // a voucher number that was never moved on;
  books.control.next_voucher = 3;
  // a transaction whose voucher is gone;
  books.transactions[3].voucher_number = 77;
  // a free transaction record left dirty;
  books.transactions[4].amount = 5.00;
  // and an account slot the package half-wrote, which the run clears.
  books.accounts[10].number = acct(12000);

  return books;
}

}  // namespace keldrune::testing
