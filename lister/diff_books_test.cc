#include "lister/diff_books.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ledger/records.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

struct Books {
  Bytes8 files[4];
  BookImages images() const {
    BookImages i;
    for (int k = 0; k < 4; ++k) i.files[k] = files[k];
    return i;
  }
};

Books books_of(const Ledger& l) {
  Books b;
  b.files[0] = to_bytes(l.control);
  b.files[1] = file_bytes(l.accounts);
  b.files[2] = file_bytes(l.transactions);
  b.files[3] = file_bytes(l.vouchers);
  return b;
}

Ledger few_books() {
  Ledger l;
  l.add_standard_accounts();
  l.add_master(0, acct(1000), "ASSETS");
  l.add_detail(1, acct(1000, 1), "BANK", acct(1000));
  l.add_account(2, acct(4000), "SALES", 4);
  l.add_voucher(1);
  l.add_transaction(1, acct(1000, 1), 100.0);
  l.add_transaction(1, acct(4000), -100.0);
  l.add_free_transaction();
  l.make_sound();
  return l;
}

std::vector<DiffRow> diff(const Ledger& before, const Ledger& after) {
  return diff_books(books_of(before).images(), books_of(after).images());
}

std::string written(const std::vector<DiffRow>& rows, DiffForm form) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  write_diff(rows, form, out);
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

TEST(DiffBooks, SameBooksGiveNoRows) {
  Ledger l = few_books();
  EXPECT_TRUE(diff(l, l).empty());
}

// One changed field of each kind, each in its own record, in file order.
TEST(DiffBooks, ChangedFieldsByNameInTheListingsForm) {
  Ledger before = few_books();
  Ledger after = before;
  after.control.next_voucher = 9;
  after.control.reserved_60[1] = 0xAB;
  after.control.number_index[3] = {acct(1200, 5), 41};
  after.control.name_index[7] = 2;
  after.accounts[1].month_balance = 1250.0;
  after.accounts[1].next_free = 5;
  set_text(after.accounts[2].name, "REVENUE");
  after.transactions[1].next_in_account = 5;
  after.vouchers[0].last_transaction = 7;
  NumberIndexEntry was3 = before.control.number_index[3];
  std::vector<DiffRow> expected = {
      {"control", 0, "next_voucher", std::to_string(before.control.next_voucher), "9"},
      {"control", 0, "reserved_60", "000000000000", "00ab00000000"},
      {"control", 0, "number_index[3]",
       std::to_string(main_number(was3.number)) +
           (sub_number(was3.number) != 0 ? "." + std::to_string(sub_number(was3.number)) : "") + " " +
           std::to_string(was3.record),
       "1200.5 41"},
      {"control", 0, "name_index[7]", std::to_string(before.control.name_index[7]), "2"},
      {"accounts", 1, "next_free", std::to_string(before.accounts[1].next_free), "5"},
      {"accounts", 1, "month_balance", "100.00", "1250.00"},
      {"accounts", 2, "name", "SALES", "REVENUE"},
      {"transactions", 1, "next_in_account", std::to_string(before.transactions[1].next_in_account), "5"},
      {"vouchers", 0, "last_transaction", "1", "7"},
  };
  EXPECT_EQ(diff(before, after), expected);
}

// An account shows its flag word through `master`; the word itself is a row
// only when another bit changes. A transaction shows both as they differ.
TEST(DiffBooks, FlagWordsAndTheirBits) {
  struct Case {
    const char* name;
    bool account;
    std::int16_t flags;
    std::vector<std::string> fields;
  };
  Ledger before = few_books();
  before.accounts[2].flags = 0;
  before.transactions[0].flags = 0;
  const Case cases[] = {
      {"account master bit", true, 0x0001, {"master"}},
      {"account other bit", true, 0x0100, {"flags"}},
      {"account both", true, 0x0101, {"flags", "master"}},
      {"transaction posted bit", false, 0x0002, {"flags", "posted"}},
      {"transaction other bit", false, 0x0001, {"flags"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger after = before;
    (c.account ? after.accounts[2].flags : after.transactions[0].flags) = c.flags;
    std::vector<std::string> fields;
    for (const DiffRow& r : diff(before, after)) {
      EXPECT_EQ(r.file, c.account ? "accounts" : "transactions");
      fields.push_back(r.field);
    }
    EXPECT_EQ(fields, c.fields);
  }
  Ledger posted = before;
  posted.transactions[0].flags = 0x0002;
  std::vector<DiffRow> rows = diff(before, posted);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (DiffRow{"transactions", 0, "flags", "0000", "0002"}));
  EXPECT_EQ(rows[1], (DiffRow{"transactions", 0, "posted", "no", "yes"}));
}

// Bytes that differ make a row even where the text form cannot tell them
// apart: -0.0 beside 0.0, bytes after a name's NUL.
TEST(DiffBooks, EveryChangedByteCounts) {
  Ledger before = few_books();
  Ledger after = before;
  after.accounts[2].ytd_balance = -0.0;
  before.accounts[2].ytd_balance = 0.0;
  after.accounts[2].name[30] = 'x';
  std::vector<DiffRow> rows = diff(before, after);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (DiffRow{"accounts", 2, "name", "SALES", "SALES"}));
  EXPECT_EQ(rows[1], (DiffRow{"accounts", 2, "ytd_balance", "0.00", "0.00"}));
}

