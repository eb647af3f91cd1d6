// Differential check of two builds of keldrune. Builds many random ledgers,
// damages each in many ways, writes it into two scratch directories, runs one
// build in each twice in a row (the second run on what the first left) and
// compares everything a run shows or leaves behind, byte for byte: the exit
// status, the screen, standard error, keldrune.prn and every file of the
// directory except the undo files and the repair log a newer build adds.
//
//   compare_runs [-j N] [--keep DIR] [--only CASE] [--long-chains] REF_PROGRAM NEW_PROGRAM [COUNT] [SEED]
//
// Generated chains stay below 1000 records per account and per voucher
// (with --long-chains, larger books whose busy accounts and some vouchers
// hold well over 1000, other cases alike), but
// damage and the run's own moves to the difference account can still build a
// longer one. A build without the old cap of 1000 on the cross-link set
// passes such a chain where the reference reports it as cross-linked: a
// mismatch where the reference printed a cross-link message and the chain it
// names really holds 1000 distinct records before any repeat is counted apart,
// as accepted.
//
// Three differences of the newer builds are deliberate and counted apart.
// A newer build ends a completed run that leaves work for the next run with
// one more screen line, the second-run hint. A run whose only difference is
// that line is counted apart, as accepted: hint; after the first run the hint
// must stand exactly where the reference's second run reports something,
// changes a record beyond the recovery flag or ends early, else it is a
// mismatch.
// A path from a file on a "Can't open" line is compared as the newer build
// escapes it. Lines that begin "keldrune: " added to standard error (an early end
// explained) are taken out of the new build's standard error before it is
// compared. A case with a short control file (its header, not its indexes) or
// a short accounts file, where the reference stops, is run again through the
// reference with those files completed with zero bytes: the new build on the
// short files must do exactly what the reference does on the completed ones,
// but for the report lines that tell of the completion.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledger/fields.h"
#include "ledger/records.h"
#include "support/flags.h"
#include "support/messages.h"
#include "support/text.h"
#include "testkit/ledger_builder.h"

// POSIX leaves it to the program to declare this variable; prepare_environment copies the
// children's environment from it.
extern char** environ;

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;

// Wall-clock limit for one run of one build; a run still alive after it is killed and recorded as
// "hang".
constexpr int run_timeout_seconds = 30;
constexpr int kept_mismatches = 10;
// Limits for ordinary books, well under 1000. pick_account goes past the first only when every
// account is full, and no voucher gets more lines than the second.
constexpr int postings_per_account_cap = 400;
constexpr int lines_per_voucher_cap = 250;
// --long-chains: chains past the reference's cap of 1000, on purpose.
bool long_chains = false;
// Both lie above 1000 on purpose: a busy account may take up to 3000 postings, and a long voucher
// gets 1200 to 1399 lines.
constexpr int long_postings_per_account_cap = 3000;
constexpr int long_lines_per_voucher = 1200;
// The reference's cross-link set reports its 1000th entry as a repeat.
constexpr int cross_link_cap = 1000;

// ---------------------------------------------------------------------------
// Random choices, seeded per case so a case is the same whatever thread runs it.

class Random {
 public:
  // Both values are split into 32-bit halves because seed_seq keeps only the low 32 bits of each
  // number it is given. The same seed and index then start the same stream. Adding, dropping or
  // reordering a draw anywhere below shifts all later choices of a case, so a case number noted
  // before such a change stands for other books afterwards.
  Random(std::uint64_t seed, std::uint64_t index) {
    std::seed_seq s{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                    static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32), 0x6b656c64u};
    gen_.seed(s);
  }
  std::uint64_t bits() { return gen_(); }
  // 0 .. n-1 (0 when n <= 0).
  int below(int n) { return n <= 0 ? 0 : static_cast<int>(gen_() % static_cast<std::uint64_t>(n)); }
  // Both ends are included: between(4, 6) calls below(3) and gives 4, 5 or 6. When hi is not above
  // lo it returns lo without a draw, so the stream does not move.
  int between(int lo, int hi) { return hi <= lo ? lo : lo + below(hi - lo + 1); }
  // For ranges too wide for int arithmetic: random_cents asks for -2000000000 to 2000000000, a
  // span of about 4 thousand million. The span itself has to fit in 64 signed bits.
  std::int64_t between64(std::int64_t lo, std::int64_t hi) {
    return hi <= lo ? lo : lo + static_cast<std::int64_t>(gen_() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // below(100) gives 0 to 99, so chance(0) is false and chance(100) true, and either one still
  // uses up a draw.
  bool chance(int percent) { return below(100) < percent; }
  // The vector must hold at least one element: below(0) gives 0, and element 0 would be read.
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))]; }
  // Shuffles the half-open range from `from` up to but not including `to`. With from 2 and to 5,
  // position 4 is swapped with one of three positions, then position 3 with one of two. A range of
  // one element or none is left alone and draws nothing.
  template <class T>
  void shuffle(std::vector<T>& v, std::size_t from, std::size_t to) {
    for (std::size_t i = to; i > from + 1; --i) std::swap(v[i - 1], v[from + gen_() % (i - from)]);
  }

 private:
  // The helpers above reduce the engine's output with % instead of a standard distribution: the
  // standard fixes the sequence of the engine but leaves the results of its distributions to each
  // library.
  std::mt19937_64 gen_;
};

// ---------------------------------------------------------------------------
// A case: the books as files, named as the configuration names them.

enum class Kind { config, control, accounts, transactions, vouchers };

// The configuration counts as a single record together with its path block, and the control file
// is a single record too. Code that divides a file into records by this size therefore finds just
// record 0 in an undamaged file of either kind.
std::size_t record_size(Kind kind) {
  switch (kind) {
    case Kind::config: return config_record_size + path_block_size;
    case Kind::control: return control_record_size;
    case Kind::accounts: return account_record_size;
    case Kind::transactions: return transaction_record_size;
    case Kind::vouchers: return voucher_record_size;
  }
  // A nonzero fallback, since callers divide by the result.
  return 1;
}

// The bytes stay in place when damage turns the form into missing or directory; write_case goes by
// the form and then ignores them.
struct BookFile {
  std::string name;  // relative to the case directory
  Kind kind;
  std::vector<std::uint8_t> bytes;
  enum { regular, missing, directory } form = regular;
};

// The files stand in the order of Kind: config, control, accounts, transactions, vouchers.
// damage_bytes picks a file by its position, and differences pairs the files of two cases by
// index, so the order and number of entries must stay as make_case sets them.
struct Case {
  int index = 0;
  std::vector<BookFile> files;
  std::vector<std::string> log;  // what was built and how it was damaged
  bool long_chain = false;        // built with an account or voucher chain past the cap
  // Gives null when there is no file of the kind. make_case puts in one of each, even if its form
  // later becomes missing, and cross_link_cap_case relies on that when it uses the result
  // unchecked.
  const BookFile* file(Kind kind) const {
    for (const BookFile& f : files)
      if (f.kind == kind) return &f;
    return nullptr;
  }
};

// Text past 511 characters is cut off, because snprintf stays within the buffer and ends it with a
// NUL. The arguments pass through C varargs, so each must fit its conversion: %zu for a
// std::size_t, %s with c_str() for a string.
template <class... A>
std::string format(const char* fmt, A... args) {
  char text[512];
  std::snprintf(text, sizeof text, fmt, args...);
  return text;
}

void random_bytes(Random& r, std::uint8_t* at, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<std::uint8_t>(r.bits());
}

// The list is short and a number is added to only 40 texts in 100, so equal names are common and
// an order by name meets ties. The empty word gives a blank text, or one that begins with a space
// when a number follows.
template <std::size_t N>
void random_text(Random& r, Bytes<N>& field) {
  static const std::vector<std::string> words = {"CASH", "BANK", "SALES", "RENT", "WAGES", "STOCK", "DEBTORS",
                                                 "CREDITORS", "TAX", "postage", "Fuel", "Office", "LOANS",
                                                 "INTEREST", "", "A", "ZZ", "Petty cash"};
  std::string text = r.pick(words);
  if (r.chance(40)) text += " " + std::to_string(r.below(1000));
  set_text(field, text);
  if (r.chance(5)) random_bytes(r, field.data(), N);  // no NUL at all, perhaps
}

// Seven amounts in ten stay within 999.99 either way. The others reach up to 20,000,000.00, close
// to 21,474,836.47, the most that a signed 32-bit count of cents can hold.
std::int32_t random_cents(Random& r) {
  if (r.chance(70)) return r.between(-99999, 99999);
  return static_cast<std::int32_t>(r.between64(-2000000000, 2000000000));
}

