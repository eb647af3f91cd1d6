/*
 * Checks the lister's text against whole expected listings, with books built in memory as the
 * source and a memory stream as the output. Most listing cases start from small_books, apply one
 * damage function to that fresh copy, and go through list_read_only, which runs the listing and
 * then compares the store with what it held before. Column listings are compared as one string,
 * while CSV is first taken apart by parse_csv and compared field by field. The remaining tests
 * cover the number, amount and text forms, the warnings about files and the parsing of the words
 * after --list.
 */
#include "lister/list_books.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testkit/ledger_builder.h"
#include "testkit/memory_disk.h"
#include "testkit/memory_ledger.h"

namespace keldrune::testing {
namespace {

// A NaN is unequal even to itself, so the tests look at this value through its printed form and
// through the sums it is left out of.
constexpr double nan_amount = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_amount = std::numeric_limits<double>::infinity();

// Two balanced vouchers over a cash, a sales and two expense accounts under a
// master, with a free record between them. Journal of 1000: 0 -> 4; voucher 1:
// 0 -> 1; voucher 2: 3 -> 4.
Ledger small_books() {
  // The year-to-date balances are set by hand and cancel out, 1500.25 against -1500.25, so the
  // sound trial balance ends in 0.00 and a balance lost from the sum shows at once.
  Ledger b;
  b.add_account(0, acct(1000), "CASH", 1).ytd_balance = 1500.25;
  b.add_account(1, acct(4000), "SALES", 4).ytd_balance = -1500.25;
  b.add_master(2, acct(3000), "EXPENSES", 5);
  b.add_detail(3, acct(3000, 1), "RENT", acct(3000), 5);
  b.add_detail(4, acct(3000, 2), "POWER", acct(3000), 5);
  b.add_standard_accounts();
  b.add_voucher(1);
  b.add_voucher(2);
  b.add_transaction(1, acct(1000), 100.00);
  b.add_transaction(1, acct(4000), -100.00);
  // Takes record 2, so voucher 2 starts at record 3. A listing of live transactions therefore
  // jumps from 1 to 3, and the control record names 2 as free_transaction.
  b.add_free_transaction();
  b.add_transaction(2, acct(3000, 1), 20.50);
  b.add_transaction(2, acct(1000), -20.50);
  // Comes after the last add: the links, month balances and counts in the expected texts are those
  // of the finished books. The damage functions run later still, so what they break stays broken.
  b.make_sound();
  return b;
}

// Fills the whole field and adds no NUL, so the bytes must number exactly N. A wrong length fails
// the test, but the assertion returns from this helper only and the caller carries on.
template <std::size_t N>
void set_bytes(Bytes<N>& field, const std::string& bytes) {
  ASSERT_EQ(bytes.size(), N);
  // The cast keeps the bit pattern where char is signed: 0xff must be stored as 255.
  for (std::size_t i = 0; i < N; ++i) field[i] = static_cast<std::uint8_t>(bytes[i]);
}

// Whole fields without a NUL, holding an escape sequence, a bell, a backslash,
// DEL and a byte above ASCII; account numbers with negative halves; and the
// accounts file cut to three slots.
void damaged_names(Ledger& b) {
  // Twelve leading bytes and 22 Z make up the 34 of the field, so the name must be ended by the
  // field's width and not by a NUL. In the listing the twelve bytes grow to 25 characters, which
  // makes the name column 47 wide.
  set_bytes(b.accounts[0].name, std::string("CASH\x1b[2J\\\x07\xff\x7f") + std::string(22, 'Z'));
  b.accounts[1].number = acct(-1, -32768);
  b.accounts[1].master_number = acct(12, -1);
  // Drops slots 3 and 4 and the two standard accounts at 298 and 299. Slots 0 and 1 are then the
  // only detail accounts left, and the month total becomes 79.50 - 100.00 = -20.50.
  b.accounts.resize(3);
  // Exactly 12 bytes, again with no NUL. The comma and the quotes call for CSV quoting, while the
  // CR, the LF and the backslash are escaped by the text form before CSV sees them.
  set_bytes(b.transactions[1].reference, "REF,\"Q\"\r\nX\\Y");
  set_text(b.transactions[3].description, "A, B");
  b.transactions[0].date = {0xde, 0xad, 0xbe, 0xef};
  // The top bit makes the stored 16-bit value negative. The listing must still show the four
  // digits 8002, without a sign and without the extra f digits of a widened negative number.
  b.transactions[4].flags = static_cast<std::int16_t>(0x8002);
}

void damaged_amounts(Ledger& b) {
  b.accounts[0].month_balance = nan_amount;
  b.accounts[1].ytd_balance = inf_amount;
  b.transactions[1].amount = -inf_amount;
  b.transactions[3].amount = nan_amount;
}

// Record 4 ends the journal of account 1000, so pointing it back to 0 gives 0, 4, 0 and so on.
// Both records are listed once and the walk stops on meeting 0 again.
void journal_loop(Ledger& b) { b.transactions[4].next_in_account = 0; }
void journal_past_end(Ledger& b) { b.transactions[0].next_in_account = 500; }
// Only -1 ends a chain. Another negative link counts as damage and is reported as lying outside
// the file.
void voucher_negative_link(Ledger& b) { b.transactions[3].next_in_voucher = -7; }
// Damages the link in the account and not one in a transaction, so the walk of account 4000 stops
// before its first row and the listing has a header and a closing line only.
void first_link_past_end(Ledger& b) { b.accounts[1].first_transaction = 32767; }
// The default record has number 0 and marks the end of the list. Voucher 77 behind it must be
// neither listed nor found, even though its links point at real records.
void end_record_then_stale(Ledger& b) {
  b.vouchers.push_back(VoucherRecord{});
  b.vouchers.push_back(VoucherRecord{77, 0, 1});
}
// With the index blank and the count zero, account 1000 can be found only by looking at the
// account slots themselves. The journal must come out the same as for sound books.
void blank_number_index(Ledger& b) {
  b.control.number_index = {};
  b.control.account_count = 0;
}
// Gives the fields shown in hex values whose order can be told. The date bytes come out in stored
// order as 12049019, and status 0xC000, negative as a 16-bit number, comes out as c000.
void marked_control(Ledger& b) {
  b.control.status = static_cast<std::int16_t>(0xC000);
  b.control.recovery_flag = 1;
  b.control.current_date = {0x12, 0x04, 0x90, 0x19};
  b.control.reserved_14[0] = 0xab;
  // Index 5 is the last byte of this field, whereas the other two reserved fields are marked in
  // their first byte. Together they show that the hex starts at the first byte and runs to the
  // last.
  b.control.reserved_60[5] = 0xcd;
  b.control.reserved_90[0] = 0xef;
}

ListRequest request(ListWhat what, bool csv = false, bool all = false) {
  ListRequest r;
  r.what = what;
  r.csv = csv;
  r.all = all;
  return r;
}
ListRequest journal(std::int32_t account, bool csv = false) {
  ListRequest r = request(ListWhat::journal, csv);
  r.account = account;
  return r;
}
ListRequest voucher(std::int32_t number, bool csv = false) {
  ListRequest r = request(ListWhat::voucher, csv);
  r.voucher = number;
  return r;
}

struct Listing {
  // Neither of the two results of list_books, 0 and 16, so a status that was not set cannot pass
  // for one.
  int status = -1;
  std::string text;
  std::string error;
};

// Runs one listing on a store the caller keeps, so several listings can be taken from the same
// loaded books.
Listing list(MemoryRun& mr, const ListRequest& r) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  Listing l;
  l.status = list_books(mr.store(), r, out, l.error);
  // The buffer pointer and the size are sure to be current only after a flush or a close, so the
  // stream is closed before the text is taken. The buffer then belongs to this function and is
  // freed once copied.
  std::fclose(out);
  // Uses the size and not a terminator, so a NUL byte written by mistake would stay in the text
  // and fail the comparison.
  l.text.assign(buffer, size);
  std::free(buffer);
  return l;
}

// Lists, and proves the listing wrote nothing: no record write was made and
// every byte is as loaded.
Listing list_read_only(const Ledger& books, const ListRequest& r) {
  MemoryRun mr(books);
  const Stream streams[] = {Stream::control, Stream::accounts, Stream::transactions, Stream::vouchers};
  std::vector<std::vector<std::uint8_t>> before;
  // Copies the bytes, since a reference into the store would change along with it and the later
  // comparison would prove nothing.
  for (Stream s : streams) before.emplace_back(mr.store().bytes(s).begin(), mr.store().bytes(s).end());
  // The store also holds the control record as a structure of its own. A change made there would
  // not have to show in the stream's bytes, so it is kept and compared separately.
  std::vector<std::uint8_t> control_before = to_bytes(mr.store().control);
  Listing l = list(mr, r);
  // The bound is the number of entries in streams, and before holds one image for each in the same
  // order.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(mr.changed_records(streams[i]).empty()) << "file " << i;
    EXPECT_EQ(mr.store().bytes(streams[i]), before[i]) << "file " << i;
    EXPECT_TRUE(mr.store().plan(streams[i]).ranges.empty()) << "file " << i;
  }
  EXPECT_EQ(to_bytes(mr.store().control), control_before);
  return l;
}

