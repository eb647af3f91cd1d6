/*
 * Works out from the raw files which fields a repair changed, and holds the program's own diff
 * rows against the result. Both versions of a file are sliced into records, each whole record is
 * decoded into a list of Cells, and the two lists are compared position by position. The order of
 * the file table and of the cells is therefore the expected order of the rows.
 * expect_diff_matches_repair drives the program through check, repair and listing in one
 * directory, in that order, since each run depends on the state the one before it left.
 */
#include "tests/diff_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "ledger/records.h"
#include "lister/list_books.h"
#include "support/text.h"
#include "tests/run_harness.h"

namespace keldrune::testing {
namespace {

const char* const csv_header = "file,record,field,before,after\r\n";

// A field as the test decodes it: what makes two versions differ, and what
// the listings show.
struct Cell {
  std::string name;
  // Decides whether two versions differ and is never shown. It is kept apart from the text because
  // two different values can have the same printed form.
  std::string identity;
  std::string text;
};

// Writes two lower-case digits for each byte, high half first: 0x4b gives "4b".
std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

template <std::size_t N>
Cell raw(const char* name, const Bytes<N>& b) {
  return {name, hex(b.data(), N), hex(b.data(), N)};
}
// All N bytes count for the comparison, so a change behind the end of the readable text still
// calls for a row.
template <std::size_t N>
Cell text(const char* name, const Bytes<N>& b) {
  return {name, hex(b.data(), N), text_form(text_of(b))};
}
Cell number(const char* name, long long v) { return {name, std::to_string(v), std::to_string(v)}; }
Cell account(const char* name, std::int32_t v) { return {name, std::to_string(v), account_form(v)}; }
// Compares the bit pattern and not the value: 0.0 and -0.0 differ although they are equal as
// doubles, and a NaN equals itself when its bits are the same.
Cell amount(const char* name, double v) {
  return {name, std::to_string(std::bit_cast<std::uint64_t>(v)), amount_form(v)};
}
// A flag word as four hex digits; `counted` are the bits that make it differ.
Cell word(const char* name, std::int16_t v, std::uint16_t counted = 0xFFFF) {
  // The mask narrows only the comparison; the text shows the whole word. With 0xFFFE, the words
  // 0x0003 and 0x0002 count as the same but show as "0003" and "0002".
  auto u = static_cast<std::uint16_t>(v);
  const std::uint8_t big[2] = {static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
  return {name, std::to_string(u & counted), hex(big, 2)};
}
Cell bit(const char* name, std::int16_t v, int b) {
  // The cast comes before the shift so that a negative word is not sign-extended. The shift binds
  // tighter than the &, so this picks out bit b alone.
  bool set = (static_cast<std::uint16_t>(v) >> b & 1) != 0;
  return {name, set ? "1" : "0", set ? "yes" : "no"};
}

// Decodes one record into cells in row order. `bytes` must hold a whole record of the named file,
// because decode is given no length; decoded_changes sorts out the partial ones first.
std::vector<Cell> cells(const std::uint8_t* bytes, const char* file) {
  std::string f = file;
  if (f == "control") {
    ControlRecord c;
    decode(bytes, c);
    std::vector<Cell> out = {
        number("account_count", c.account_count), number("transaction_count", c.transaction_count),
        number("posted_count", c.posted_count),   number("free_account", c.free_account),
        number("next_voucher", c.next_voucher),   word("status", c.status),
        raw("reserved_14", c.reserved_14),        number("recovery_flag", c.recovery_flag),
        raw("reserved_60", c.reserved_60),        number("free_transaction", c.free_transaction),
        number("voucher_count", c.voucher_count), raw("current_date", c.current_date),
        amount("ytd_revenue", c.ytd_revenue),     amount("month_revenue", c.month_revenue),
        raw("reserved_90", c.reserved_90)};
    // Number and slot form a single cell, so a change in either or in both gives one row, such as
    // "1000.1 4" against "1000.1 7".
    for (std::size_t i = 0; i < c.number_index.size(); ++i) {
      const NumberIndexEntry& e = c.number_index[i];
      std::string shown = account_form(e.number) + " " + std::to_string(e.record);
      out.push_back({"number_index[" + std::to_string(i) + "]", shown, shown});
    }
    for (std::size_t i = 0; i < c.name_index.size(); ++i)
      out.push_back({"name_index[" + std::to_string(i) + "]", std::to_string(c.name_index[i]),
                     std::to_string(c.name_index[i])});
    return out;
  }
  if (f == "accounts") {
    AccountRecord a;
    decode(bytes, a);
    // The listing shows the master bit as `master`; only the others make
    // the word a row.
    return {account("number", a.number),
            text("name", a.name),
            number("type", a.type),
            word("flags", a.flags, 0xFFFE),
            bit("master", a.flags, master_bit),
            account("master_number", a.master_number),
            number("first_transaction", a.first_transaction),
            number("last_transaction", a.last_transaction),
            number("next_free", a.next_free),
            amount("month_balance", a.month_balance),
            amount("ytd_balance", a.ytd_balance),
            raw("reserved_68", a.reserved_68),
            number("next_detail", a.next_detail),
            number("prev_detail", a.prev_detail),
            raw("reserved_80", a.reserved_80)};
  }
  if (f == "transactions") {
    TransactionRecord t;
    decode(bytes, t);
    // Unlike the master bit of an account, the posted bit is counted in the flag word too:
    // flipping it gives two rows, one for `flags` and one for `posted`.
    return {number("voucher_number", t.voucher_number), account("account", t.account),
            number("class", t.class_),                  word("flags", t.flags),
            bit("posted", t.flags, posted_bit),         raw("date", t.date),
            text("reference", t.reference),             text("description", t.description),
            amount("amount", t.amount),                 number("next_in_account", t.next_in_account),
            number("prev_in_voucher", t.prev_in_voucher), number("self", t.self),
            number("next_in_voucher", t.next_in_voucher), number("next_free", t.next_free)};
  }
  // Any name not matched above is decoded as a voucher, so a new entry in `files` needs its own
  // branch here.
  VoucherRecord v;
  decode(bytes, v);
  return {number("number", v.number), number("first_transaction", v.first_transaction),
          number("last_transaction", v.last_transaction)};
}

struct FileOf {
  const char* name;
  std::size_t size;
  // A pointer to member, so that one table entry reaches the same file in both the before and the
  // after set.
  const std::vector<std::uint8_t> LedgerFiles::*bytes;
};
const FileOf files[] = {{"control", control_record_size, &LedgerFiles::control},
                        {"accounts", account_record_size, &LedgerFiles::accounts},
                        {"transactions", transaction_record_size, &LedgerFiles::transactions},
                        {"vouchers", voucher_record_size, &LedgerFiles::vouchers}};

// The bytes of record n of `size`, as far as the file holds them.
std::vector<std::uint8_t> record_bytes(const std::vector<std::uint8_t>& file, std::size_t n, std::size_t size) {
  // Both ends are held to the file size. With records of 8 bytes, a file of 29 bytes gives 5 bytes
  // for record 3 and an empty vector for record 4.
  std::size_t from = std::min(file.size(), n * size);
  std::size_t to = std::min(file.size(), from + size);
  return {file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace

std::string check_diff_csv(const std::string& out) {
  std::size_t at = out.find(std::string("\n\n") + csv_header);
  // The 2 steps over the two newlines, so the table starts at its header row.
  return at == std::string::npos ? std::string() : out.substr(at + 2);
}

std::vector<CsvRow> decoded_changes(const LedgerFiles& before, const LedgerFiles& after, std::vector<std::string>& cut) {
  std::vector<CsvRow> rows;
  for (const FileOf& f : files) {
    const std::vector<std::uint8_t>& b = before.*f.bytes;
    const std::vector<std::uint8_t>& a = after.*f.bytes;
    // Rounds up, so a partial record at the end is visited too: 29 bytes in records of 8 make 4.
    // Taking the longer version covers records that only one side has.
    std::size_t records = (std::max(b.size(), a.size()) + f.size - 1) / f.size;
    for (std::size_t n = 0; n < records; ++n) {
      std::vector<std::uint8_t> rb = record_bytes(b, n, f.size);
      std::vector<std::uint8_t> ra = record_bytes(a, n, f.size);
      // An empty side is a record that doesn't exist in that version, which is compared below;
      // only a side with some of its bytes counts as cut.
      if ((!rb.empty() && rb.size() < f.size) || (!ra.empty() && ra.size() < f.size)) {
        cut.push_back(std::string(f.name) + " " + std::to_string(n));
        continue;
      }
      if (rb == ra) continue;
      std::vector<Cell> cb = rb.empty() ? std::vector<Cell>() : cells(rb.data(), f.name);
      std::vector<Cell> ca = ra.empty() ? std::vector<Cell>() : cells(ra.data(), f.name);
      // At least one side has cells here, because two empty sides are equal and were skipped
      // above.
      const std::vector<Cell>& names = cb.empty() ? ca : cb;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // The emptiness tests must come first, as they keep the indexing off an empty list. When
        // one side is missing, every field gets a row, even one whose new value is 0.
        bool differs = cb.empty() || ca.empty() || cb[i].identity != ca[i].identity;
        if (differs)
          rows.push_back({f.name, std::to_string(n), names[i].name, cb.empty() ? "" : cb[i].text,
                          ca.empty() ? "" : ca[i].text});
      }
    }
  }
  return rows;
}

// Must stay void, with the count passed out through `rows`, because the ASSERT_ macros below
// return without a value.
void expect_diff_matches_repair(const Ledger& books, const std::function<void(const std::string&)>& damage,
                                int& rows) {
  TempDir dir;
  books.write(dir.path());
  if (damage) damage(dir.path());
  LedgerFiles before = read_files(dir.path());
  // The check has to run before the repair, while there is still something to report.
  RunResult check = run_keldrune(dir.path(), "", {"--check", "--diff", "--csv"});
  std::string table = check_diff_csv(check.out);
  RunResult repair = run_keldrune(dir.path(), "", {"--yes"});
  LedgerFiles after = read_files(dir.path());

  std::vector<CsvRow> shown;
  if (table.empty()) {
    // The check never had the books to run on: nor had the repair.
    EXPECT_EQ(check.status, 8) << check.out;
    EXPECT_TRUE(after == before);
  } else {
    EXPECT_EQ(check.out.substr(check.out.size() - table.size()), table);
    shown = parse_csv(table);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0], (CsvRow{"file", "record", "field", "before", "after"}));
    // With the header gone, an empty `shown` means that nothing was to be changed, which the
    // listing at the end relies on.
    shown.erase(shown.begin());
    std::vector<std::string> cut;
    std::vector<CsvRow> expected = decoded_changes(before, after, cut);
    std::vector<CsvRow> whole;
    for (const CsvRow& r : shown) {
      EXPECT_EQ(r.size(), 5u);
      // The size is tested before r[0] and r[1] are read, so a malformed row fails the check above
      // without indexing past its end.
      if (r.size() == 5 && std::find(cut.begin(), cut.end(), r[0] + " " + r[1]) == cut.end()) whole.push_back(r);
    }
    EXPECT_EQ(whole, expected) << table;
    // A record cut short has rows exactly when its bytes changed.
    for (const std::string& c : cut) {
      // The space after the name is part of the match, and a name in `cut` was built from this
      // same table, so an entry is found.
      const FileOf* f = std::find_if(std::begin(files), std::end(files),
                                     [&](const FileOf& x) { return c.rfind(std::string(x.name) + " ", 0) == 0; });
      std::size_t n = std::stoul(c.substr(c.find(' ') + 1));
      bool changed = record_bytes(before.*(f->bytes), n, f->size) != record_bytes(after.*(f->bytes), n, f->size);
      bool has_rows = std::any_of(shown.begin(), shown.end(), [&](const CsvRow& r) { return r[0] + " " + r[1] == c; });
      EXPECT_EQ(has_rows, changed) << c;
    }
  }
  rows += static_cast<int>(shown.size());

  // After the repair the listing must give the check's table byte for byte, header included.
  RunResult list = run_keldrune(dir.path(), "", {"--list", "changes", "--csv"});
  if (shown.empty()) {
    EXPECT_EQ(list.status, 8);
    EXPECT_EQ(list.err, "There is nothing to undo\n");
    EXPECT_EQ(list.out, "");
  } else {
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.out, table);
  }
}

}  // namespace keldrune::testing