// Sound books of about `wanted` transactions, every chain below the cap.
Ledger random_books(Random& r, int wanted, std::vector<std::string>& log) {
  Ledger b;
  if (r.chance(20))
    for (AccountType& t : b.config.account_types)
      if (r.chance(15)) t.class_ = static_cast<std::int16_t>(r.between(0, 7));
  if (r.chance(30)) {
    random_bytes(r, b.config.reserved_0.data(), b.config.reserved_0.size());
    random_bytes(r, b.config.reserved_58.data(), b.config.reserved_58.size());
    random_bytes(r, b.config.reserved_74.data(), b.config.reserved_74.size());
    for (AccountType& t : b.config.account_types) random_bytes(r, t.reserved.data(), t.reserved.size());
  }

  std::set<std::int32_t> used;
  // Draws until a number is new to `used`, which also records it. Main number 0 gets a sub number
  // of 1 to 99, so the pair 0 and 0 does not come up; further down, a slot whose number is 0
  // counts as empty. With sub_percent 0, as for masters, the sub number is 0 unless the main
  // number is.
  auto fresh_number = [&](int sub_percent) {
    for (;;) {
      int main = r.chance(2) ? 0 : r.between(1, 9999);
      int sub = r.chance(sub_percent) || main == 0 ? r.between(1, 99) : 0;
      std::int32_t n = acct(main, sub);
      if (used.insert(n).second) return n;
    }
  };
  // The default numbers are reserved first and stay in the set even when one is replaced just
  // below, so no ordinary account ends up with them.
  used.insert(b.config.pl_account);
  used.insert(b.config.difference_account);
  if (r.chance(15)) b.config.pl_account = fresh_number(20);
  if (r.chance(15)) b.config.difference_account = fresh_number(20);

  // The order in which slots are handed out. Shuffled, the used slots lie scattered among empty
  // ones; otherwise accounts fill the file from slot 0. next_slot walks this list, so a slot is
  // given out at most once.
  std::vector<int> slots(account_slots);
  std::iota(slots.begin(), slots.end(), 0);
  if (r.chance(60)) r.shuffle(slots, 0, slots.size());
  std::size_t next_slot = 0;
  auto type = [&]() { return static_cast<std::int16_t>(r.chance(50) ? r.between(4, 6) : r.between(0, 32)); };
  // The account numbers that transaction lines may name. The P&L account and the masters are not
  // put in.
  std::vector<std::int32_t> postable;

  // Each of the two accounts is left out of the books in about one case in ten, although the
  // configuration still names it.
  bool pl = r.chance(90), difference = r.chance(90);
  if (pl) b.add_account(slots[next_slot++], b.config.pl_account, "PROFIT AND LOSS", type());
  if (difference) {
    b.add_account(slots[next_slot++], b.config.difference_account, "VOUCHER DIFFERENCE", type());
    postable.push_back(b.config.difference_account);
  }

  // Makes enough accounts to keep the average load under the cap of 400 postings. For 1500 wanted
  // transactions it is 1500 / 350 + 1 = 5, or 300 postings each; the upper bound on the next line
  // is then 3 + 1500 / 20 = 78 accounts.
  int needed = wanted / 350 + 1;
  int plain = r.between(needed, std::max(needed, std::min(200, 3 + wanted / 20)));
  int masters = r.chance(60) ? r.between(1, std::min(12, 1 + plain / 3)) : 0;
  int detail_count = 0;
  for (int m = 0; m < masters && next_slot < slots.size(); ++m) {
    std::int32_t number = fresh_number(0);
    AccountRecord& master = b.add_master(slots[next_slot++], number, "", type());
    random_text(r, master.name);
    int details = r.between(0, 6);
    for (int d = 1; d <= details && next_slot < slots.size(); ++d) {
      std::int32_t n = acct(main_number(number), static_cast<std::int16_t>(d));
      // Details share the main number of their master and take the sub numbers 1, 2, 3 and so on.
      // One that is already in use is skipped before a slot is taken, which leaves a gap in the
      // sub numbers but not in the slots.
      if (!used.insert(n).second) continue;
      AccountRecord& detail = b.add_detail(slots[next_slot++], n, "", number, type());
      random_text(r, detail.name);
      postable.push_back(n);
      ++detail_count;
    }
  }
  for (int p = 0; p < plain && next_slot < slots.size(); ++p) {
    std::int32_t n = fresh_number(25);
    AccountRecord& a = b.add_account(slots[next_slot++], n, "", type());
    random_text(r, a.name);
    // Copies the name of the account made just before, to get two equal names. next_slot has
    // already moved on, so next_slot - 1 is this account's place in the list and next_slot - 2 the
    // previous one's; p > 0 makes sure that the previous one came from this loop too.
    if (r.chance(5) && p > 0) a.name = b.accounts[static_cast<std::size_t>(slots[next_slot - 2])].name;
    postable.push_back(n);
  }
  bool fill_reserved = r.chance(30), ytd = r.chance(40);
  for (AccountRecord& a : b.accounts) {
    if (a.number == 0) continue;
    if (ytd) a.ytd_balance = random_cents(r) / 100.0;
    if (fill_reserved) {
      random_bytes(r, a.reserved_68.data(), a.reserved_68.size());
      random_bytes(r, a.reserved_80.data(), a.reserved_80.size());
    }
  }
  if (postable.empty()) postable.push_back(b.config.difference_account);  // missing: every line moves

  // Vouchers of a few lines each, balanced mostly; a few accounts are busy.
  std::vector<int> busy;
  // Positions in `postable`, not account numbers. The same position may be drawn twice, so there
  // can be fewer busy accounts than draws.
  for (int k = r.between(1, 4); k > 0; --k) busy.push_back(r.below(static_cast<int>(postable.size())));
  std::vector<int> load(postable.size(), 0);
  // Sends about 40 lines in 100 to the busy accounts and the rest anywhere. When the drawn account
  // is at its cap, the loop steps on to the next one, wrapping round at the end. If all are full
  // it comes back to the account it drew and goes over the cap, so a line is always placed.
  auto pick_account = [&]() {
    int i = r.chance(40) ? r.pick(busy) : r.below(static_cast<int>(postable.size()));
    const int cap = long_chains ? long_postings_per_account_cap : postings_per_account_cap;
    for (std::size_t tries = 0; load[static_cast<std::size_t>(i)] >= cap && tries < postable.size(); ++tries)
      i = (i + 1) % static_cast<int>(postable.size());
    ++load[static_cast<std::size_t>(i)];
    return postable[static_cast<std::size_t>(i)];
  };
  // A few books start within 2000 of the largest 32-bit number, so that their voucher numbers
  // reach the upper end.
  std::int32_t voucher = r.chance(3) ? std::numeric_limits<std::int32_t>::max() - r.between(0, 2000) : r.between(1, 3000);
  int free_percent = r.chance(50) ? 0 : r.between(1, 20);
  bool text = r.chance(40);
  int vouchers = 0;
  // The size includes free records and is tested only between vouchers, so the last voucher can
  // carry the books past `wanted`. A voucher without lines may add no record at all, and the loop
  // then simply goes round again.
  while (static_cast<int>(b.transactions.size()) < wanted) {
    b.add_voucher(voucher);
    ++vouchers;
    std::int32_t number = voucher;
    // The builder takes the highest number plus one as the next voucher, so
    // the numbers stop short of the largest one.
    int step = r.chance(80) ? 1 : r.between(2, 50);
    // The test subtracts from the limit instead of adding to the number, so nothing can overflow.
    // Past the limit the numbers start again between 1 and 1000, and voucher numbers no longer
    // rise through the file.
    voucher = voucher > std::numeric_limits<std::int32_t>::max() - 1 - step ? r.between(1, 1000) : voucher + step;
    int lines = r.chance(90) ? r.between(1, 8) : r.between(9, r.chance(20) ? lines_per_voucher_cap : 40);
    if (r.chance(3)) lines = 0;
    // Comes after the draw for an empty voucher and overrides it. The result is 1200 to 1399
    // lines, so such a voucher is past the cap by itself.
    if (long_chains && r.chance(2)) lines = long_lines_per_voucher + r.below(200);
    bool balanced = r.chance(92);
    std::int64_t sum = 0;
    for (int k = 0; k < lines; ++k) {
      // A free record in front of a line breaks up the run of record numbers in the voucher.
      if (free_percent > 0 && r.chance(free_percent)) b.add_free_transaction();
      // The last line takes the negated sum of those before it: after 500 and -120 cents it is
      // -380, and the voucher comes to 0. A voucher of one line cannot be balanced this way and
      // keeps a random amount. The sum is 64 bits wide because two large amounts are enough to
      // overflow 32.
      std::int64_t cents = balanced && k == lines - 1 && lines > 1 ? -sum : random_cents(r);
      sum += cents;
      int t = b.add_transaction(number, pick_account(), static_cast<double>(cents) / 100.0);
      if (text) {
        TransactionRecord& tr = b.transactions[static_cast<std::size_t>(t)];
        random_bytes(r, tr.date.data(), tr.date.size());
        random_text(r, tr.reference);
        random_text(r, tr.description);
      }
    }
  }
  // Mixes the records of all vouchers and accounts, so record order no longer follows voucher
  // order. The free records added on the following lines come after the shuffle and stay at the
  // end of the file.
  if (r.chance(25)) r.shuffle(b.transactions, 0, b.transactions.size());
  if (r.chance(30))
    for (int k = r.between(1, 10); k > 0; --k) b.add_free_transaction();

  int n = static_cast<int>(b.transactions.size());
  int mode = r.below(10);
  // Six books in ten have every record posted, two have a random number, one has none, and one has
  // a count 1 to 5 beyond the last record.
  int posted_count = mode < 6 ? n : mode < 8 ? r.between(0, n) : mode < 9 ? 0 : n + r.between(1, 5);
  for (int i = 0; i < n; ++i) {
    TransactionRecord& t = b.transactions[static_cast<std::size_t>(i)];
    // The comparison flips the flag in about 3 records of 100. With posted_count 10, record 4 is
    // normally posted and record 12 is not; a flip turns either one round, so flags and count need
    // not agree.
    bool posted = (i < posted_count) != r.chance(3);
    t.flags = posted ? bit_set(0, posted_bit) : 0;
  }
  // Runs after the records have been shuffled and flagged, because links made earlier would point
  // at the wrong records. The control fields set from here on replace whatever it left in them, so
  // they must stay behind it.
  b.make_sound();
  // The field has 16 bits. Long books can have more records than a count beside them should ever
  // reach, so the value is held at 32767 instead of wrapping to a negative one.
  b.control.posted_count = static_cast<std::int16_t>(std::min(posted_count, 32767));
  if (r.chance(20)) b.control.recovery_flag = 1;
  random_bytes(r, b.control.current_date.data(), b.control.current_date.size());
  if (r.chance(30)) {
    random_bytes(r, b.control.reserved_14.data(), b.control.reserved_14.size());
    random_bytes(r, b.control.reserved_60.data(), b.control.reserved_60.size());
    random_bytes(r, b.control.reserved_90.data(), b.control.reserved_90.size());
  }
  log.push_back(format("built: %d transaction records, %d vouchers, %zu account slots used (%d masters, %d details), "
                       "posted_count %d, P&L %s, difference account %s",
                       n, vouchers, next_slot, masters, detail_count, posted_count, pl ? "present" : "missing",
                       difference ? "present" : "missing"));
  return b;
}

// ---------------------------------------------------------------------------
// Damage to the books as records, then to the files as bytes.

std::int16_t bad_link(Random& r, int records) {
  // Picks links on both sides of the limits. With 100 records, case 2 gives the last one, 99, case
  // 3 the first that does not exist, 100, and case 4 gives 101 to 103. Case 5 covers the negative
  // numbers below the usual end mark of -1. std::min keeps the large values from wrapping in 16
  // bits.
  switch (r.below(9)) {
    case 0: return -1;
    case 1: return static_cast<std::int16_t>(r.between(0, 7));
    case 2: return static_cast<std::int16_t>(std::max(0, records - 1));
    case 3: return static_cast<std::int16_t>(std::min(records, 32767));
    case 4: return static_cast<std::int16_t>(std::min(records + r.between(1, 3), 32767));
    case 5: return static_cast<std::int16_t>(-r.between(2, 32768));
    case 6: return 32767;
    case 7: return static_cast<std::int16_t>(r.bits());
    default: return static_cast<std::int16_t>(r.below(std::max(records, 1)));
  }
}