// ---------------------------------------------------------------- forms

TEST(ListForms, AccountNumbers) {
  // The part after the point is a whole number and not a decimal fraction: sub 10 prints as
  // 1200.10 and keeps its zero. A sub of 0 is dropped with its point, and each half carries its
  // own sign, as in -1.-5.
  const struct {
    std::int32_t number;
    const char* text;
  } cases[] = {
      {acct(1200, 5), "1200.5"}, {acct(4000), "4000"},         {acct(1200, 10), "1200.10"},
      {acct(0, 5), "0.5"},       {0, "0"},                     {acct(-1), "-1"},
      {acct(-1, -5), "-1.-5"},   {acct(12, -1), "12.-1"},      {acct(-32768, -32768), "-32768.-32768"},
      {acct(32767, 32767), "32767.32767"},
  };
  for (const auto& c : cases) EXPECT_EQ(account_form(c.number), c.text) << c.text;
}

TEST(ListForms, Amounts) {
  // A value that rounds to zero loses its minus sign: -0.004 gives 0.00, whereas -0.006 rounds to
  // -0.01. A NaN prints without a sign whatever its sign bit, but an infinity keeps its minus.
  // Large values are written out in full and not with an exponent.
  const struct {
    double amount;
    const char* text;
  } cases[] = {
      {-1234.5, "-1234.50"}, {1234567.891, "1234567.89"}, {0.0, "0.00"},     {-0.0, "0.00"},
      {-0.004, "0.00"},      {-0.006, "-0.01"},           {1e20, "100000000000000000000.00"},
      {nan_amount, "nan"},   {-nan_amount, "nan"},        {inf_amount, "inf"}, {-inf_amount, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(amount_form(c.amount), c.text) << c.text;
  // The widest finite double: 309 integer digits, whole.
  std::string widest = amount_form(-DBL_MAX);
  // One sign, 309 digits and the three characters of ".00" make 313. A short fixed buffer would
  // cut the number, so its length and both of its ends are checked.
  EXPECT_EQ(widest.size(), 1u + 309u + 3u);
  EXPECT_EQ(widest.substr(0, 5), "-1797");
  EXPECT_EQ(widest.substr(widest.size() - 3), ".00");
}

TEST(ListForms, TextEscapesEveryByteOutsidePrintableAscii) {
  // The cases sit on both sides of the printable range: space and ~ stay, 0x1f and 0x7f are
  // escaped. A backslash is doubled so that the text \x41 cannot be mistaken for an escaped byte.
  // Quotes and commas stay as they are, being a matter for the CSV writer. The last case gives its
  // length because a plain literal would end at the NUL.
  const struct {
    std::string text;
    const char* form;
  } cases[] = {
      {"CASH AT BANK", "CASH AT BANK"},
      {"", ""},
      {" ~", " ~"},
      {"a,\"b\"", "a,\"b\""},
      {"A\\B", "A\\\\B"},
      {"\\x41", "\\\\x41"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\t\r\n", "\\x09\\x0d\\x0a"},
      {"\x1f\x7f\x80\xff", "\\x1f\\x7f\\x80\\xff"},
      {std::string("A\0B", 3), "A\\x00B"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.text), c.form) << c.form;
}

// ---------------------------------------------------------------- listings

const std::string sound_accounts =
    "slot  number  name                type  master  master_number  month_balance  ytd_balance  first_transaction  last_transaction  next_detail  prev_detail\n"
    "   0  1000    CASH                   1  no      0                      79.50      1500.25                  0                 4           -1           -1\n"
    "   1  4000    SALES                  4  no      0                    -100.00     -1500.25                  1                 1           -1           -1\n"
    "   2  3000    EXPENSES               5  yes     0                      20.50         0.00                 -1                -1            3           -1\n"
    "   3  3000.1  RENT                   5  no      3000                   20.50         0.00                  3                 3            4            2\n"
    "   4  3000.2  POWER                  5  no      3000                    0.00         0.00                 -1                -1           -1            3\n"
    " 298  9000    PROFIT AND LOSS        0  no      0                     -79.50     -1500.25                 -1                -1           -1           -1\n"
    " 299  9999    VOUCHER DIFFERENCE     0  no      0                       0.00         0.00                 -1                -1           -1           -1\n"
    "Trial balance of 5 detail accounts: month 0.00, year to date 0.00\n";

// Column widths follow the widest entry. In these books "-100.00" has seven characters and the
// heading "amount" six, so the spacing here and in the rows below holds only while record 1 is
// listed with that amount.
const std::string transactions_header =
    "record  voucher_number  account  class  posted  flags  date      reference  description   amount  next_in_account  prev_in_voucher  self  next_in_voucher\n";
const std::string transaction_0 =
    "     0               1  1000         0  yes     0002   00000000  REF        ENTRY         100.00                4               -1     0                1\n";
const std::string transaction_1 =
    "     1               1  4000         4  yes     0002   00000000  REF        ENTRY        -100.00               -1                0     1               -1\n";
const std::string transaction_3 =
    "     3               2  3000.1       5  yes     0002   00000000  REF        ENTRY          20.50               -1               -1     3                4\n";
const std::string transaction_4 =
    "     4               2  1000         0  yes     0002   00000000  REF        ENTRY         -20.50               -1                3     4               -1\n";

// Positions count from 1 and record numbers from 0. The last running sum, 100.00 - 20.50 = 79.50,
// is the month balance the accounts listing gives for account 1000.
const std::string journal_1000 =
    "position  record  voucher_number  amount  running_sum\n"
    "       1       0               1  100.00       100.00\n"
    "       2       4               2  -20.50        79.50\n"
    "2 transactions; the chain ends at -1\n";

// Two hex digits to a byte: 43 zero bytes become 86 characters.
std::string hex_zeros(std::size_t bytes) { return std::string(2 * bytes, '0'); }

// The damage is applied to a fresh small_books, and expected is the complete output, including the
// header line and any closing line.
struct ListingCase {
  const char* name;
  std::function<void(Ledger&)> damage;
  ListRequest request;
  std::string expected;
};

TEST(ListBooks, ListingsOfSoundAndDamagedBooks) {
  auto none = [](Ledger&) {};
  // The trial balance leaves out the master account and the profit and loss account. Slots 0, 1,
  // 3, 4 and 299 are the five it counts, and their month balances give 79.50 - 100.00 + 20.50 +
  // 0.00 + 0.00 = 0.00. Adding slot 298 would count the result a second time and leave -79.50.
  const ListingCase cases[] = {
      {"sound accounts", none, request(ListWhat::accounts), sound_accounts},
      {"live transactions", none, request(ListWhat::transactions),
       transactions_header + transaction_0 + transaction_1 + transaction_3 + transaction_4 +
           ""},
      {"all transactions", none, request(ListWhat::transactions, false, true),
       transactions_header + transaction_0 + transaction_1 +
           "     2               0  0            0  no      0000   00000000                             0.00               -1               -1     2               -1\n" +
           transaction_3 + transaction_4},
      {"vouchers to the end of the file", none, request(ListWhat::vouchers),
       "record  number  first_transaction  last_transaction\n"
       "     0       1                  0                 1\n"
       "     1       2                  3                 4\n"
       ""},
      {"vouchers to the end record, not the stale one behind it", end_record_then_stale,
       request(ListWhat::vouchers),
       "record  number  first_transaction  last_transaction\n"
       "     0       1                  0                 1\n"
       "     1       2                  3                 4\n"
       ""},
      {"journal", none, journal(acct(1000)), journal_1000},
      {"journal found with a blank number index", blank_number_index, journal(acct(1000)), journal_1000},
      {"journal of a sub-account", none, journal(acct(3000, 1)),
       "position  record  voucher_number  amount  running_sum\n"
       "       1       3               2   20.50        20.50\n"
       "1 transaction; the chain ends at -1\n"},
      {"empty journal", none, journal(acct(3000, 2)),
       "position  record  voucher_number  amount  running_sum\n"
       "0 transactions; the chain ends at -1\n"},
      {"voucher", none, voucher(2),
       "position  record  voucher_number  amount  running_sum\n"
       "       1       3               2   20.50        20.50\n"
       "       2       4               2  -20.50         0.00\n"
       "2 transactions; the chain ends at -1\n"},
      {"a loop in a journal", journal_loop, journal(acct(1000)),
       "position  record  voucher_number  amount  running_sum\n"
       "       1       0               1  100.00       100.00\n"
       "       2       4               2  -20.50        79.50\n"
       "2 transactions; the chain stops at record 0, met before\n"},
      {"a journal link past the end", journal_past_end, journal(acct(1000)),
       "position  record  voucher_number  amount  running_sum\n"
       "       1       0               1  100.00       100.00\n"
       "1 transaction; the chain stops at link 500, outside the file of 5 records\n"},
      {"a first link past the end", first_link_past_end, journal(acct(4000)),
       "position  record  voucher_number  amount  running_sum\n"
       "0 transactions; the chain stops at link 32767, outside the file of 5 records\n"},
      {"a negative voucher link", voucher_negative_link, voucher(2),
       "position  record  voucher_number  amount  running_sum\n"
       "       1       3               2   20.50        20.50\n"
       "1 transaction; the chain stops at link -7, outside the file of 5 records\n"},
      {"NaN and infinite amounts in a voucher", damaged_amounts, voucher(2),
       "position  record  voucher_number  amount  running_sum\n"
       "       1       3               2     nan         0.00\n"
       "       2       4               2  -20.50       -20.50\n"
       "2 transactions; the chain ends at -1\n"},
      {"NaN and infinite amounts in the transactions", damaged_amounts, request(ListWhat::transactions),
       // No amount is seven characters wide now, so the column is one narrower.
       "record  voucher_number  account  class  posted  flags  date      reference  description  amount  next_in_account  prev_in_voucher  self  next_in_voucher\n"
       "     0               1  1000         0  yes     0002   00000000  REF        ENTRY        100.00                4               -1     0                1\n"
       "     1               1  4000         4  yes     0002   00000000  REF        ENTRY          -inf               -1                0     1               -1\n"
       "     3               2  3000.1       5  yes     0002   00000000  REF        ENTRY           nan               -1               -1     3                4\n"
       "     4               2  1000         0  yes     0002   00000000  REF        ENTRY        -20.50               -1                3     4               -1\n"
       ""},
      {"NaN and infinite balances in the trial balance", damaged_amounts, request(ListWhat::accounts),
       "slot  number  name                type  master  master_number  month_balance  ytd_balance  first_transaction  last_transaction  next_detail  prev_detail\n"
       "   0  1000    CASH                   1  no      0                        nan      1500.25                  0                 4           -1           -1\n"
       "   1  4000    SALES                  4  no      0                    -100.00          inf                  1                 1           -1           -1\n"
       "   2  3000    EXPENSES               5  yes     0                      20.50         0.00                 -1                -1            3           -1\n"
       "   3  3000.1  RENT                   5  no      3000                   20.50         0.00                  3                 3            4            2\n"
       "   4  3000.2  POWER                  5  no      3000                    0.00         0.00                 -1                -1           -1            3\n"
       " 298  9000    PROFIT AND LOSS        0  no      0                     -79.50     -1500.25                 -1                -1           -1           -1\n"
       " 299  9999    VOUCHER DIFFERENCE     0  no      0                       0.00         0.00                 -1                -1           -1           -1\n"
       "Trial balance of 5 detail accounts: month -79.50, year to date 1500.25\n"},
      {"a name with control bytes and no NUL, in a short accounts file", damaged_names,
       request(ListWhat::accounts),
       "slot  number     name                                             type  master  master_number  month_balance  ytd_balance  first_transaction  last_transaction  next_detail  prev_detail\n"
       "   0  1000       CASH\\x1b[2J\\\\\\x07\\xff\\x7fZZZZZZZZZZZZZZZZZZZZZZ     1  no      0                      79.50      1500.25                  0                 4           -1           -1\n"
       "   1  -1.-32768  SALES                                               4  no      12.-1                -100.00     -1500.25                  1                 1           -1           -1\n"
       "   2  3000       EXPENSES                                            5  yes     0                      20.50         0.00                 -1                -1            3           -1\n"
       "Trial balance of 2 detail accounts: month -20.50, year to date 0.00\n"},
      {"control header", marked_control, request(ListWhat::control),
       "field              value\n"
       "account_count      7\n"
       "transaction_count  5\n"
       "posted_count       0\n"
       "free_account       5\n"
       "next_voucher       3\n"
       "status             c000\n"
       "reserved_14        ab" + hex_zeros(43) + "\n"
       "recovery_flag      1\n"
       "reserved_60        0000000000cd\n"
       "free_transaction   2\n"
       "voucher_count      2\n"
       "current_date       12049019\n"
       "ytd_revenue        -1500.25\n"
       "month_revenue      -100.00\n"
       "reserved_90        ef" + hex_zeros(69) + "\n"},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's damage cannot reach the next.
    Ledger books = small_books();
    c.damage(books);
    Listing l = list_read_only(books, c.request);
    // Damaged books still give 0: a broken chain or a NaN is reported in the listing's text and is
    // not a failure of the listing.
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.error, "");
    EXPECT_EQ(l.text, c.expected);
  }
}

struct ErrorCase {
  const char* name;
  std::function<void(Ledger&)> damage;
  ListRequest request;
  const char* error;
};

TEST(ListBooks, AnAccountOrVoucherNotInTheBooksIsAUsageError) {
  auto none = [](Ledger&) {};
  // The short-file case keeps slot 0 only, which removes account 4000 from slot 1. Number 0 is
  // refused for accounts and vouchers alike, because it stands for an empty slot or the end
  // record.
  const ErrorCase cases[] = {
      {"no such account", none, journal(acct(1200, 5)), "No account 1200.5"},
      {"account 0 is no account, though empty slots hold it", none, journal(0), "No account 0"},
      {"a slot past the end of a short accounts file", [](Ledger& b) { b.accounts.resize(1); },
       journal(acct(4000)), "No account 4000"},
      {"no such voucher", none, voucher(77), "No voucher 77"},
      {"a voucher behind the end record", end_record_then_stale, voucher(77), "No voucher 77"},
      {"voucher 0 is the end record", end_record_then_stale, voucher(0), "No voucher 0"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger books = small_books();
    c.damage(books);
    Listing l = list_read_only(books, c.request);
    EXPECT_EQ(l.status, 16);
    EXPECT_EQ(l.error, c.error);
    // Even the header line must be missing, so the account or voucher has to be looked up before
    // anything is written.
    EXPECT_EQ(l.text, "");
  }
}

// ---------------------------------------------------------------- CSV

using Rows = std::vector<std::vector<std::string>>;

// RFC 4180: records ended by CRLF, fields split by commas, a quoted field
// holding anything with "" for a quote. Anything else (a bare CR or LF, a
// quote inside an unquoted field, text after the last CRLF) is a failure.
::testing::AssertionResult parse_csv(const std::string& text, Rows& rows) {
  rows.clear();
  std::size_t i = 0;
  // One pass reads one record up to and including its CRLF. Empty text therefore gives no rows and
  // still succeeds.
  while (i < text.size()) {
    std::vector<std::string> row;
    for (;;) {
      std::string field;
      // A quote opens a quoted field only as the field's first character. Further on it is an
      // error in an unquoted field.
      if (i < text.size() && text[i] == '"') {
        for (++i;; ++i) {
          if (i >= text.size()) return ::testing::AssertionFailure() << "unterminated quote";
          if (text[i] == '"') {
            // Two quotes inside a quoted field stand for one. For example, "a""b" gives a"b, and
            // the second quote of the pair is skipped here so that it does not end the field.
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              ++i;
              continue;
            }
            ++i;
            break;
          }
          field += text[i];
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
          if (text[i] == '"') return ::testing::AssertionFailure() << "quote in an unquoted field at " << i;
          field += text[i++];
        }
      }
      row.push_back(field);
      // After a comma the loop reads another field even when nothing follows, so a line "a," gives
      // two fields, the second one empty.
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      // Catches whatever is left after a field: text behind a closing quote, a lone CR or LF, or
      // the end of the input. The index is at most the text's size here, so compare finds a
      // mismatch at the end and does not throw.
      if (text.compare(i, 2, "\r\n") != 0) return ::testing::AssertionFailure() << "no CRLF at " << i;
      i += 2;
      break;
    }
    rows.push_back(row);
  }
  return ::testing::AssertionSuccess();
}

// The first row of expected holds the column names, which the test also uses to say which field
// differs.
struct CsvCase {
  const char* name;
  std::function<void(Ledger&)> damage;
  ListRequest request;
  Rows expected;
};

TEST(ListBooks, CsvParsesBackFieldByField) {
  // The CSV form differs from the columns in two ways: an account number is followed by its two
  // halves as separate fields, and there is no closing line for a chain or a trial balance.
  // Backslash escapes are still there after parsing, because the parser undoes only the CSV
  // quoting.
  const CsvCase cases[] = {
      {"transactions with quotes, commas and line ends in text fields", damaged_names,
       request(ListWhat::transactions, true, true),
       {{"record", "voucher_number", "account", "account_main", "account_sub", "class", "posted", "flags", "date",
         "reference", "description", "amount", "next_in_account", "prev_in_voucher", "self", "next_in_voucher"},
        {"0", "1", "1000", "1000", "0", "0", "yes", "0002", "deadbeef", "REF", "ENTRY", "100.00", "4", "-1", "0", "1"},
        {"1", "1", "4000", "4000", "0", "4", "yes", "0002", "00000000", "REF,\"Q\"\\x0d\\x0aX\\\\Y", "ENTRY",
         "-100.00", "-1", "0", "1", "-1"},
        {"2", "0", "0", "0", "0", "0", "no", "0000", "00000000", "", "", "0.00", "-1", "-1", "2", "-1"},
        {"3", "2", "3000.1", "3000", "1", "5", "yes", "0002", "00000000", "REF", "A, B", "20.50", "-1", "-1", "3",
         "4"},
        {"4", "2", "1000", "1000", "0", "0", "yes", "8002", "00000000", "REF", "ENTRY", "-20.50", "-1", "3", "4",
         "-1"}}},
      {"accounts with a damaged name and number; no trial balance row", damaged_names,
       request(ListWhat::accounts, true),
       {{"slot", "number", "number_main", "number_sub", "name", "type", "master", "master_number",
         "master_number_main", "master_number_sub", "month_balance", "ytd_balance", "first_transaction",
         "last_transaction", "next_detail", "prev_detail"},
        {"0", "1000", "1000", "0", "CASH\\x1b[2J\\\\\\x07\\xff\\x7fZZZZZZZZZZZZZZZZZZZZZZ", "1", "no", "0", "0",
         "0", "79.50", "1500.25", "0", "4", "-1", "-1"},
        {"1", "-1.-32768", "-1", "-32768", "SALES", "4", "no", "12.-1", "12", "-1", "-100.00", "-1500.25", "1", "1",
         "-1", "-1"},
        {"2", "3000", "3000", "0", "EXPENSES", "5", "yes", "0", "0", "0", "20.50", "0.00", "-1", "-1", "3", "-1"}}},
      {"vouchers", end_record_then_stale, request(ListWhat::vouchers, true),
       {{"record", "number", "first_transaction", "last_transaction"}, {"0", "1", "0", "1"}, {"1", "2", "3", "4"}}},
      {"a journal loop: rows only", journal_loop, journal(acct(1000), true),
       {{"position", "record", "voucher_number", "amount", "running_sum"},
        {"1", "0", "1", "100.00", "100.00"},
        {"2", "4", "2", "-20.50", "79.50"}}},
      {"a voucher with a NaN amount", damaged_amounts, voucher(2, true),
       {{"position", "record", "voucher_number", "amount", "running_sum"},
        {"1", "3", "2", "nan", "0.00"},
        {"2", "4", "2", "-20.50", "-20.50"}}},
      {"control header", marked_control, request(ListWhat::control, true),
       {{"field", "value"},
        {"account_count", "7"},
        {"transaction_count", "5"},
        {"posted_count", "0"},
        {"free_account", "5"},
        {"next_voucher", "3"},
        {"status", "c000"},
        {"reserved_14", "ab" + hex_zeros(43)},
        {"recovery_flag", "1"},
        {"reserved_60", "0000000000cd"},
        {"free_transaction", "2"},
        {"voucher_count", "2"},
        {"current_date", "12049019"},
        {"ytd_revenue", "-1500.25"},
        {"month_revenue", "-100.00"},
        {"reserved_90", "ef" + hex_zeros(69)}}},
  };
  for (const CsvCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger books = small_books();
    c.damage(books);
    Listing l = list_read_only(books, c.request);
    EXPECT_EQ(l.status, 0);
    Rows rows;
    ASSERT_TRUE(parse_csv(l.text, rows)) << l.text;
    // Row and field counts are asserted before the loops index into expected, since a surplus row
    // or field would otherwise be read past its end.
    ASSERT_EQ(rows.size(), c.expected.size()) << l.text;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(rows[r].size(), c.expected[r].size()) << "row " << r;
      for (std::size_t f = 0; f < rows[r].size(); ++f)
        EXPECT_EQ(rows[r][f], c.expected[r][f]) << "row " << r << ", " << c.expected[0][f];
    }
  }
}

// A record listing's columns are the fields the field table lists, by its
// names, beside the row's slot or record number and the halves of account
// numbers: the listing, --set and a diff speak of the same fields.
TEST(ListBooks, RecordColumnsAreTheListedFieldsOfTheTable) {
  const struct {
    ListWhat what;
    RecordKind kind;
  } cases[] = {{ListWhat::accounts, RecordKind::account},
               {ListWhat::transactions, RecordKind::transaction},
               {ListWhat::vouchers, RecordKind::voucher}};
  // Uses CSV because its header can be split reliably, and because the halves of account numbers
  // have columns of their own there, which have to be set aside before comparing.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Listing l = list_read_only(small_books(), request(c.what, true));
    Rows rows;
    ASSERT_TRUE(parse_csv(l.text, rows)) << l.text;
    ASSERT_FALSE(rows.empty());
    std::vector<std::string> columns;
    // The name must be longer than the ending, so a column called just "_sub" would count as a
    // field of its own.
    auto ends = [](const std::string& name, const std::string& end) {
      return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    // Starts at 1 because column 0 is the row's slot or record number, which the field table does
    // not list.
    for (std::size_t i = 1; i < rows[0].size(); ++i)
      if (!ends(rows[0][i], "_main") && !ends(rows[0][i], "_sub")) columns.push_back(rows[0][i]);
    std::vector<std::string> listed;
    for (const Field& f : fields_of(c.kind))
      if (f.listed) listed.push_back(f.name);
    // Both lists are sorted, so the order of columns is not tested here. Duplicates survive
    // sorting, so a column written twice would still fail.
    std::sort(columns.begin(), columns.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(columns, listed);
  }
}

// Looks at the raw text, because parsing gives the same fields whether or not the writer quoted
// more than it had to.
TEST(ListBooks, CsvQuotesOnlyTheFieldsThatNeedIt) {
  Ledger books = small_books();
  damaged_names(books);
  Listing l = list_read_only(books, request(ListWhat::transactions, true));
  // The leading CRLF ties the match to the start of record 1. The reference is quoted and its
  // inner quotes are doubled, while ENTRY and the numbers beside it stay bare.
  EXPECT_NE(l.text.find("\r\n1,1,4000,4000,0,4,yes,0002,00000000,\"REF,\"\"Q\"\"\\x0d\\x0aX\\\\Y\",ENTRY,-100.00,"),
            std::string::npos)
      << l.text;
  EXPECT_NE(l.text.find(",REF,\"A, B\",20.50,"), std::string::npos) << l.text;
}

// A device error part-way through loading: the listings show the records
// before it, a chain into the rest says so, and the file is warned of.
TEST(ListBooks, AnUnreadableFileIsListedAsFarAsItWasRead) {
  // Declared before the run and so destroyed after it, since the run's store is given a file
  // opened on this disk.
  MemoryDisk disk;
  MemoryRun mr(small_books());
  const ByteImage& transactions = mr.store().bytes(Stream::transactions);
  disk.put("KTRANS.DAT", {transactions.begin(), transactions.end()});
  // Records are 80 bytes long, so reading stops at byte 165: two whole records and five bytes of
  // the third. The file's size still says 400 bytes, which is five records.
  disk.fail_reads_from("KTRANS.DAT", 2 * 80 + 5);
  mr.store().attach(Stream::transactions, disk.open("KTRANS.DAT", open_for_update), "KTRANS.DAT");
  // Asks for free records too. Record 2 is free, so without this its absence would not show that a
  // partly read record is left out.
  Listing all = list(mr, request(ListWhat::transactions, false, true));
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.text, transactions_header + transaction_0 + transaction_1);
  // Record 4 lies within the file by its size but beyond the bytes that were read, so the closing
  // line differs from the one for a link outside the file. The local name hides the constant that
  // holds the complete journal.
  Listing journal_1000 = list(mr, journal(acct(1000)));
  EXPECT_EQ(journal_1000.text,
            "position  record  voucher_number  amount  running_sum\n"
            "       1       0               1  100.00       100.00\n"
            "1 transaction; the chain stops at link 4, in the part of the file that could not be read\n");
  EXPECT_EQ(listing_warnings(mr.store()),
            std::vector<std::string>{"KTRANS.DAT holds 400 bytes, of which only the first 165 could be read"});
}

// Sound books warn of nothing; a set recovery flag is warned of when the
// control file holds it, and a short control file is named.
TEST(ListBooks, WarningsOfTheControlFile) {
  Ledger sound = small_books();
  // The temporary run lasts until the end of the statement, and the warnings come back as strings
  // of their own, so nothing is left pointing into its store.
  EXPECT_EQ(listing_warnings(MemoryRun(sound).store()), std::vector<std::string>{});
  Ledger flagged = small_books();
  flagged.control.recovery_flag = 1;
  const std::string flag = "warning: the recovery flag is set: these books are in the middle of a repair";
  EXPECT_EQ(listing_warnings(MemoryRun(flagged).store()), std::vector<std::string>{flag});
  // The flag ends with the 60th byte of the control record. A file of 60 bytes holds it whole and
  // is warned of twice, while one of 59 bytes holds only part of it and gets the warning about its
  // length alone.
  const struct {
    std::size_t size;
    bool flag_held;
  } cuts[] = {{160, true}, {60, true}, {59, false}, {0, false}};
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.size);
    MemoryRun mr(flagged);
    const ByteImage& control = mr.store().bytes(Stream::control);
    // Takes a copy to cut, then puts it on the disk and attaches it again, so that the store loads
    // the short file in place of the full one.
    std::vector<std::uint8_t> bytes(control.begin(), control.end());
    bytes.resize(c.size);
    mr.disk().put("KCTRL.DAT", bytes);
    mr.store().attach(Stream::control, mr.disk().open("KCTRL.DAT", open_for_update), "KCTRL.DAT");
    std::vector<std::string> expected = {"KCTRL.DAT holds " + std::to_string(c.size) +
                                         " bytes, fewer than the 2560 of a control record"};
    // The order is part of what is checked: the short file is named first and the flag comes after
    // it.
    if (c.flag_held) expected.push_back(flag);
    EXPECT_EQ(listing_warnings(mr.store()), expected);
  }
}