// A record in one version only shows every field of its table, the other
// side empty; in a record cut short, the field the end cuts through shows
// the bytes it has, and the fields past the end are absent.
TEST(DiffBooks, RecordsThatAppearDisappearOrAreCut) {
  Ledger l = few_books();
  Books whole = books_of(l);
  Books grown = whole;
  VoucherRecord extra{77, 3, 4};
  Bytes8 extra_bytes = to_bytes(extra);
  grown.files[3].insert(grown.files[3].end(), extra_bytes.begin(), extra_bytes.end());
  auto record = static_cast<std::int64_t>(whole.files[3].size() / voucher_record_size);
  std::vector<DiffRow> appeared = {{"vouchers", record, "number", "", "77"},
                                   {"vouchers", record, "first_transaction", "", "3"},
                                   {"vouchers", record, "last_transaction", "", "4"}};
  EXPECT_EQ(diff_books(whole.images(), grown.images()), appeared);
  std::vector<DiffRow> gone = diff_books(grown.images(), whole.images());
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone[0], (DiffRow{"vouchers", record, "number", "77", ""}));

  // Every field of an account slot, the unlisted ones and both forms of the
  // flag word among them.
  Books no_slot = whole;
  no_slot.files[1].resize(no_slot.files[1].size() - account_record_size);
  std::vector<DiffRow> slot_gone = diff_books(whole.images(), no_slot.images());
  EXPECT_EQ(slot_gone.size(), fields_of(RecordKind::account).size());
  for (const DiffRow& r : slot_gone) {
    EXPECT_EQ(r.record, account_slots - 1);
    EXPECT_EQ(r.after, "");
  }

  // The last transaction record cut after 6 bytes: the voucher number whole,
  // two bytes of the account, nothing more.
  Books cut = whole;
  std::size_t last = cut.files[2].size() - transaction_record_size;
  cut.files[2].resize(last + 6);
  auto n = static_cast<std::int64_t>(last / transaction_record_size);
  std::vector<DiffRow> rows = diff_books(whole.images(), cut.images());
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].field, "account");
  EXPECT_EQ(rows[0].record, n);
  EXPECT_EQ(rows[0].after, "0000");
  // voucher_number is alike on both sides and makes no row; every other
  // field has an empty side.
  EXPECT_EQ(rows.size(), fields_of(RecordKind::transaction).size() - 1);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].after, "") << rows[i].field;
}

// The rows follow the table they are given: a field added to it shows up,
// with nothing else to change.
TEST(DiffBooks, AFieldAddedToTheTableShowsUp) {
  static constexpr Field plain[] = {
      {"number", 0, 4, FieldKind::long_int},
      {"links", 4, 4, FieldKind::bytes},
  };
  static constexpr Field split[] = {
      {"number", 0, 4, FieldKind::long_int},
      {"first", 4, 2, FieldKind::short_int},
      {"last", 6, 2, FieldKind::short_int},
  };
  const std::uint8_t before[8] = {5, 0, 0, 0, 1, 0, 2, 0};
  const std::uint8_t after[8] = {5, 0, 0, 0, 1, 0, 9, 0};
  std::vector<DiffRow> rows;
  diff_record("vouchers", 4, plain, before, 8, after, 8, rows);
  EXPECT_EQ(rows, (std::vector<DiffRow>{{"vouchers", 4, "links", "01000200", "01000900"}}));
  rows.clear();
  diff_record("vouchers", 4, split, before, 8, after, 8, rows);
  EXPECT_EQ(rows, (std::vector<DiffRow>{{"vouchers", 4, "last", "2", "9"}}));
}

TEST(DiffBooks, TextCsvAndJson) {
  const std::vector<DiffRow> rows = {
      {"accounts", 12, "name", "A,\"B\"", ""},
      {"transactions", 3, "posted", "no", "yes"},
      {"transactions", 4, "reference", "", "AB  "},
  };
  EXPECT_EQ(written(rows, DiffForm::text),
            "file          record  field      before  after\n"
            "accounts          12  name       A,\"B\"\n"
            "transactions       3  posted     no      yes\n"
            "transactions       4  reference          AB  \n");
  EXPECT_EQ(written({}, DiffForm::text), "file  record  field  before  after\n");
  EXPECT_EQ(written(rows, DiffForm::csv),
            "file,record,field,before,after\r\n"
            "accounts,12,name,\"A,\"\"B\"\"\",\r\n"
            "transactions,3,posted,no,yes\r\n"
            "transactions,4,reference,,AB  \r\n");
  nlohmann::json parsed = nlohmann::json::parse(written(rows, DiffForm::json));
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0], (nlohmann::json{{"file", "accounts"}, {"record", 12}, {"field", "name"},
                                       {"before", "A,\"B\""}, {"after", ""}}));
  EXPECT_TRUE(parsed[1]["record"].is_number_integer());
  EXPECT_EQ(parsed[1]["after"], "yes");
  EXPECT_EQ(written({}, DiffForm::json), "[]\n");
}

}  // namespace
}  // namespace keldrune::testing