// Values that arithmetic and rounding treat specially. 0.005 and -0.015 lie about half a cent from
// a whole one, 4.9e-324 is the smallest positive double, and -0.0 equals 0.0 although its bytes
// differ, which a comparison of files notices. The default takes 64 random bits as a double, so it
// may give a NaN with any payload.
double bad_amount(Random& r) {
  switch (r.below(12)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return -std::numeric_limits<double>::quiet_NaN();
    case 2: return std::numeric_limits<double>::infinity();
    case 3: return -std::numeric_limits<double>::infinity();
    case 4: return 1e300;
    case 5: return -1e300;
    case 6: return 0.005;
    case 7: return -0.015;
    case 8: return 4.9e-324;
    case 9: return -0.0;
    case 10: return 123456789012.345;
    default: {
      std::uint64_t bits = r.bits();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
  }
}

// A 32-bit field after arithmetic, wrapped as the bytes would be.
std::int32_t wrapped(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// Does one random damage to the records before they are encoded, and nothing makes the books sound
// again afterwards. Some choices change nothing, for example when the new value equals the old one
// or two drawn positions coincide. The counts and the list of used slots are taken afresh on each
// call, since earlier damage may have changed them.
void damage_books(Random& r, Ledger& b, std::vector<std::string>& log) {
  int nt = static_cast<int>(b.transactions.size());
  int nv = static_cast<int>(b.vouchers.size());
  std::vector<int> used;
  for (int i = 0; i < account_slots; ++i)
    if (b.accounts[static_cast<std::size_t>(i)].number != 0) used.push_back(i);
  // Mostly a slot in use, but 15 times in 100 any slot at all, so that empty slots are damaged
  // too.
  auto any_slot = [&]() { return used.empty() || r.chance(15) ? r.below(account_slots) : r.pick(used); };
  // Gives null when the list is empty, and so does the next one; this is why their uses stand
  // inside an if.
  auto tx = [&]() -> TransactionRecord* { return nt == 0 ? nullptr : &b.transactions[static_cast<std::size_t>(r.below(nt))]; };
  auto vo = [&]() -> VoucherRecord* { return nv == 0 ? nullptr : &b.vouchers[static_cast<std::size_t>(r.below(nv))]; };
  // An account number that may be none, plausible but perhaps unknown, that of an existing
  // account, the difference account or plain random bits. With no slot in use, case 2 falls back
  // on 1.
  auto some_number = [&]() -> std::int32_t {
    switch (r.below(5)) {
      case 0: return 0;
      case 1: return acct(static_cast<std::int16_t>(r.between(1, 9999)), static_cast<std::int16_t>(r.between(0, 3)));
      case 2: return used.empty() ? 1 : b.accounts[static_cast<std::size_t>(r.pick(used))].number;
      case 3: return b.config.difference_account;
      default: return static_cast<std::int32_t>(r.bits());
    }
  };
  ControlRecord& c = b.control;

  switch (r.below(30)) {
    case 0: {
      if (TransactionRecord* t = tx()) {
        // The two arrays run in parallel: a field added to one needs its name at the same place in
        // the other, and the bound of r.below has to follow. The cases below that use such pairs
        // work the same way.
        std::int16_t* fields[] = {&t->next_in_account, &t->prev_in_voucher, &t->self, &t->next_in_voucher, &t->next_free};
        const char* names[] = {"next_in_account", "prev_in_voucher", "self", "next_in_voucher", "next_free"};
        int f = r.below(5);
        *fields[f] = bad_link(r, nt);
        log.push_back(format("transaction %d: %s = %d", static_cast<int>(t - b.transactions.data()), names[f], *fields[f]));
      }
      break;
    }
    case 1: {
      int s = any_slot();
      AccountRecord& a = b.accounts[static_cast<std::size_t>(s)];
      std::int16_t* fields[] = {&a.first_transaction, &a.last_transaction, &a.next_free, &a.next_detail, &a.prev_detail};
      const char* names[] = {"first_transaction", "last_transaction", "next_free", "next_detail", "prev_detail"};
      // The first two fields point at transactions and the other three at account slots, so the
      // limit passed to bad_link depends on f < 2.
      int f = r.below(5);
      *fields[f] = bad_link(r, f < 2 ? nt : account_slots);
      log.push_back(format("account slot %d: %s = %d", s, names[f], *fields[f]));
      break;
    }
    case 2: {
      if (VoucherRecord* v = vo()) {
        bool first = r.chance(50);
        (first ? v->first_transaction : v->last_transaction) = bad_link(r, nt);
        log.push_back(format("voucher record %d: %s = %d", static_cast<int>(v - b.vouchers.data()),
                             first ? "first_transaction" : "last_transaction",
                             first ? v->first_transaction : v->last_transaction));
      }
      break;
    }
    case 3: {
      std::int16_t* fields[] = {&c.account_count, &c.transaction_count, &c.posted_count, &c.voucher_count, &c.free_account, &c.free_transaction};
      const char* names[] = {"account_count", "transaction_count", "posted_count", "voucher_count", "free_account", "free_transaction"};
      int f = r.below(6);
      int old = *fields[f];
      // All entries are worked out before one is chosen, so the draws in the list are made
      // whichever value is used. They are computed as int and cut to 16 bits when stored: 32767 +
      // 1 becomes -32768.
      int values[] = {old + r.between(1, 5), old - r.between(1, 5), 0, -1, -r.between(2, 32768), 32767, r.between(0, 2 * nt + 2)};
      *fields[f] = static_cast<std::int16_t>(values[r.below(7)]);
      log.push_back(format("control: %s %d -> %d", names[f], old, *fields[f]));
      break;
    }
    case 4: {
      std::int32_t old = c.next_voucher;
      // Widened to 64 bits first, so that the arithmetic cannot overflow: 2147483647 + 1 is then
      // wrapped to -2147483648.
      std::int32_t values[] = {0, -1, wrapped(std::int64_t{old} + 1), wrapped(std::int64_t{old} - 1),
                               wrapped(std::int64_t{old} - r.between(2, 100)), static_cast<std::int32_t>(r.bits()),
                               std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
      c.next_voucher = values[r.below(8)];
      log.push_back(format("control: next_voucher %d -> %d", old, c.next_voucher));
      break;
    }
    case 5: {
      // Four times in five the entry lies within the part that account_count says is in use. The
      // clamp is needed because earlier damage may have made the count zero, negative or larger
      // than the table.
      int k = r.below(r.chance(80) ? std::clamp<int>(c.account_count, 1, account_slots) : account_slots);
      NumberIndexEntry& e = c.number_index[static_cast<std::size_t>(k)];
      switch (r.below(3)) {
        case 0: e.number = some_number(); break;
        case 1: e.record = bad_link(r, account_slots); break;
        default: std::swap(e, c.number_index[static_cast<std::size_t>(r.below(account_slots))]); break;
      }
      log.push_back(format("control: number_index[%d] = {%d, %d}", k, e.number, e.record));
      break;
    }
    case 6: {
      int k = r.below(account_slots);
      c.name_index[static_cast<std::size_t>(k)] = r.chance(50) ? bad_link(r, account_slots) : c.name_index[static_cast<std::size_t>(r.below(account_slots))];
      log.push_back(format("control: name_index[%d] = %d", k, c.name_index[static_cast<std::size_t>(k)]));
      break;
    }
    case 7: {
      if (nt >= 2) {
        // The two may be the same record; the swap then does nothing, though the log still names
        // it.
        int i = r.below(nt), j = r.below(nt);
        std::swap(b.transactions[static_cast<std::size_t>(i)], b.transactions[static_cast<std::size_t>(j)]);
        log.push_back(format("transactions %d and %d swapped", i, j));
      }
      break;
    }
    case 8: {
      int i = any_slot(), j = any_slot();
      std::swap(b.accounts[static_cast<std::size_t>(i)], b.accounts[static_cast<std::size_t>(j)]);
      log.push_back(format("account slots %d and %d swapped", i, j));
      break;
    }
    case 9: {
      if (nv >= 2) {
        int i = r.below(nv), j = r.below(nv);
        std::swap(b.vouchers[static_cast<std::size_t>(i)], b.vouchers[static_cast<std::size_t>(j)]);
        log.push_back(format("voucher records %d and %d swapped", i, j));
      }
      break;
    }
    case 10: {
      if (nv >= 2) {
        // Takes a stretch of 2 to 200 records, cut off at the end of the list. Starting at the
        // last record it holds just that one, and its order cannot change.
        int from = r.below(nv), to = std::min(nv, from + r.between(2, 200));
        if (r.chance(50))
          std::reverse(b.vouchers.begin() + from, b.vouchers.begin() + to);
        else
          r.shuffle(b.vouchers, static_cast<std::size_t>(from), static_cast<std::size_t>(to));
        log.push_back(format("voucher records %d..%d out of order", from, to - 1));
      }
      break;
    }
    case 11: {
      double value = bad_amount(r);
      // Seven times in ten the amount of a transaction takes the value; otherwise it goes to an
      // account balance or to one of the control record's revenue figures, with even chances.
      if (TransactionRecord* t = tx(); t && r.chance(70)) {
        t->amount = value;
        log.push_back(format("transaction %d: amount = %g", static_cast<int>(t - b.transactions.data()), value));
      } else if (r.chance(50)) {
        int s = any_slot();
        (r.chance(50) ? b.accounts[static_cast<std::size_t>(s)].month_balance : b.accounts[static_cast<std::size_t>(s)].ytd_balance) = value;
        log.push_back(format("account slot %d: a balance = %g", s, value));
      } else {
        (r.chance(50) ? c.month_revenue : c.ytd_revenue) = value;
        log.push_back(format("control: a revenue figure = %g", value));
      }
      break;
    }
    case 12: {
      if (!used.empty()) {
        // The target may be an empty slot, which then looks used, or a used one, whose own number
        // is lost.
        int from = r.pick(used), to = any_slot();
        b.accounts[static_cast<std::size_t>(to)].number = b.accounts[static_cast<std::size_t>(from)].number;
        log.push_back(format("account slot %d: number of slot %d (duplicate)", to, from));
      }
      break;
    }
    case 13: {
      int s = any_slot();
      // 33 is one above the highest type that random_books gives out; the last entry is a type
      // from the ordinary range.
      std::int16_t values[] = {33, -1, 32767, -32768, static_cast<std::int16_t>(r.bits()), static_cast<std::int16_t>(r.between(0, 32))};
      b.accounts[static_cast<std::size_t>(s)].type = values[r.below(6)];
      log.push_back(format("account slot %d: type = %d", s, b.accounts[static_cast<std::size_t>(s)].type));
      break;
    }
    case 14: {
      int s = any_slot();
      AccountRecord& a = b.accounts[static_cast<std::size_t>(s)];
      // These go just outside the ranges used when the books are built: main numbers there end at
      // 9999 and sub numbers at 99, so 10000, 100 and -1 are the nearest values beyond them.
      std::int32_t values[] = {acct(10000), acct(-1), acct(main_number(a.number), 100), acct(main_number(a.number), -1), 0,
                               static_cast<std::int32_t>(r.bits())};
      a.number = values[r.below(6)];
      log.push_back(format("account slot %d: number = 0x%08x", s, static_cast<unsigned>(a.number)));
      break;
    }
    case 15: {
      int s = any_slot();
      AccountRecord& a = b.accounts[static_cast<std::size_t>(s)];
      // The exclusive or turns the flag either way: a master stops being one, and any other
      // account becomes one. Its links and those of its details are left alone, so they contradict
      // the flag.
      a.flags = static_cast<std::int16_t>(a.flags ^ (1 << master_bit));
      log.push_back(format("account slot %d: master flag toggled", s));
      break;
    }
    case 16: {
      int s = any_slot();
      AccountRecord& a = b.accounts[static_cast<std::size_t>(s)];
      // One time in five the account becomes its own master.
      a.master_number = r.chance(20) ? a.number : some_number();
      log.push_back(format("account slot %d: master_number = 0x%08x", s, static_cast<unsigned>(a.master_number)));
      break;
    }
    case 17: {
      if (TransactionRecord* t = tx()) {
        t->account = some_number();
        log.push_back(format("transaction %d: account = 0x%08x", static_cast<int>(t - b.transactions.data()), static_cast<unsigned>(t->account)));
      }
      break;
    }
    case 18: {
      if (TransactionRecord* t = tx()) {
        std::int32_t values[] = {0, wrapped(std::int64_t{t->voucher_number} + 100000), nv ? b.vouchers[static_cast<std::size_t>(r.below(nv))].number : 7, -5,
                                 static_cast<std::int32_t>(r.bits())};
        t->voucher_number = values[r.below(5)];
        log.push_back(format("transaction %d: voucher_number = %d", static_cast<int>(t - b.transactions.data()), t->voucher_number));
      }
      break;
    }
    case 19: {
      if (TransactionRecord* t = tx()) {
        // Usually only the posted flag is turned over, which makes it disagree with what was
        // posted; otherwise all 16 bits are random.
        t->flags = r.chance(70) ? static_cast<std::int16_t>(t->flags ^ (1 << posted_bit)) : static_cast<std::int16_t>(r.bits());
        log.push_back(format("transaction %d: flags = 0x%04x", static_cast<int>(t - b.transactions.data()), t->flags & 0xFFFF));
      }
      break;
    }
    case 20: {
      int s = any_slot();
      b.accounts[static_cast<std::size_t>(s)].month_balance = random_cents(r) / 100.0;
      log.push_back(format("account slot %d: month_balance changed", s));
      break;
    }
    case 21: {
      switch (r.below(3)) {
        case 0: c.recovery_flag = static_cast<std::int16_t>(r.bits()); break;
        case 1: c.status = static_cast<std::int16_t>(r.bits()); break;
        default: c.month_revenue = random_cents(r) / 100.0; break;
      }
      log.push_back("control: recovery flag, status or month revenue changed");
      break;
    }
    case 22: {
      std::int32_t& n = r.chance(50) ? b.config.difference_account : b.config.pl_account;
      // Ends up as the number of the last master in slot order, or 0 when there is none, so that
      // the configuration can name a master where an ordinary account belongs.
      std::int32_t masters = 0;
      for (int s : used)
        if (is_master(b.accounts[static_cast<std::size_t>(s)])) masters = b.accounts[static_cast<std::size_t>(s)].number;
      // The list holds both configured numbers, so the two can become equal, or the chosen one can
      // keep its value.
      std::int32_t values[] = {masters, some_number(), 0, b.config.pl_account, b.config.difference_account};
      n = values[r.below(5)];
      log.push_back(format("config: P&L 0x%08x, difference 0x%08x", static_cast<unsigned>(b.config.pl_account),
                           static_cast<unsigned>(b.config.difference_account)));
      break;
    }
    case 23: {
      int t = r.below(account_type_count);
      b.config.account_types[static_cast<std::size_t>(t)].class_ = static_cast<std::int16_t>(r.chance(70) ? r.between(0, 7) : static_cast<int>(r.bits() & 0xFFFF));
      log.push_back(format("config: class of type %d = %d", t, b.config.account_types[static_cast<std::size_t>(t)].class_));
      break;
    }
    case 24: {
      if (TransactionRecord* t = tx()) {
        // Voucher number 0 marks a record as free. The remaining fields then get what a live
        // record could hold, so code that looks at them before the voucher number goes astray.
        t->voucher_number = 0;
        t->account = some_number();
        t->amount = random_cents(r) / 100.0;
        t->next_in_account = bad_link(r, nt);
        t->next_in_voucher = bad_link(r, nt);
        t->flags = static_cast<std::int16_t>(r.bits());
        log.push_back(format("transaction %d: free, with live-looking fields", static_cast<int>(t - b.transactions.data())));
      }
      break;
    }
    case 25: {
      if (VoucherRecord* v = vo()) {
        std::int32_t values[] = {0, wrapped(std::int64_t{v->number} + 1), wrapped(std::int64_t{v->number} - 1),
                                 wrapped(-std::int64_t{v->number}), std::numeric_limits<std::int32_t>::max(),
                                 nv ? b.vouchers[static_cast<std::size_t>(r.below(nv))].number : 3};
        v->number = values[r.below(6)];
        log.push_back(format("voucher record %d: number = %d", static_cast<int>(v - b.vouchers.data()), v->number));
      } else {
        b.add_voucher(r.between(-3, 50));
      }
      // A record numbered 0 ends the list, so a voucher added behind it lies where a reader that
      // stops there does not come, as in cross_link_cap_case.
      if (r.chance(30)) {
        b.vouchers.push_back(VoucherRecord{});  // an end record, perhaps with more after it
        if (r.chance(50)) b.add_voucher(r.between(1, 100000)).first_transaction = bad_link(r, nt);
        log.push_back("voucher file: an end record appended");
      }
      break;
    }
    case 26: {
      if (TransactionRecord* t = tx()) {
        t->class_ = static_cast<std::int16_t>(r.chance(50) ? r.between(0, 7) : static_cast<int>(r.bits() & 0xFFFF));
        log.push_back(format("transaction %d: class = %d", static_cast<int>(t - b.transactions.data()), t->class_));
      }
      break;
    }
    case 27: {
      int s = any_slot();
      AccountRecord& a = b.accounts[static_cast<std::size_t>(s)];
      if (r.chance(50))
        random_bytes(r, a.name.data(), a.name.size());
      else
        a.name = b.accounts[static_cast<std::size_t>(any_slot())].name;
      log.push_back(format("account slot %d: name changed", s));
      break;
    }
    case 28: {
      if (nt >= 2) {
        int i = r.below(nt), j = r.below(nt);
        // A copy, not a swap: what record j held is gone, and the links of record i now exist
        // twice.
        b.transactions[static_cast<std::size_t>(j)] = b.transactions[static_cast<std::size_t>(i)];
        log.push_back(format("transaction %d copied over %d", i, j));
      }
      break;
    }
    default: {
      if (TransactionRecord* t = tx()) {
        t->self = bad_link(r, nt);
        t->account = r.chance(50) ? t->account : some_number();
        log.push_back(format("transaction %d: self = %d", static_cast<int>(t - b.transactions.data()), t->self));
      }
      break;
    }
  }
}

// Damages one file after encoding, so it can cut across fields and records, change a file's length
// or take the file away, none of which damage_books can do.
void damage_bytes(Random& r, Case& c) {
  // The weights add up to 100, which keeps the loop below inside the array. A roll of 50 loses 8,
  // 15 and 25 on its way, and the 2 left is under 37, so k is 3, the transactions file.
  int weights[] = {8, 15, 25, 37, 15};  // config, control, accounts, transactions, vouchers
  int roll = r.below(100), k = 0;
  while (roll >= weights[k]) roll -= weights[k++];
  BookFile& f = c.files[static_cast<std::size_t>(k)];
  // Earlier damage has already removed the file or made it a directory; this round then does
  // nothing.
  if (f.form != BookFile::regular) return;
  std::vector<std::uint8_t>& bytes = f.bytes;
  std::size_t size = bytes.size();
  std::size_t rs = record_size(f.kind);
  // Needs a file that is not empty, so the branch for size 0 has to return before the first call.
  // The size is the one taken above, before any change in this round.
  auto offset = [&]() -> std::size_t {
    // The configuration's path block is damaged less often than its numbers.
    if (f.kind == Kind::config && size > config_record_size && r.chance(80)) return static_cast<std::size_t>(r.below(config_record_size));
    return static_cast<std::size_t>(r.below(static_cast<int>(size)));
  };
  // One draw chooses by ranges. Of 100 values, 2 take the file away, 28 change single bytes, 12
  // plant a -1, 12 a small number, 12 cut the file, 8 make it longer, 8 fill a stretch, and 18
  // swap or copy records. For the transactions file the value 2 means growth to the limit of
  // record numbers; for the others it falls through to the single bytes.
  int kind = r.below(100);
  if (kind < 2) {
    f.form = r.chance(70) ? BookFile::missing : BookFile::directory;
    c.log.push_back(format("%s: %s", f.name.c_str(), f.form == BookFile::missing ? "removed" : "made a directory"));
    return;
  }
  if (size == 0) {
    // An earlier cut can leave a file with no bytes. The branches below need at least one to aim
    // at, so this one gives it some.
    bytes.resize(static_cast<std::size_t>(r.between(1, 200)));
    random_bytes(r, bytes.data(), bytes.size());
    c.log.push_back(format("%s: empty file given %zu random bytes", f.name.c_str(), bytes.size()));
    return;
  }
  if (kind < 3 && f.kind == Kind::transactions) {
    // Past what a record number can address: empty records up to about 32767 of them.
    std::size_t records = static_cast<std::size_t>(r.between(32760, 32800));
    if (records * rs > size) bytes.resize(records * rs, 0);
    c.log.push_back(format("%s: grown with empty records to %zu bytes", f.name.c_str(), bytes.size()));
    return;
  }
  if (kind < 30) {
    int n = r.between(1, 4);
    for (int i = 0; i < n; ++i) {
      std::size_t at = offset();
      bytes[at] = r.chance(50) ? static_cast<std::uint8_t>(bytes[at] ^ (1u << r.below(8))) : static_cast<std::uint8_t>(r.bits());
      c.log.push_back(format("%s: byte %zu = 0x%02x", f.name.c_str(), at, bytes[at]));
    }
  } else if (kind < 42) {
    // Rounded down to an even byte, as the fields read further down start at even offsets (46, 58,
    // 70, 76). Two bytes of 0xFF are -1 in a 16-bit field. In a file of odd length the second byte
    // may lie past the end, hence the test.
    std::size_t at = offset() & ~std::size_t{1};
    bytes[at] = 0xFF;
    if (at + 1 < size) bytes[at + 1] = 0xFF;
    c.log.push_back(format("%s: -1 at byte %zu", f.name.c_str(), at));
  } else if (kind < 54) {
    std::size_t at = offset() & ~std::size_t{1};
    // The low byte comes first in these files, so a value of 0 to 7 followed by a zero byte reads
    // as that small number, which is a likely record number.
    bytes[at] = static_cast<std::uint8_t>(r.below(8));
    if (at + 1 < size) bytes[at + 1] = 0;
    c.log.push_back(format("%s: small number %d at byte %zu", f.name.c_str(), bytes[at], at));
  } else if (kind < 66) {
    // In 40 cuts of 100 the new end falls on a record boundary; of the others, one in ten empties
    // the file and the rest end anywhere. offset() is below the size, so each of these makes the
    // file shorter.
    std::size_t to = r.chance(40) ? (offset() / rs) * rs : r.chance(10) ? 0 : offset();
    bytes.resize(to);
    c.log.push_back(format("%s: cut to %zu bytes (of %zu)", f.name.c_str(), to, size));
  } else if (kind < 74) {
    // Half the time some odd bytes, half the time 1 to 20 whole records.
    std::size_t more = r.chance(50) ? static_cast<std::size_t>(r.between(1, 200)) : rs * static_cast<std::size_t>(r.between(1, 20));
    std::size_t from = bytes.size();
    bytes.resize(from + more);
    // Repeats the start of the file at its end, which gives well-formed records if whole ones were
    // added. The file must have held at least that many bytes, or the copy would read from the
    // part it is writing; random bytes are used instead.
    if (r.chance(50) && from >= more)
      std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(more), bytes.begin() + static_cast<std::ptrdiff_t>(from));
    else
      random_bytes(r, bytes.data() + from, more);
    c.log.push_back(format("%s: grown by %zu bytes", f.name.c_str(), more));
  } else if (kind < 82) {
    // Up to three records long and starting anywhere, so a stretch can wipe a whole record and
    // parts of its neighbours. The min stops it at the end of the file.
    std::size_t at = offset(), n = std::min(size - at, static_cast<std::size_t>(r.between(1, 3 * static_cast<int>(rs))));
    std::uint8_t fill = r.chance(60) ? 0 : 0xFF;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n), fill);
    c.log.push_back(format("%s: %zu bytes at %zu set to 0x%02x", f.name.c_str(), n, at, fill));
  } else {
    std::size_t records = size / rs;
    // A configuration or control file of normal length is one record, so it leaves here unchanged
    // and without a log line.
    if (records < 2) return;
    std::size_t i = static_cast<std::size_t>(r.below(static_cast<int>(records))), j = static_cast<std::size_t>(r.below(static_cast<int>(records)));
    bool swap = r.chance(60);
    // Works byte by byte on whole records. i and j may be equal, and then nothing changes.
    for (std::size_t b = 0; b < rs; ++b) {
      if (swap)
        std::swap(bytes[i * rs + b], bytes[j * rs + b]);
      else
        bytes[j * rs + b] = bytes[i * rs + b];
    }
    c.log.push_back(format("%s: record %zu %s record %zu", f.name.c_str(), i, swap ? "swapped with" : "copied over", j));
  }
}