// ---------------------------------------------------------------- size

// The largest ledger: every listing is one pass over the file, with no
// per-record search, so it stays fast; the journal and voucher walks are
// bounded by the records they have met, not by a step count.
// The largest ledger lists whole: every record, every chain to its end.
TEST(ListBooks, TheLargestLedgerListsWhole) {
  // An even count, so the loop adds 16383 complete pairs and the voucher balances. The highest
  // record number is 32765.
  constexpr int count = 32766;
  Ledger books;
  books.add_account(0, acct(1000), "CASH", 1);
  books.add_account(1, acct(2000), "BANK", 1);
  books.add_voucher(1);
  for (int t = 0; t < count; t += 2) {
    // 1.25 is exact in binary, so adding it 16383 times leaves no rounding error and the sum is
    // exactly 20478.75. Cash takes the even record numbers and bank the odd ones, so the last
    // record belongs to account 2000.
    books.add_transaction(1, acct(1000), 1.25);
    books.add_transaction(1, acct(2000), -1.25);
  }
  books.make_sound();
  MemoryRun mr(books);

  // No free record was added, so the plain request already covers the whole file.
  Listing all = list(mr, request(ListWhat::transactions));
  Listing cash = list(mr, journal(acct(1000)));
  Listing whole = list(mr, voucher(1));

  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_EQ(lines(all.text), 1 + count);
  EXPECT_NE(all.text.find("\n 32765               1  2000         0  yes     0002"), std::string::npos);
  // A header, 16383 rows for half of the transactions, and the closing line. The transactions
  // listing above has no closing line, hence its count of one more than the records.
  EXPECT_EQ(lines(cash.text), 1 + count / 2 + 1);
  EXPECT_NE(cash.text.find("  20478.75\n16383 transactions; the chain ends at -1\n"), std::string::npos);
  EXPECT_EQ(lines(whole.text), 1 + count + 1);
  EXPECT_NE(whole.text.find("      0.00\n32766 transactions; the chain ends at -1\n"), std::string::npos);
}

