#include "lister/set_field.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_end.h"
#include "testkit/ledger_builder.h"
#include "testkit/memory_ledger.h"

namespace keldrune {
namespace {

// One request is parsed into repeatedly: a successful parse replaces the earlier assignments, so
// index 0 holds the new field each time.
TEST(SetWords, NameARecordAndItsFields) {
  SetRequest r;
  std::string error;
  ASSERT_TRUE(parse_set_words({"account", "41", "name=DEBTORS\\x9a", "number=1200.6", "master=yes"}, r, error))
      << error;
  EXPECT_EQ(r.kind, RecordKind::account);
  EXPECT_EQ(r.record, 41);
  // In file order, whatever the order given.
  ASSERT_EQ(r.assignments.size(), 3u);
  EXPECT_STREQ(r.assignments[0].field->name, "number");
  EXPECT_EQ(r.assignments[0].value, "1200.6");
  EXPECT_STREQ(r.assignments[1].field->name, "name");
  // The escape is still the characters typed; conversion to record bytes waits until set_fields
  // runs.
  EXPECT_EQ(r.assignments[1].value, "DEBTORS\\x9a");
  EXPECT_STREQ(r.assignments[2].field->name, "master");

  // The first '=' ends the name: a text may hold one.
  ASSERT_TRUE(parse_set_words({"transaction", "32766", "description=A=B"}, r, error)) << error;
  EXPECT_EQ(r.kind, RecordKind::transaction);
  // This is the highest transaction record accepted; 32767 is refused in the next test.
  EXPECT_EQ(r.record, 32766);
  EXPECT_EQ(r.assignments[0].value, "A=B");

  ASSERT_TRUE(parse_set_words({"control", "0", "next_voucher=78", "recovery_flag=0"}, r, error)) << error;
  EXPECT_EQ(r.kind, RecordKind::control_header);
  // A minus sign is accepted in a value, though not in the RECORD word.
  ASSERT_TRUE(parse_set_words({"voucher", "0", "number=-5"}, r, error)) << error;
  EXPECT_EQ(r.kind, RecordKind::voucher);
}

// Every usage error: false, a one-line message that says what is wrong, and
// the request left as it was.
TEST(SetWords, UsageErrors) {
  // Each row pairs the words with a fragment that the message must contain. Several sit just
  // outside a limit, such as account 300 when slots end at 299. The voucher 99999999999 does not
  // fit in 32 bits and must get the range message, not wrap to some valid record.
  const struct {
    std::vector<std::string> words;
    const char* says;
  } cases[] = {
      {{}, "WHAT"},
      {{"accounts", "1", "type=1"}, "Unknown record \"accounts\""},
      {{"account"}, "needs a RECORD"},
      {{"account", "300", "type=1"}, "a slot from 0 to 299"},
      {{"account", "-1", "type=1"}, "a slot from 0 to 299"},
      {{"account", "1x", "type=1"}, "a slot from 0 to 299"},
      {{"account", "+1", "type=1"}, "a slot from 0 to 299"},
      {{"control", "1", "status=0"}, "RECORD is 0"},
      {{"transaction", "32767", "class=1"}, "0 to 32766"},
      {{"voucher", "99999999999", "number=1"}, "0 to 32766"},
      {{"account", "1"}, "the fields that can be set: number, name, type, master,"},
      {{"account", "1", "type"}, "Not FIELD=VALUE"},
      {{"account", "1", "slot=3"}, "No field \"slot\" in an account record; the fields that can: number,"},
      {{"transaction", "1", "record=3"}, "No field \"record\""},
      {{"transaction", "1", "running_sum=3"}, "No field \"running_sum\""},
      {{"account", "1", "flags=0001"}, "\"flags\" cannot be set in an account record"},
      {{"account", "1", "next_free=2"}, "\"next_free\" cannot be set"},
      {{"account", "1", "reserved_80=00"}, "\"reserved_80\" cannot be set"},
      {{"transaction", "1", "next_free=2"}, "\"next_free\" cannot be set"},
      {{"control", "0", "number_index=0"}, "No field \"number_index\" in the control record"},
      {{"voucher", "1", "Number=1"}, "No field \"Number\""},
      {{"account", "1", "type=1", "type=2"}, "\"type\" is named twice"},
      {{"transaction", "1", "posted=yes", "flags=0002"}, "the same bytes"},
      {{"account", "1", "type=70000"}, "type: \"70000\" is not a whole number from -32768 to 32767"},
      {{"account", "1", "name=" + std::string(35, 'N')}, "name: "},
      {{"transaction", "1", "amount=1.005"}, "amount: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    SetRequest r;
    // No row names record 7, so a parser that stored the record before finding a later fault would
    // be caught below.
    r.record = 7;
    std::string error;
    EXPECT_FALSE(parse_set_words(c.words, r, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(r.record, 7);
    EXPECT_TRUE(r.assignments.empty());
  }
}

// An empty value still makes an assignment; a path, an option without '=' and an empty word do
// not.
TEST(SetWords, AnAssignmentIsAWordWithAnEqualsSign) {
  EXPECT_TRUE(is_field_assignment("number=1200.6"));
  EXPECT_TRUE(is_field_assignment("name="));
  EXPECT_FALSE(is_field_assignment("/srv/books"));
  EXPECT_FALSE(is_field_assignment("--yes"));
  EXPECT_FALSE(is_field_assignment(""));
}

using testing::acct;

// Both accounts carry number 1000, the kind of duplicate an edit by hand resolves. The balance of
// 12.5 and the next voucher 77 are starting values that later tests compare with or change.
testing::Ledger two_accounts() {
  testing::Ledger b;
  b.add_account(0, acct(1000), "CASH", 1).month_balance = 12.5;
  b.add_account(1, acct(1000), "CASH TOO", 1);
  b.control.next_voucher = 77;
  return b;
}

// A function that returns a value cannot use ASSERT_TRUE, so a failed parse is recorded and the
// test carries on with the request as it stands.
SetRequest request(std::vector<std::string> words) {
  SetRequest r;
  std::string error;
  EXPECT_TRUE(parse_set_words(words, r, error)) << error;
  return r;
}

// The status starts at -1, which set_fields does not return. The screen holds only what went to
// io.out; messages on standard error are not captured.
struct Outcome {
  int status = -1;
  std::string screen;
  int write_backs = 0;
};

// Both markers are negative to stay apart from real keys, which lets the key reader and the
// expectations test for key < 0.
constexpr int end_of_input = -1;
constexpr int not_asked = -2;  // --yes

// Runs the edit on the books in memory with `key` at the question, the
// write-back failing with `failure` when given.
Outcome set_in_memory(testing::MemoryRun& mr, const SetRequest& r, int key, const char* failure = nullptr) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  Outcome o;
  SetIo io;
  io.out = out;
  io.ask = key != not_asked;
  // ADD_FAILURE does not leave the lambda, so an unexpected question goes on to the throw instead
  // of handing back a made-up key.
  io.read_key = [&] {
    if (key == not_asked) ADD_FAILURE() << "asked";
    if (key < 0) throw RunEnd(1, "no key");
    return key;
  };
  // Whether failure is null decides the result, not what its text says. The call is counted before
  // that, so a failed write-back counts too.
  io.write_back = [&](Store&) -> std::optional<std::string> {
    ++o.write_backs;
    if (failure != nullptr) return std::string(failure);
    return std::nullopt;
  };
  o.status = set_fields(mr.store(), r, io);
  // Closing comes first because buffer and size are only brought up to date by a flush or close.
  // The memory then belongs to the caller, who copies it and frees it.
  std::fclose(out);
  o.screen.assign(buffer, size);
  std::free(buffer);
  return o;
}

// The rows differ only in number, 1000 to 1000.1, and master, no to yes. An account is listed with
// its whole row even though two fields were named.
const char* const account_rows =
    "slot  number  name      type  master  master_number  month_balance  ytd_balance  first_transaction"
    "  last_transaction  next_detail  prev_detail\n"
    "   1  1000    CASH TOO     1  no      0                       0.00         0.00                 -1"
    "                -1           -1           -1\n"
    "   1  1000.1  CASH TOO     1  yes     0                       0.00         0.00                 -1"
    "                -1           -1           -1\n";

// The screen: the listing's header and the record before and after, then the
// question; only `y` or `Y` writes, and only through the write-back.
TEST(SetFields, ShowsAsksAndWritesOnlyOnYes) {
  SetRequest r = request({"account", "1", "number=1000.1", "master=yes"});
  // The letters are made int because a braced list in a range-for needs a single element type.
  // Declining gives 0, while end of input gives 8 with its message on standard error, so the
  // screen then stops after the question.
  for (int key : {int{'n'}, 13, int{'q'}, end_of_input}) {
    SCOPED_TRACE(key);
    testing::MemoryRun mr(two_accounts());
    Outcome o = set_in_memory(mr, r, key);
    EXPECT_EQ(o.status, key < 0 ? 8 : 0);
    EXPECT_EQ(o.screen, std::string(account_rows) + "Write this change? [y/N]\n" +
                            (key < 0 ? "" : "keldrune: nothing was written\n"));
    EXPECT_EQ(o.write_backs, 0);
    EXPECT_EQ(mr.store().bytes(Stream::accounts), mr.store().loaded(Stream::accounts));
  }
  for (int key : {int{'y'}, int{'Y'}, not_asked}) {
    // Fresh books are needed for each key: after one write the record would already hold these
    // values and the next run would ask nothing.
    testing::MemoryRun mr(two_accounts());
    Outcome o = set_in_memory(mr, r, key);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.screen, std::string(account_rows) + (key == not_asked ? "" : "Write this change? [y/N]\n") +
                            "keldrune: written; keldrune --undo takes it back\n");
    EXPECT_EQ(o.write_backs, 1);
    AccountRecord a = mr.account(1);  // as written, before any write-back
    EXPECT_EQ(a.number, acct(1000, 1));
    EXPECT_TRUE(is_master(a));
  }
  // A write-back that fails is a failure; its message goes to standard error.
  testing::MemoryRun mr(two_accounts());
  Outcome o = set_in_memory(mr, request({"control", "0", "next_voucher=78"}), not_asked, "");
  EXPECT_EQ(o.status, 8);
  EXPECT_EQ(o.write_backs, 1);
  // A control edit lists just the named field, before and after. No "written" line follows, as
  // that is printed only once the write-back has succeeded.
  EXPECT_EQ(o.screen, "field         value\nnext_voucher  77\nnext_voucher  78\n");
}

// A record past the end of its file is never appended; a change to what the
// record already holds asks nothing and writes nothing.
TEST(SetFields, NothingToWrite) {
  testing::MemoryRun mr(two_accounts());
  // These books have no transactions, so even record 0 is past the end. The read fails before
  // anything is listed, which leaves the screen empty.
  Outcome past = set_in_memory(mr, request({"transaction", "0", "class=1"}), 'y');
  EXPECT_EQ(past.status, 8);
  EXPECT_EQ(past.screen, "");
  EXPECT_EQ(past.write_backs, 0);
  EXPECT_EQ(mr.store().bytes(Stream::transactions).size(), 0u);

  // The values compare as record bytes, not as text, so 12.50 equals the stored 12.5. The 'y' is
  // there so that a question wrongly asked would lead to a counted write.
  Outcome same = set_in_memory(mr, request({"account", "0", "name=CASH", "month_balance=12.50"}), 'y');
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.write_backs, 0);
  EXPECT_NE(same.screen.find("keldrune: the record already holds these values; nothing was written\n"),
            std::string::npos);
  EXPECT_EQ(same.screen.find("Write this change?"), std::string::npos);

  // Nor is a change made that could not be shown.
  std::FILE* full = std::fopen("/dev/full", "w");
  // Writes to this device fail for lack of space, but output is buffered, so set_fields learns of
  // it at its fflush, before it touches the record.
  ASSERT_NE(full, nullptr);
  int write_backs = 0;
  SetIo io;
  io.out = full;
  // With no question, read_key can stay empty; calling an empty std::function would throw.
  io.ask = false;
  io.write_back = [&](Store&) -> std::optional<std::string> {
    ++write_backs;
    return std::nullopt;
  };
  // Type 7 differs from the stored 1, so a real change is pending when the flush fails.
  EXPECT_EQ(set_fields(mr.store(), request({"account", "0", "type=7"}), io), 8);
  std::fclose(full);
  EXPECT_EQ(write_backs, 0);
  EXPECT_EQ(mr.store().bytes(Stream::accounts), mr.store().loaded(Stream::accounts));
}

}  // namespace
}  // namespace keldrune