// How the configuration names the files and how they are named on disk.
struct Naming {
  const char* config;
  const char* stored[4];
  const char* on_disk[4];
};
// The first row is the plain one, used in about 7 cases of 10. The others differ in upper and
// lower case, use a DOS directory, or name a drive and directory that do not exist on disk, where
// the files lie beside the configuration. make_case draws them with between(1, 3), so a new row
// must be added to that range as well.
const Naming namings[] = {
    {"kconfig.dat", {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"}, {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"}},
    {"KCONFIG.DAT", {"BOOKS\\KCTRL.DAT", "BOOKS\\KACCTS.DAT", "BOOKS\\KTRANS.DAT", "BOOKS\\KVOUCH.DAT"},
     {"books/kctrl.dat", "books/kaccts.dat", "books/ktrans.dat", "books/kvouch.dat"}},
    {"KConfig.Dat", {"C:\\GL\\KCTRL.DAT", "C:\\GL\\KACCTS.DAT", "C:\\GL\\KTRANS.DAT", "C:\\GL\\KVOUCH.DAT"},
     {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"}},
    {"kconfig.dat", {"kctrl.dat", "kaccts.dat", "ktrans.dat", "kvouch.dat"}, {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"}},
};

template <class R>
void append_record(std::vector<std::uint8_t>& out, const R& record) {
  std::vector<std::uint8_t> bytes = to_bytes(record);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// All choices come from one Random made of seed and index, so --only can make the same case again.
// The stages depend on their order: damage to records needs the books still as records, and damage
// to bytes needs them encoded.
Case make_case(std::uint64_t seed, int index) {
  Random r(seed, static_cast<std::uint64_t>(index));
  Case c;
  c.index = index;
  int size_class = r.below(100);
  // Of 100 cases, 40 want up to 30 transactions, 35 up to 300, 20 up to 1500 and 5 up to 4000.
  int wanted = size_class < 40 ? r.between(1, 30) : size_class < 75 ? r.between(30, 300) : size_class < 95 ? r.between(300, 1500) : r.between(1500, 4000);
  if (long_chains && r.chance(50)) wanted = r.between(2500, 8000);
  Ledger books = random_books(r, wanted, c.log);
  {
    std::map<std::int32_t, int> per_account, per_voucher;
    // Counted before any damage, so the flag speaks of chains the books were built with, not of
    // those that damage makes. Free records belong to no chain and are passed over.
    for (const TransactionRecord& t : books.transactions) {
      if (t.voucher_number == 0) continue;
      // The || stops counting once a chain is over the cap, which is all that is asked. Exactly
      // 1000 records do not set the flag; the 1001st does.
      c.long_chain = c.long_chain || ++per_account[t.account] > cross_link_cap ||
                     ++per_voucher[t.voucher_number] > cross_link_cap;
    }
  }

  int damages = r.chance(5) ? 0 : r.chance(15) ? r.between(8, 24) : r.between(1, 6);
  // Splits the damage between the two stages. With 5 in all and 2 drawn here, two go to the
  // records now and the loop after encoding does the other three to the bytes.
  int record_damages = r.between(0, damages);
  for (int d = 0; d < record_damages; ++d) damage_books(r, books, c.log);

  const Naming& naming = namings[r.chance(70) ? 0 : r.between(1, 3)];
  set_text(books.paths.control_path, naming.stored[0]);
  set_text(books.paths.accounts_path, naming.stored[1]);
  set_text(books.paths.transactions_path, naming.stored[2]);
  set_text(books.paths.vouchers_path, naming.stored[3]);
  std::vector<std::uint8_t> config = to_bytes(books.config), paths(path_block_size), accounts, transactions, vouchers;
  encode(books.paths, paths.data());
  config.insert(config.end(), paths.begin(), paths.end());
  for (const AccountRecord& a : books.accounts) append_record(accounts, a);
  for (const TransactionRecord& t : books.transactions) append_record(transactions, t);
  for (const VoucherRecord& v : books.vouchers) append_record(vouchers, v);
  // In about 30 cases of 100 the list is closed by an end record of zeros; otherwise the file
  // simply stops after its last voucher.
  if (r.chance(30)) append_record(vouchers, VoucherRecord{});
  c.files = {{naming.config, Kind::config, config},
             {naming.on_disk[0], Kind::control, to_bytes(books.control)},
             {naming.on_disk[1], Kind::accounts, accounts},
             {naming.on_disk[2], Kind::transactions, transactions},
             {naming.on_disk[3], Kind::vouchers, vouchers}};
  for (int d = record_damages; d < damages; ++d) damage_bytes(r, c);
  if (damages == 0) c.log.push_back("no damage");
  return c;
}

// Called once for each build's directory with the same case, so both start from equal bytes. A
// missing file is not written, but the directory it would lie in is still made.
void write_case(const Case& c, const fs::path& dir) {
  fs::create_directories(dir);
  for (const BookFile& f : c.files) {
    fs::path path = dir / f.name;
    fs::create_directories(path.parent_path());
    if (f.form == BookFile::directory) fs::create_directories(path);
    if (f.form == BookFile::regular) write_file(path.string(), f.bytes);
  }
}

// ---------------------------------------------------------------------------
// Running a build.

struct Result {
  std::string status;  // "exit N", "signal N" or "hang"
  std::string out, err;
  double cpu_seconds = 0;
};

// child_envp points into these strings, so neither vector may change after prepare_environment;
// the workers only read them.
std::vector<std::string> child_environment;
std::vector<char*> child_envp;
// The signals that stop the checker; blocked in its threads, restored in each run.
sigset_t stop_signals, child_signals;

void prepare_environment() {
  bool asan = false, ubsan = false;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // TERM is dropped, so both builds run without it whatever terminal the tool is started from.
    if (entry.rfind("TERM=", 0) == 0) continue;
    asan = asan || entry.rfind("ASAN_OPTIONS=", 0) == 0;
    ubsan = ubsan || entry.rfind("UBSAN_OPTIONS=", 0) == 0;
    child_environment.push_back(entry);
  }
  // These matter only to builds with sanitizers: leak reports are turned off, and undefined
  // behaviour ends the run, so that it shows in the exit status. Options the caller has set are
  // left as they are.
  if (!asan) child_environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  if (!ubsan) child_environment.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1");
  // The pointers are taken only after the last push_back. Growing the vector moves its strings,
  // and a short string keeps its text inside itself, so earlier pointers could be left dangling.
  // execve needs the null pointer at the end.
  for (std::string& e : child_environment) child_envp.push_back(e.data());
  child_envp.push_back(nullptr);
}

// A file that is missing or cannot be read also gives an empty string. Callers that must tell
// missing from empty go by the names read_tree returns.
std::string slurp(const fs::path& path) {
  // A ledger file the case made a directory holds no bytes.
  std::error_code ignored;
  if (!fs::is_regular_file(path, ignored)) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `program` in `dir` with "\n" on a pipe for standard input; standard
// output and error go to `capture`.stdout and .stderr. Killed after the timeout.
Result run_program(const std::string& program, const std::string& shown, const fs::path& dir, const fs::path& capture) {
  // `program` is the copy that is run, `shown` the name for messages. A failure to set up or start
  // the run throws; an ending of the program itself, even by a signal or the timeout, comes back
  // in the result.
  Result result;
  std::string out_path = capture.string() + ".stdout", err_path = capture.string() + ".stderr", cwd = dir.string();
  int keys[2];
  // Several workers fork at the same time, and close-on-exec keeps a descriptor opened here out of
  // the programs that other threads start. The dup2 calls in the child make copies without that
  // flag, so 0, 1 and 2 stay open.
  if (::pipe2(keys, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // One byte fits in the pipe's buffer, so it can be written before anyone reads. With the write
  // end closed afterwards, the program reads the newline and then the end of its input instead of
  // waiting.
  if (::write(keys[1], "\n", 1) != 1) throw std::runtime_error("pipe write failed");
  ::close(keys[1]);
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create " + out_path);
  // The same argv[0] for both builds, in case either prints it.
  char name[] = "keldrune";
  char* argv[] = {name, nullptr};
  // A failed exec sends its errno back on this pipe, so it never reads as the program's own status.
  int exec_error[2];
  // If another thread's child inherited the write end, the read below would wait until that
  // program had ended too, so close-on-exec is needed here above all.
  if (::pipe2(exec_error, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // After a fork from a process with several threads, the child should make only async-signal-safe
  // calls until it runs the program. That is why the directory string, argv and the environment
  // are all ready before the fork.
  if (pid == 0) {
    int e = 0;
    // A blocked signal stays blocked across execve. Without restoring the mask, the program would
    // start with SIGINT, SIGTERM and SIGHUP blocked.
    if (::pthread_sigmask(SIG_SETMASK, &child_signals, nullptr) != 0 || ::chdir(cwd.c_str()) != 0 || ::dup2(keys[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
      e = errno;
    else
      ::execve(program.c_str(), argv, child_envp.data());
    // execve returns only when it fails, so this point means an error on either path: e already
    // holds the errno of a failed setup call, or is still 0 and takes that of execve.
    if (e == 0) e = errno;
    if (::write(exec_error[1], &e, sizeof e) != sizeof e) ::_exit(127);
    ::_exit(127);
  }
  ::close(exec_error[1]);
  ::close(keys[0]);
  ::close(out);
  ::close(err);
  int exec_errno = 0;
  ssize_t got;
  // A successful exec closes the child's write end, and the read gives 0 bytes; a failed one
  // delivers the errno. The parent must have closed its own write end before this, or the end of
  // the pipe would never come.
  do got = ::read(exec_error[0], &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  ::close(exec_error[0]);
  // The child is collected before the throw, so it does not stay behind as a zombie. The exception
  // ends the whole check, because a program that cannot start would fail in the other cases as
  // well.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    throw std::runtime_error("cannot run " + shown + ": " + std::strerror(exec_errno));
  }

  bool hung = false;
  // A pidfd becomes readable when its process ends, so one poll covers both the ending and the
  // timeout. Where the kernel does not offer the call, the result is negative and the loop below
  // looks once every millisecond.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, run_timeout_seconds * 1000);
    while (ready < 0 && errno == EINTR);
    hung = ready == 0;
    ::close(pidfd);
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run_timeout_seconds);
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be collected by wait4 below, which needs its status and
    // CPU time. si_pid stays 0 for as long as the child runs.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        hung = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The child has not been collected yet, so its pid cannot have passed to another process.
  if (hung) ::kill(pid, SIGKILL);
  int wstatus = 0;
  rusage usage{};
  // wait4 gives the CPU time of this child alone. The process-wide figures for children would mix
  // in the runs of other workers.
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Tested first, because a killed run would otherwise show up as "signal 9".
  if (hung)
    result.status = "hang";
  else if (WIFEXITED(wstatus))
    result.status = "exit " + std::to_string(WEXITSTATUS(wstatus));
  else
    result.status = "signal " + std::to_string(WTERMSIG(wstatus));
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

// ---------------------------------------------------------------------------
// Comparing what two runs left.

// Every file and directory under `root`, except the undo files a newer build
// writes (and their temporary names) and its repair log, which holds the time
// and the directory of each run.
std::map<std::string, std::string> read_tree(const fs::path& root, std::set<std::string>& dirs) {
  // The keys are paths relative to the root, so the trees of two directories can be compared name
  // by name. Undo files are left out at any depth, the log only at the top.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->path().filename().string().rfind("keldrune.undo", 0) == 0) continue;
    if (rel == "keldrune.log") continue;
    if (it->is_directory())
      dirs.insert(rel);
    else
      files[rel] = it->is_regular_file() ? slurp(it->path()) : "(not a regular file)";
  }
  return files;
}

// The configuration file's fields, which the record layouts' field table
// leaves out: the program never lists nor edits them.
struct ConfigField {
  std::size_t offset;
  const char* name;
};
// Must stay in rising order of offset, because `where` takes the last entry that starts at or
// before a byte. Byte 60 passes 0, 54 and 58 and is named "reserved", not "pl_account".
const ConfigField config_fields[] = {{0, "reserved"},  {54, "pl_account"},     {58, "reserved"}, {70, "difference_account"},
                                     {74, "reserved"}, {110, "account_types"}, {1298, "paths"}};

// Byte `at` of a file as its record and field, by the names the listings
// and --set use.
std::string where(Kind kind, std::size_t at) {
  // For byte 21 of a vouchers file with records of 8 bytes, this gives record 21 / 8 = 2 and byte
  // 21 % 8 = 5 within it.
  std::size_t rs = record_size(kind), within = at % rs;
  const char* name = "?";
  if (kind == Kind::config) {
    for (const ConfigField& f : config_fields)
      if (f.offset <= within) name = f.name;
  } else if (kind == Kind::control && within >= name_index_offset) {
    // Tested before the number index, which lies in front of it in the record: a byte of the name
    // index is past both offsets and would otherwise be called part of the number index.
    name = "name_index";
  } else if (kind == Kind::control && within >= number_index_offset) {
    name = "number_index";
  } else {
    const RecordKind record = kind == Kind::control  ? RecordKind::control_header
                              : kind == Kind::accounts ? RecordKind::account
                              : kind == Kind::vouchers ? RecordKind::voucher
                                                       : RecordKind::transaction;
    // A flag bit shares its word's bytes: the word names them.
    for (const Field& f : fields_of(record))
      if (f.offset <= within && f.kind != FieldKind::flag_bit) name = f.name;
  }
  std::string text = format("record %zu, byte %zu: %s", at / rs, within, name);
  if (kind == Kind::control && within >= number_index_offset && within < name_index_offset)
    text += format("[%zu]", (within - number_index_offset) / number_index_entry_size);
  if (kind == Kind::control && within >= name_index_offset)
    text += format("[%zu]", (within - name_index_offset) / name_index_entry_size);
  return text;
}

// For display only: a backslash in the text is not doubled, so the result cannot be turned back
// with certainty. n counts bytes taken from s, and since one byte can become four characters, the
// result may be longer than n.
std::string escaped(const std::string& s, std::size_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = from; i < s.size() && i < from + n; ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch == '\r') out += "\\r";
    else if (ch == '\f') out += "\\f";
    else if (ch == '\t') out += "\\t";
    else if (ch < 32 || ch >= 127) out += format("\\x%02x", ch);
    else out += static_cast<char>(ch);
  }
  return out;
}

// The first difference of two texts, with up to three lines of each from there.
std::string text_difference(const char* what, const std::string& a, const std::string& b) {
  // Compares only the length both texts have, so when one is the start of the other, the
  // difference lies at the end of the shorter one.
  std::size_t at = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin()).first - a.begin();
  std::size_t line = static_cast<std::size_t>(std::count(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
  // Finds the start of the line in the reference's text. For "ab\ncdX" with the difference at byte
  // 5, the newline at 2 is found, the line starts at 3 and the column is 2, printed as 3 because
  // the printed columns count from 1. Both texts are equal up to the difference, so the position
  // holds for either.
  std::size_t line_start = a.rfind('\n', at == 0 ? 0 : at - 1);
  line_start = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
  std::size_t column = at - line_start;
  // Starts no more than 60 bytes before the difference, so that it falls within the 120 bytes
  // shown of the line.
  std::size_t from = line_start + (column > 60 ? column - 60 : 0);
  std::string text = format("  %s: %zu and %zu bytes, first difference at byte %zu (line %zu, column %zu)\n", what, a.size(),
                            b.size(), at, line, column + 1);
  for (int side = 0; side < 2; ++side) {
    const std::string& s = side == 0 ? a : b;
    std::size_t pos = from, lines = 0;
    while (lines < 3 && pos < s.size()) {
      std::size_t end = s.find('\n', pos);
      std::size_t len = (end == std::string::npos ? s.size() : end) - pos;
      text += format("    %s| ", side == 0 ? "ref" : "new") + escaped(s, pos, std::min<std::size_t>(len, 120)) +
              (len > 120 ? "..." : "") + "\n";
      if (end == std::string::npos) break;
      pos = end + 1;
      ++lines;
    }
    if (from >= s.size()) text += format("    %s| (ends here)\n", side == 0 ? "ref" : "new");
  }
  return text;
}

// The reference's standard error as a newer build shows it: a path that
// came from a file, on a "Can't open" line, escaped as a terminal can take it
// (a control byte as "\xNN", a backslash doubled).
std::string with_paths_escaped(const std::string& err) {
  const std::string open = "Can't open ";
  std::string out;
  for (std::size_t at = 0; at < err.size();) {
    std::size_t nl = err.find('\n', at);
    std::size_t end = nl == std::string::npos ? err.size() : nl;
    std::string line = err.substr(at, end - at);
    if (line.rfind(open, 0) == 0) line = open + text_form(line.substr(open.size()));
    out += line;
    // A last line without a newline gets none added, since the result is compared byte for byte.
    if (nl == std::string::npos) break;
    out += '\n';
    at = nl + 1;
  }
  return out;
}

// True when `now` is `ref` with lines that begin "keldrune: " put in
// anywhere, and nothing else.
bool only_own_lines_added(const std::string& ref, const std::string& now) {
  // Goes through `now` line by line. A line that equals the next one of `ref` uses that one up;
  // any other must begin with the program's prefix, 10 characters long, and end in a newline. With
  // ref "A\nB\n", the text "A\nkeldrune: x\nB\n" passes. The test at the end fails when a line of
  // `ref` was left out.
  std::size_t r = 0, n = 0;
  while (n < now.size()) {
    std::size_t end = now.find('\n', n);
    std::size_t len = (end == std::string::npos ? now.size() : end + 1) - n;
    if (now.compare(n, len, ref, r, len) == 0 && r + len <= ref.size()) {
      r += len;
    } else if (now.compare(n, 10, "keldrune: ") != 0 || end == std::string::npos) {
      return false;
    }
    n += len;
  }
  return r == ref.size();
}

// `completion`: the report lines a new build writes before what the reference
// reports on the `completed` files, when it completed a short file of `c`.
std::string differences(const Case& c, const Result& ref, const Result& now, const fs::path& ref_dir, const fs::path& new_dir,
                        bool& explained, const std::string* completion = nullptr, const Case* completed = nullptr) {
  // Collects a line or more for each difference, and an empty result means the runs agree.
  // `explained` is set anew by each call, so run_case adds it to its own flag.
  std::string text;
  explained = false;
  std::string ref_report = slurp(ref_dir / "keldrune.prn");
  if (ref.status != now.status) text += "  exit status: ref " + ref.status + ", new " + now.status + "\n";
  if (ref.out != now.out) {
    // A report that held nothing now holds the completion.
    const std::string nothing = "Recovery complete: nothing to report\r\n", printed = "Recovery complete: the report is in keldrune.prn\r\n";
    std::string out = ref.out;
    if (completion != nullptr && ref_report.empty() && out.size() >= nothing.size() &&
        out.compare(out.size() - nothing.size(), nothing.size(), nothing) == 0)
      out.replace(out.size() - nothing.size(), nothing.size(), printed);
    if (out != now.out) text += text_difference("stdout", ref.out, now.out);
  }
  if (const std::string ref_err = with_paths_escaped(ref.err); ref_err != now.err) {
    // Added lines count as an explanation, not as a difference. Once anything else in standard
    // error differs, the whole text is reported.
    explained = only_own_lines_added(ref_err, now.err);
    if (!explained) text += text_difference("stderr", ref.err, now.err);
  }
  std::set<std::string> ref_dirs, new_dirs;
  std::map<std::string, std::string> a = read_tree(ref_dir, ref_dirs), b = read_tree(new_dir, new_dirs);
  for (const std::string& d : ref_dirs)
    if (!new_dirs.contains(d)) text += "  directory " + d + ": only after ref\n";
  for (const std::string& d : new_dirs)
    if (!ref_dirs.contains(d)) text += "  directory " + d + ": only after new\n";
  std::set<std::string> names;
  for (const auto& [name, bytes] : a) names.insert(name);
  for (const auto& [name, bytes] : b) names.insert(name);
  for (const std::string& name : names) {
    auto x = a.find(name), y = b.find(name);
    if (x == a.end() || y == b.end()) {
      text += "  " + name + ": only after " + (x == a.end() ? "new" : "ref") + "\n";
      continue;
    }
    const std::string &p = x->second, &q = y->second;
    if (p == q) continue;
    if (name == "keldrune.prn") {
      // The new report may be the completion lines followed by the reference's report. If the
      // reference reported nothing, its file is empty, and the new one holds the completion lines
      // and the form feed that closes a report.
      if (completion != nullptr && (q == *completion + p || (p.empty() && q == *completion + "\f"))) continue;
      text += text_difference("keldrune.prn", p, q);
      continue;
    }
    const BookFile* f = nullptr;
    for (const BookFile& g : c.files)
      if (fs::path(g.name).lexically_normal() == fs::path(name).lexically_normal()) f = &g;
    // A run that ended before its report (a later file missing, say) never
    // completed a short file: both left the file each was given.
    if (completed != nullptr && f != nullptr && !fs::exists(new_dir / "keldrune.prn") &&
        q == std::string(f->bytes.begin(), f->bytes.end())) {
      // The same index finds the same file in both cases, because complete_short_files changes
      // bytes but not the list.
      const BookFile& g = completed->files[static_cast<std::size_t>(f - c.files.data())];
      if (p == std::string(g.bytes.begin(), g.bytes.end())) continue;
    }
    std::size_t at = std::mismatch(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min(p.size(), q.size())), q.begin()).first - p.begin();
    text += format("  %s: %zu and %zu bytes, first difference at byte %zu", name.c_str(), p.size(), q.size(), at);
    if (f != nullptr) {
      // One more record than the division gives, for a piece at the end. With 20 and 24 bytes in
      // records of 8, four are compared: two are equal, the third is 4 bytes against 8, and the
      // fourth is empty on both sides and so not counted.
      std::size_t rs = record_size(f->kind), differing = 0, records = std::max(p.size(), q.size()) / rs + 1;
      for (std::size_t k = 0; k < records; ++k) {
        std::size_t lo = k * rs;
        std::string r1 = lo < p.size() ? p.substr(lo, rs) : "", r2 = lo < q.size() ? q.substr(lo, rs) : "";
        differing += r1 != r2;
      }
      text += " (" + where(f->kind, at) + format("); %zu records differ", differing);
    }
    if (at < p.size() && at < q.size())
      text += format("; ref 0x%02x, new 0x%02x", static_cast<unsigned char>(p[at]), static_cast<unsigned char>(q[at]));
    text += "\n";
  }
  return text;
}

// ---------------------------------------------------------------------------
// The accepted difference: a chain of 1000+ records the reference calls cross-linked.

std::int16_t int16_at(const std::string& bytes, std::size_t at) {
  // Low byte first: 0xFE 0xFF gives -2. The caller makes sure that both bytes exist.
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}
std::int32_t int32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Starts with the highest byte, the last one stored: 01 02 00 00 gives 0x0201, or 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return static_cast<std::int32_t>(v);
}

// Whether the chain from `first`, linked by the field at `link` of each
// transaction, holds `cross_link_cap` distinct records before a repeat, an
// end or a record the file does not hold.
bool chain_reaches_cap(const std::string& transactions, int first, std::size_t link) {
  // 32768 entries cover each value from 0 that a 16-bit link can hold, so the index stays in
  // range. The loop condition checks that the file holds the whole record before its link is read,
  // so a link past the end stops the walk as -1 does.
  std::vector<bool> seen(32768, false);
  int count = 0;
  for (int t = first; t >= 0 && (static_cast<std::size_t>(t) + 1) * transaction_record_size <= transactions.size();
       t = int16_at(transactions, static_cast<std::size_t>(t) * transaction_record_size + link)) {
    if (seen[static_cast<std::size_t>(t)]) return false;
    seen[static_cast<std::size_t>(t)] = true;
    if (++count >= cross_link_cap) return true;
  }
  return false;
}

// The reference's cross-link message, checked on the files it left: the
// reference stops right after it, so they hold the chain it walked.
bool cross_link_cap_case(const Case& c, const Result& ref, const fs::path& ref_dir) {
  // True as soon as one chain named in a message qualifies; other differences in the same run are
  // then accepted with it. A file that is not there is read as empty and holds no chain.
  const BookFile *accounts = c.file(Kind::accounts), *transactions = c.file(Kind::transactions), *vouchers = c.file(Kind::vouchers);
  std::string tx = slurp(ref_dir / transactions->name);
  const std::string account_message = "Transactions for account ", voucher_message = "Transactions for voucher ";
  for (std::size_t at = ref.out.find(account_message); at != std::string::npos; at = ref.out.find(account_message, at + 1)) {
    int main = 0, sub = 0;
    // The part after the dot may be missing from the message: one number read is enough, and sub
    // stays 0.
    if (std::sscanf(ref.out.c_str() + at + account_message.size(), "%d.%d", &main, &sub) < 1) continue;
    std::int32_t number = acct(static_cast<std::int16_t>(main), static_cast<std::int16_t>(sub));
    std::string slots = slurp(ref_dir / accounts->name);
    // Looks at every slot, because damage can give one number to several. Byte 46 of an account
    // holds its first transaction, and byte 70 of a transaction links to the next one of the same
    // account. The voucher search below uses bytes 4 and 76 in the same way.
    for (std::size_t s = 0; (s + 1) * account_record_size <= slots.size(); ++s)
      if (int32_at(slots, s * account_record_size) == number &&
          chain_reaches_cap(tx, int16_at(slots, s * account_record_size + 46), 70))
        return true;
  }
  for (std::size_t at = ref.out.find(voucher_message); at != std::string::npos; at = ref.out.find(voucher_message, at + 1)) {
    long number = std::strtol(ref.out.c_str() + at + voucher_message.size(), nullptr, 10);
    std::string list = slurp(ref_dir / vouchers->name);
    for (std::size_t v = 0; (v + 1) * voucher_record_size <= list.size(); ++v) {
      std::int32_t n = int32_at(list, v * voucher_record_size);
      // Number 0 ends the voucher list, and what lies behind it does not count as a voucher.
      if (n == 0) break;
      if (n == number && chain_reaches_cap(tx, int16_at(list, v * voucher_record_size + 4), 76)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Short files the new build completes.

// The case with its short control and accounts files completed with zero
// bytes, and the report lines the new build writes for them; no lines when
// neither is short.
std::string complete_short_files(Case& c) {
  // Changes the case it is given, so run_case passes a copy and keeps the original for its notes.
  std::string lines;
  for (BookFile& f : c.files) {
    if (f.form != BookFile::regular) continue;
    // A control file shorter than its header is not completed, and one of full length needs
    // nothing.
    if (f.kind == Kind::control && f.bytes.size() >= control_header_size && f.bytes.size() < control_record_size) {
      // Put in front, so the control line comes first whatever the order of the files.
      lines = message_text(Message::control_completed, {std::to_string(f.bytes.size())}) + lines;
      f.bytes.resize(control_record_size, 0);
    }
    const std::size_t accounts_size = static_cast<std::size_t>(account_slots) * account_record_size;
    if (f.kind == Kind::accounts && f.bytes.size() < accounts_size) {
      // Tells the number of whole slots: a file of nine slots and 50 bytes reports 9. The piece
      // itself stays, and zeros fill up the rest of its slot.
      lines += message_text(Message::accounts_completed, {std::to_string(f.bytes.size() / account_record_size)});
      f.bytes.resize(accounts_size, 0);
    }
  }
  return lines;
}

// Whether `line` is `format` with some text in the place of each "{}".
bool fits_format(std::string_view line, std::string_view format) {
  // The text before the first hole must open the line, each later piece is looked for after the
  // one before, and the last piece must end the line. With "x {} of {}." and "x 5 of 9.", " of "
  // is found at 3, pos becomes 7, and the final "." still fits behind it. A hole may also stand
  // for no text.
  std::size_t hole = format.find("{}");
  if (hole == std::string_view::npos) return line == format;
  if (line.substr(0, hole) != format.substr(0, hole)) return false;
  std::size_t pos = hole;
  for (std::size_t from = hole + 2;;) {
    std::size_t next = format.find("{}", from);
    if (next == std::string_view::npos) {
      std::string_view tail = format.substr(from);
      return line.size() >= pos + tail.size() && line.substr(line.size() - tail.size()) == tail;
    }
    std::size_t found = line.find(format.substr(from, next - from), pos);
    if (found == std::string_view::npos) return false;
    pos = found + (next - from);
    from = next + 2;
  }
}

// The cause line of an early end, as the table has it ("{}" for each value);
// empty when the new build explained nothing.
std::string explained_cause(const std::string& err) {
  std::size_t at = err.find("keldrune: ");
  if (at == std::string::npos) return "";
  std::string line = err.substr(at, err.find('\n', at) - at);
  // Goes through the messages up to written_too and returns the format of the first that fits.
  // Lines that differ only in their values then count as one cause. A line that fits none is
  // returned as it stands.
  for (int i = 0; i <= static_cast<int>(Message::written_too); ++i) {
    const char* format = message_entry(static_cast<Message>(i)).format;
    if (fits_format(line, format)) return format;
  }
  return line;
}

// ---------------------------------------------------------------------------
// The cases, in parallel.

enum class Verdict { match, mismatch, accepted, hint, completed };

// The line a newer build adds after the closing line when one run is not enough.
const std::string hint_line = message_text(Message::second_run_hint) + "\r\n";

// Whether the books (every file but the report) differ between two trees
// other than by the recovery flag, the control record's bytes 58 and 59.
bool books_changed(const Case& c, const std::map<std::string, std::string>& before,
                   const std::map<std::string, std::string>& after) {
  const BookFile* control = c.file(Kind::control);
  std::set<std::string> names;
  for (const auto& [name, bytes] : before) names.insert(name);
  for (const auto& [name, bytes] : after) names.insert(name);
  for (const std::string& name : names) {
    if (name == "keldrune.prn") continue;
    auto x = before.find(name), y = after.find(name);
    // A file that appeared or went away counts as a change.
    if (x == before.end() || y == after.end()) return true;
    std::string a = x->second, b = y->second;
    if (control != nullptr && fs::path(control->name).lexically_normal() == fs::path(name).lexically_normal() &&
        a.size() >= 60 && b.size() >= 60) {
      // Makes the two flag bytes equal in the local copies, so a difference in them alone does not
      // count. Both files must reach that far for this.
      a[58] = b[58];
      a[59] = b[59];
    }
    if (a != b) return true;
  }
  return false;
}

// Each worker fills only the entry of the case it took, and the summary reads them after all
// threads have ended, so no lock is needed. `ran` stays false for a case that was not started or
// that threw, and the summary passes over it.
struct Outcome {
  bool ran = false;
  Verdict verdict = Verdict::match;
  int run = 0;  // the run that differed
  bool hang = false;
  std::string text;
  // Index 0 is the first run and 1 the second; the text stays empty when there was no second run.
  std::string endings[2];
  bool hinted[2] = {false, false};  // the run differed by the hint alone
  std::set<std::string> findings;  // the kinds of report line the reference printed
  bool explained = false;          // the new build added "keldrune: " lines
  std::string causes[2];           // the cause the new build gave for each run's early end
  bool long_chain = false;
};

// The report's lines with every number as '#': the kinds of finding reached.
void add_findings(const std::string& report, std::set<std::string>& findings) {
  std::size_t pos = 0;
  while (pos < report.size()) {
    std::size_t end = report.find('\n', pos);
    if (end == std::string::npos) end = report.size();
    std::string line;
    for (std::size_t i = pos; i < end; ++i) {
      char ch = report[i];
      // A run of digits becomes one '#', and a comma, dot or minus right after it is dropped:
      // "Voucher 12 is missing" gives "Voucher # is missing", and "-10.00" gives "-#". Leading and
      // repeated spaces go as well, so column widths do not make new kinds.
      if (ch >= '0' && ch <= '9') {
        if (line.empty() || line.back() != '#') line += '#';
      } else if (ch == ',' || ch == '.' || ch == '-') {
        if (line.empty() || line.back() != '#') line += ch;
      } else if (ch != '\f' && ch != '\r' && !(ch == ' ' && (line.empty() || line.back() == ' '))) {
        line += ch;
      }
    }
    if (!line.empty()) findings.insert(line);
    pos = end + 1;
  }
}

// A short name for how the reference's run ended, to show what the damage reached.
std::string ending(const Result& r, const fs::path& dir) {
  auto last_line = [](const std::string& s) {
    std::size_t end = s.find_last_not_of("\r\n\f ");
    if (end == std::string::npos) return std::string();
    std::size_t start = s.find_last_of('\n', end);
    return s.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  };
  // Tries the sources in turn: the last screen line of a run that completed, the part of standard
  // error that names the step, the first line there that is not blank, and at last the screen or
  // the report. A screen line that is empty or only dots says nothing, and the report is used
  // instead.
  std::string text;
  if (r.status == "exit 0") {
    text = last_line(r.out);
  } else if (std::size_t at = r.err.find("while attempting to run "); at != std::string::npos) {
    text = r.err.substr(at, r.err.find('\n', at) - at);
  } else if (std::size_t start = r.err.find_first_not_of("\n"); start != std::string::npos) {
    text = r.err.substr(start, r.err.find('\n', start) - start);
  } else {
    // A message on the screen, else the last finding of the report.
    std::string screen = last_line(r.out);
    text = screen.find_first_not_of(".") == std::string::npos ? last_line(slurp(dir / "keldrune.prn")) : screen;
  }
  std::string shown = escaped(text, 0, 100);
  return r.status + ": " + (shown.size() > 100 ? shown.substr(0, 100) + "..." : shown);
}

// The lock guards the kept cases, the CPU totals and the failure text in main_program. The
// programs, the seed and the directories are set before the workers start and only read after
// that.
struct Shared {
  std::string ref_program, new_program;  // the copies that are run
  std::string ref_shown, new_shown;      // the programs as named on the command line
  std::uint64_t seed = 1;
  fs::path scratch, keep;
  std::mutex lock;
  std::set<int> kept;
  double ref_cpu = 0, new_cpu = 0;
};

// Keeps the mismatching cases with the lowest numbers, whatever order the threads finish in. With
// ten kept and 40 the highest, case 12 pushes out 40, while case 41 is deleted. The lock is held
// through the file work too, so the set and the directory agree.
void keep_case(Shared& s, int index, const fs::path& root) {
  std::lock_guard<std::mutex> guard(s.lock);
  // The highest number is read only when the set is full, so the set is not empty there.
  bool keep = static_cast<int>(s.kept.size()) < kept_mismatches || index < *s.kept.rbegin();
  if (!keep) {
    fs::remove_all(root);
    return;
  }
  if (static_cast<int>(s.kept.size()) >= kept_mismatches) {
    fs::remove_all(s.keep / ("case-" + std::to_string(*s.kept.rbegin())));
    s.kept.erase(std::prev(s.kept.end()));
  }
  fs::path to = s.keep / ("case-" + std::to_string(index));
  fs::remove_all(to);
  std::error_code ec;
  // A rename fails when --keep lies on another file system; the directory is then copied and
  // removed.
  fs::rename(root, to, ec);
  if (ec) {
    fs::copy(root, to, fs::copy_options::recursive);
    fs::remove_all(root);
  }
  s.kept.insert(index);
}

Outcome run_case(Shared& s, int index) {
  Case c = make_case(s.seed, index);
  fs::path root = s.scratch / ("case-" + std::to_string(index));
  fs::remove_all(root);
  fs::path ref_dir = root / "ref", new_dir = root / "new";
  // The same case goes into both directories, and each build works only in its own, so that
  // neither sees what the other wrote.
  write_case(c, ref_dir);
  write_case(c, new_dir);
  Outcome o;
  o.ran = true;
  o.long_chain = c.long_chain;
  double ref_cpu = 0, new_cpu = 0;
  bool first_completed = false;
  // The second run works on what the first one left, and is made only when the first agreed or
  // differed by the hint alone. After any other difference the two directories are no longer a
  // common start.
  for (int run = 1; run <= 2 && (o.verdict == Verdict::match || o.verdict == Verdict::hint); ++run) {
    std::string tag = ".run" + std::to_string(run);
    std::set<std::string> ignored;
    const std::map<std::string, std::string> ref_before = read_tree(ref_dir, ignored);
    Result ref = run_program(s.ref_program, s.ref_shown, ref_dir, root / ("ref" + tag));
    Result now = run_program(s.new_program, s.new_shown, new_dir, root / ("new" + tag));
    ref_cpu += ref.cpu_seconds;
    new_cpu += now.cpu_seconds;
    o.endings[run - 1] = ending(ref, ref_dir);
    const std::string report = slurp(ref_dir / "keldrune.prn");
    add_findings(report, o.findings);
    o.hang = ref.status == "hang" || now.status == "hang";
    // The hint, when it is the only screen difference, is taken out first.
    const bool hinted = !o.hang && ref.status == "exit 0" && now.out == ref.out + hint_line;
    if (hinted) now.out = ref.out;
    bool explained = false;
    std::string text = differences(c, ref, now, ref_dir, new_dir, explained);
    o.explained = o.explained || explained;
    if (now.status != "exit 0") o.causes[run - 1] = explained_cause(now.err);
    // Counts as a hint only if nothing else differs. The verdict then stays even when the second
    // run agrees completely.
    if (hinted && text.empty()) {
      o.hinted[run - 1] = true;
      o.verdict = Verdict::hint;
    }
    if (run == 1) first_completed = ref.status == "exit 0";
    if (run == 2 && first_completed && !o.hang) {
      // The hint after the first run foretells what this one found.
      const bool found_more = ref.status != "exit 0" || !report.empty() || books_changed(c, ref_before, read_tree(ref_dir, ignored));
      if (found_more != o.hinted[0])
        text += std::string("  the hint after run 1: ") + (o.hinted[0] ? "shown" : "not shown") +
                ", but the reference's run 2 found " + (found_more ? "more" : "nothing more") + "\n";
    }
    // A hang is treated as a difference even when both builds hang and leave the same files.
    if (text.empty() && !o.hang) continue;
    o.run = run;
    o.text = text.empty() ? "  both runs hung\n" : text;
    o.verdict = !o.hang && cross_link_cap_case(c, ref, ref_dir) ? Verdict::accepted : Verdict::mismatch;
    Case completed = c;
    std::string completion = complete_short_files(completed);
    // Only the first run is checked against completed files: the case describes the books before
    // run 1, not what a run has left. No completion lines means no file was short.
    if (o.verdict == Verdict::accepted || run != 1 || o.hang || completion.empty()) break;
    // The reference on the completed files, then both once more on what they left.
    fs::path completed_dir = root / "ref-completed";
    // The completed files get a directory of their own, so ref/ still shows what the reference did
    // with the short ones. The new build is not run again; its first run is compared with this
    // one.
    write_case(completed, completed_dir);
    Result first = run_program(s.ref_program, s.ref_shown, completed_dir, root / "ref-completed.run1");
    if (first.status == "exit 0" && now.out == first.out + hint_line) now.out = first.out;
    text = differences(c, first, now, completed_dir, new_dir, explained, &completion, &completed);
    o.explained = o.explained || explained;
    if (text.empty()) {
      // Both go on from their own first run. The new build's files are complete by now, so this
      // comparison passes no completion lines.
      Result second_ref = run_program(s.ref_program, s.ref_shown, completed_dir, root / "ref-completed.run2");
      Result second_new = run_program(s.new_program, s.new_shown, new_dir, root / "new.run2");
      if (second_ref.status == "exit 0" && second_new.out == second_ref.out + hint_line) second_new.out = second_ref.out;
      o.endings[1] = ending(second_ref, completed_dir);
      o.hang = second_ref.status == "hang" || second_new.status == "hang";
      text = differences(c, second_ref, second_new, completed_dir, new_dir, explained, nullptr, &completed);
      o.explained = o.explained || explained;
      if (second_new.status != "exit 0") o.causes[1] = explained_cause(second_new.err);
      o.run = 2;
    }
    // The text gathered from the short files is dropped, since the completed ones account for it.
    // If they do not, both comparisons stay in the note.
    if (text.empty() && !o.hang) {
      o.verdict = Verdict::completed;
      o.text.clear();
    } else {
      o.text += "  and against the reference on the completed short files:\n" + (text.empty() ? "  a run hung\n" : text);
    }
    break;
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.ref_cpu += ref_cpu;
    s.new_cpu += new_cpu;
  }
  // Only a mismatch leaves its directory behind.
  if (o.verdict != Verdict::mismatch) {
    fs::remove_all(root);
    return o;
  }
  // Written again from the case, because both runs have changed the books in ref/ and new/.
  write_case(c, root / "input");
  std::ofstream note(root / "case.txt");
  note << "case " << index << " of seed " << s.seed << "; differed after run " << o.run << "\n"
       << "ref: " << s.ref_shown << "\nnew: " << s.new_shown << "\n"
       << "input/ holds the books before run 1; ref/ and new/ the books after run " << o.run
       << "; ref.runN.stdout etc. what each run printed\n\n";
  for (const std::string& line : c.log) note << line << "\n";
  note << "\n" << o.text;
  // Closed before the directory is moved, because a copy to another file system would miss text
  // still in the buffer.
  note.close();
  keep_case(s, index, root);
  return o;
}

int usage() {
  std::fprintf(stderr,
               "usage: compare_runs [-j N] [--keep DIR] [--only CASE] [--long-chains] REF_PROGRAM NEW_PROGRAM [COUNT] [SEED]\n"
               "  Runs COUNT (default 1000) random damaged ledgers twice through both builds and compares\n"
               "  everything each run leaves, byte for byte. -j: cases in parallel (default 6). --keep: where\n"
               "  the first %d mismatching cases are kept (default a new directory in /tmp). --only: run\n"
               "  just that case of SEED (default 1), to reproduce it; COUNT is then ignored. --long-chains:\n"
               "  books with chains of more than 1000 records (the reference's cap), with --only too.\n"
               "  A run that differs only by the second-run hint is counted as accepted: hint.\n"
               "  Exit status 0: all matched; 1: a mismatch or a hang; 2: bad usage or a program that cannot run;\n"
               "  128+N: stopped by signal N (the summary covers the cases that ran).\n",
               kept_mismatches);
  return 2;
}

int main_program(int argc, char** argv) {
  // -1 means that --only was not given, since 0 is the number of a real case.
  int jobs = 6, count = 1000, only = -1;
  std::string keep;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--long-chains") {
      long_chains = true;
    } else if ((arg == "-j" || arg == "--keep" || arg == "--only") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "-j") jobs = std::atoi(value.c_str());
      if (arg == "--keep") keep = value;
      if (arg == "--only") only = std::atoi(value.c_str());
    } else if (arg.rfind("-j", 0) == 0 && arg.size() > 2) {
      jobs = std::atoi(arg.c_str() + 2);
    } else if (!arg.empty() && arg[0] == '-') {
      // Also reached by -j, --keep or --only as the last argument, with no value after it.
      return usage();
    } else {
      positional.push_back(arg);
    }
  }
  // atoi gives 0 for text that is not a number, so a bad -j ends here too.
  if (positional.size() < 2 || positional.size() > 4 || jobs < 1) return usage();
  Shared s;
  // Made absolute because each run changes to its own directory first, where a relative path would
  // no longer lead to the program.
  s.ref_program = fs::absolute(positional[0]).string();
  s.new_program = fs::absolute(positional[1]).string();
  if (positional.size() > 2) count = std::atoi(positional[2].c_str());
  if (positional.size() > 3) s.seed = std::strtoull(positional[3].c_str(), nullptr, 10);
  for (const std::string& p : {s.ref_program, s.new_program})
    if (::access(p.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "compare_runs: %s is not an executable program\n", p.c_str());
      return 2;
    }
  std::vector<int> cases;
  if (only >= 0)
    cases.push_back(only);
  else
    for (int i = 0; i < count; ++i) cases.push_back(i);

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/compare_runs-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so the scratch path is taken from it only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  s.scratch = pattern;
  if (keep.empty()) {
    // Beside the scratch directory, not inside it, because the scratch directory is deleted at the
    // end and the kept cases must outlast it.
    s.keep = s.scratch.string() + "-mismatches";
  } else {
    s.keep = fs::absolute(keep);
  }
  fs::create_directories(s.keep);
  prepare_environment();
  // Blocked before any thread is started, since threads inherit the mask. A signal then waits
  // until the watcher takes it, instead of ending the process with its scratch directory still
  // there. The mask from before is stored in child_signals for the programs that are run.
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &child_signals);
  // Run copies, so that a build replaced while the cases run changes nothing.
  s.ref_shown = s.ref_program;
  s.new_shown = s.new_program;
  // The pointers let the loop replace the two paths in place; the names shown to the user were
  // saved just above and stay those of the originals.
  for (std::string* p : {&s.ref_program, &s.new_program}) {
    fs::path copy = s.scratch / (p == &s.ref_program ? "ref-program" : "new-program");
    fs::copy_file(*p, copy);
    *p = copy.string();
  }

  // Sized before the threads start, so the vector does not move while workers store into it.
  std::vector<Outcome> outcomes(cases.size());
  std::atomic<std::size_t> next{0}, done{0};
  auto start = std::chrono::steady_clock::now();
  std::string failure;  // the first case that could not be run at all; the others stop
  auto worker = [&]() {
    // The atomic increment gives each index to one worker only. Setting `next` to the number of
    // cases, as the handler below and the watcher do, makes every worker stop at its next turn.
    for (std::size_t k; (k = next++) < cases.size();) {
      try {
        outcomes[k] = run_case(s, cases[k]);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> guard(s.lock);
        // Only the first failure is kept; others that come in while the workers stop are dropped.
        if (failure.empty()) failure = "case " + std::to_string(cases[k]) + ": " + e.what();
        next = cases.size();
      }
      std::size_t finished = ++done;
      if (finished % 500 == 0) std::fprintf(stderr, "compare_runs: %zu of %zu cases\n", finished, cases.size());
    }
  };
  // Ctrl-C or a kill stops handing out cases; the cases running finish, the
  // scratch directory goes and the summary covers what ran. A second one ends at once.
  std::atomic<bool> finished_all{false};
  std::atomic<int> interrupted{0};
  std::thread watcher([&]() {
    // The watcher wakes every 200 milliseconds to see whether the workers are done, so the program
    // ends at most about that much later.
    timespec tick{0, 200000000};
    while (!finished_all) {
      int sig = ::sigtimedwait(&stop_signals, nullptr, &tick);
      if (sig <= 0) continue;
      // A second signal leaves at once and without cleaning up, so the scratch directory stays.
      // The status is 128 plus the signal, 130 for SIGINT.
      if (interrupted != 0) ::_exit(128 + sig);
      interrupted = sig;
      next = cases.size();
      std::fprintf(stderr, "compare_runs: stopping after the cases now running (again to end at once)\n");
    }
  });
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  // Set only after the workers have ended, so an interrupt is still taken up during the last
  // cases.
  finished_all = true;
  watcher.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Comes after the joins, when no run uses the directory any more; kept cases have already been
  // moved out.
  fs::remove_all(s.scratch);
  if (!failure.empty()) {
    // A directory named by --keep belongs to the user and is left alone.
    if (keep.empty()) fs::remove_all(s.keep);
    std::fprintf(stderr, "compare_runs: %s\n", failure.c_str());
    return 2;
  }

  int matches = 0, mismatches = 0, accepted = 0, hangs = 0, hints = 0, hinted_runs[2] = {0, 0}, completed = 0,
      explained = 0, long_chains_built = 0;
  // In both maps the pair counts the first runs and the second runs that ended in the way the key
  // tells.
  std::map<std::string, std::pair<int, int>> causes;
  std::map<std::string, std::pair<int, int>> endings;
  std::map<std::string, int> findings;
  std::vector<int> mismatch_cases, accepted_cases;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Outcome& o = outcomes[k];
    if (!o.ran) continue;
    for (int run = 0; run < 2; ++run)
      if (!o.endings[run].empty()) (run == 0 ? endings[o.endings[run]].first : endings[o.endings[run]].second) += 1;
    hangs += o.hang;
    explained += o.explained;
    for (int run = 0; run < 2; ++run)
      if (!o.causes[run].empty()) (run == 0 ? causes[o.causes[run]].first : causes[o.causes[run]].second) += 1;
    long_chains_built += o.long_chain;
    for (const std::string& f : o.findings) ++findings[f];
    if (o.verdict == Verdict::match) ++matches;
    if (o.verdict == Verdict::mismatch) ++mismatches, mismatch_cases.push_back(cases[k]);
    if (o.verdict == Verdict::accepted) ++accepted, accepted_cases.push_back(cases[k]);
    if (o.verdict == Verdict::hint) ++hints;
    // Counts runs, not cases: a case hinted in both runs adds to both figures, and one hinted in
    // run 1 that differs in run 2 is in here though its verdict is a mismatch. The two need not
    // add up to `hints`.
    for (int run = 0; run < 2; ++run) hinted_runs[run] += o.hinted[run];
    if (o.verdict == Verdict::completed) ++completed;
  }
  std::printf("compare_runs: ref %s\n              new %s\n", s.ref_shown.c_str(), s.new_shown.c_str());
  std::printf("cases %d (seed %llu, -j%d, %.1f s; run time ref %.1f s, new %.1f s)%s\n",
              matches + mismatches + accepted + hints + completed, static_cast<unsigned long long>(s.seed), jobs, wall, s.ref_cpu, s.new_cpu,
              interrupted != 0 ? format("; interrupted, %zu cases not run", cases.size() - static_cast<std::size_t>(matches + mismatches + accepted + hints + completed)).c_str() : "");
  std::printf("matches %d, mismatches %d, accepted (cross-link cap of 1000) %d, accepted: hint %d (after run 1 %d, after run 2 %d), with a hang %d\n",
              matches, mismatches, accepted, hints, hinted_runs[0], hinted_runs[1], hangs);
  std::printf("accepted as short files completed %d; cases whose early ends the new build explained on added lines %d\n",
              completed, explained);
  std::printf("cases built with a chain of more than %d records: %d\n", cross_link_cap, long_chains_built);
  std::vector<std::pair<std::string, std::pair<int, int>>> ranked(endings.begin(), endings.end());
  // Most frequent first. The sort is stable, so equal counts keep the alphabetical order they had
  // in the map, and the output does not depend on the threads.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second.first + a.second.second > b.second.first + b.second.second;
  });
  std::printf("how the reference's runs ended (run 1, run 2):\n");
  for (std::size_t i = 0; i < ranked.size() && i < 40; ++i)
    std::printf("  %6d %6d  %s\n", ranked[i].second.first, ranked[i].second.second, ranked[i].first.c_str());
  if (ranked.size() > 40) std::printf("  ... and %zu other endings\n", ranked.size() - 40);
  std::vector<std::pair<std::string, std::pair<int, int>>> explained_by(causes.begin(), causes.end());
  std::stable_sort(explained_by.begin(), explained_by.end(), [](const auto& a, const auto& b) {
    return a.second.first + a.second.second > b.second.first + b.second.second;
  });
  std::printf("the causes the new build gave for its early ends (run 1, run 2):\n");
  for (const auto& [cause, n] : explained_by) std::printf("  %6d %6d  %s\n", n.first, n.second, escaped(cause, 0, 160).c_str());
  std::vector<std::pair<std::string, int>> reached(findings.begin(), findings.end());
  std::stable_sort(reached.begin(), reached.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::printf("report lines the reference printed (cases):\n");
  for (std::size_t i = 0; i < reached.size() && i < 40; ++i)
    std::printf("  %6d  %s\n", reached[i].second, escaped(reached[i].first, 0, 100).c_str());
  if (reached.size() > 40) std::printf("  ... and %zu other kinds\n", reached.size() - 40);
  if (!accepted_cases.empty()) {
    std::printf("accepted cases:");
    for (std::size_t i = 0; i < accepted_cases.size() && i < 30; ++i) std::printf(" %d", accepted_cases[i]);
    std::printf("%s\n", accepted_cases.size() > 30 ? " ..." : "");
  }
  if (!mismatch_cases.empty()) {
    std::printf("mismatching cases:");
    for (std::size_t i = 0; i < mismatch_cases.size() && i < 50; ++i) std::printf(" %d", mismatch_cases[i]);
    std::printf("%s\n", mismatch_cases.size() > 50 ? " ..." : "");
    // The 1 in the command stands in the place of COUNT, which --only ignores but which has to be
    // there for the seed to follow it.
    std::printf("the first %zu, kept under %s (rerun one: compare_runs --only CASE %s %s 1 %llu):\n", s.kept.size(),
                s.keep.c_str(), s.ref_shown.c_str(), s.new_shown.c_str(), static_cast<unsigned long long>(s.seed));
    for (std::size_t k = 0; k < cases.size(); ++k) {
      if (!s.kept.contains(cases[k])) continue;
      std::printf("case %d, run %d: %s\n%s", cases[k], outcomes[k].run, (s.keep / ("case-" + std::to_string(cases[k]))).c_str(),
                  outcomes[k].text.c_str());
    }
  } else if (keep.empty()) {
    // Without mismatches nothing was kept, and fs::remove takes away the empty default directory.
    fs::remove(s.keep);
  }
  // An interrupt decides the exit status even when the cases that ran held mismatches.
  if (interrupted != 0) return 128 + interrupted;
  return mismatches == 0 ? 0 : 1;
}

}  // namespace
}  // namespace keldrune::testing

// Catches what goes wrong outside the workers, such as a scratch directory that cannot be made,
// and gives the status 2 used for a program that cannot run. Exceptions inside a case are caught
// by the worker.
int main(int argc, char** argv) {
  try {
    return keldrune::testing::main_program(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compare_runs: %s\n", e.what());
    return 2;
  }
}