// ---------------------------------------------------------------- words

TEST(ParseListWords, TakesEachListingAndItsArgument) {
  // 1200 and 1200.0 name the same account, as sub 0 means no sub-account. Voucher numbers may be
  // negative and reach both ends of the 32-bit range, whereas an account has to lie within 0.0 to
  // 9999.99.
  const struct {
    std::vector<std::string> words;
    ListWhat what;
    std::int32_t account;
    std::int32_t voucher;
  } cases[] = {
      {{"control"}, ListWhat::control, 0, 0},
      {{"accounts"}, ListWhat::accounts, 0, 0},
      {{"transactions"}, ListWhat::transactions, 0, 0},
      {{"vouchers"}, ListWhat::vouchers, 0, 0},
      {{"journal", "1200.5"}, ListWhat::journal, acct(1200, 5), 0},
      {{"journal", "1200"}, ListWhat::journal, acct(1200), 0},
      {{"journal", "1200.0"}, ListWhat::journal, acct(1200), 0},
      {{"journal", "0.99"}, ListWhat::journal, acct(0, 99), 0},
      {{"journal", "9999.99"}, ListWhat::journal, acct(9999, 99), 0},
      {{"voucher", "77"}, ListWhat::voucher, 0, 77},
      {{"voucher", "-3"}, ListWhat::voucher, 0, -3},
      {{"voucher", "2147483647"}, ListWhat::voucher, 0, 2147483647},
      {{"voucher", "-2147483648"}, ListWhat::voucher, 0, INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
    ListRequest r;
    // Both options are set before parsing and must still be set afterwards, since the words choose
    // what to list and not how it is written.
    r.csv = true;
    r.all = true;
    std::string error;
    ASSERT_TRUE(parse_list_words(c.words, r, error)) << error;
    EXPECT_EQ(r.what, c.what);
    EXPECT_EQ(r.account, c.account);
    EXPECT_EQ(r.voucher, c.voucher);
    EXPECT_TRUE(r.csv);
    EXPECT_TRUE(r.all);
    EXPECT_EQ(error, "");
  }
  EXPECT_TRUE(list_takes_argument("journal"));
  EXPECT_TRUE(list_takes_argument("voucher"));
  // "vouchers" begins with "voucher" but takes no argument, so the whole word has to match.
  EXPECT_FALSE(list_takes_argument("vouchers"));
  EXPECT_FALSE(list_takes_argument("accounts"));
}

TEST(ParseListWords, WrongWordsGiveOneLineOfUsage) {
  // Holds the beginning of the message, shortened in many cases. Both halves of an account number
  // need at least one digit, and signs and spaces are refused. The long number and the two voucher
  // numbers just past the 32-bit limits must be rejected and not wrap round to a valid value.
  const struct {
    std::vector<std::string> words;
    const char* says;
  } cases[] = {
      {{}, "--list needs what to list: control, accounts, transactions, vouchers, journal ACCOUNT, voucher NUMBER or changes"},
      {{"accts"}, "Unknown listing \"accts\"; --list takes control, accounts"},
      {{"Control"}, "Unknown listing \"Control\""},
      {{""}, "Unknown listing \"\""},
      {{"\x1b[2J"}, "Unknown listing \"\\x1b[2J\""},
      {{"accounts", "extra"}, "--list accounts takes no further word: \"extra\""},
      {{"journal", "1200", "extra"}, "--list journal takes no further word: \"extra\""},
      {{"journal"}, "--list journal needs an ACCOUNT, such as 1200.5 or 1200"},
      {{"journal", "1200."}, "Not an account number: \"1200.\"; ACCOUNT is main.sub (main 0 to 9999, sub 0 to 99)"},
      {{"journal", ".5"}, "Not an account number: \".5\""},
      {{"journal", ""}, "Not an account number: \"\""},
      {{"journal", "10000"}, "Not an account number: \"10000\""},
      {{"journal", "1200.100"}, "Not an account number: \"1200.100\""},
      {{"journal", "-1"}, "Not an account number: \"-1\""},
      {{"journal", "1200.-5"}, "Not an account number: \"1200.-5\""},
      {{"journal", "+1200"}, "Not an account number: \"+1200\""},
      {{"journal", " 1200"}, "Not an account number: \" 1200\""},
      {{"journal", "12a"}, "Not an account number: \"12a\""},
      {{"journal", "1200.5.1"}, "Not an account number: \"1200.5.1\""},
      {{"journal", "99999999999999999999"}, "Not an account number: \"99999999999999999999\""},
      {{"voucher"}, "--list voucher needs a voucher NUMBER, such as 77"},
      {{"voucher", "x"}, "Not a voucher number: \"x\""},
      {{"voucher", "7.5"}, "Not a voucher number: \"7.5\""},
      {{"voucher", "+5"}, "Not a voucher number: \"+5\""},
      {{"voucher", "2147483648"}, "Not a voucher number: \"2147483648\""},
      {{"voucher", "-2147483649"}, "Not a voucher number: \"-2147483649\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    ListRequest r;
    // These three values are set beforehand so that a parse that fails halfway, after it has
    // stored part of its result, can be detected.
    r.what = ListWhat::vouchers;
    r.account = 5;
    r.voucher = 6;
    std::string error;
    EXPECT_FALSE(parse_list_words(c.words, r, error));
    // A search from the end limited to position 0 matches only at the start, so this asks whether
    // the message begins with the expected words.
    EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    // The user's word is quoted in the message, so its control bytes must arrive escaped. Where
    // char is signed, a byte from 0x80 up is negative and fails the lower bound.
    for (char ch : error) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << "raw byte in " << error;
    // A failed parse leaves the request as it was.
    EXPECT_EQ(r.what, ListWhat::vouchers);
    EXPECT_EQ(r.account, 5);
    EXPECT_EQ(r.voucher, 6);
  }
}

}  // namespace
}  // namespace keldrune::testing
