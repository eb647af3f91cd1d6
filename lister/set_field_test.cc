#include "lister/set_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldrune {
namespace {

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
  EXPECT_EQ(r.assignments[1].value, "DEBTORS\\x9a");
  EXPECT_STREQ(r.assignments[2].field->name, "master");

  // The first '=' ends the name: a text may hold one.
  ASSERT_TRUE(parse_set_words({"transaction", "32766", "description=A=B"}, r, error)) << error;
  EXPECT_EQ(r.kind, RecordKind::transaction);
  EXPECT_EQ(r.record, 32766);
  EXPECT_EQ(r.assignments[0].value, "A=B");

  ASSERT_TRUE(parse_set_words({"control", "0", "next_voucher=78", "recovery_flag=0"}, r, error)) << error;
  EXPECT_EQ(r.kind, RecordKind::control_header);
  ASSERT_TRUE(parse_set_words({"voucher", "0", "number=-5"}, r, error)) << error;
  EXPECT_EQ(r.kind, RecordKind::voucher);
}

// Every usage error: false, a one-line message that says what is wrong, and
// the request left as it was.
TEST(SetWords, UsageErrors) {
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
    r.record = 7;
    std::string error;
    EXPECT_FALSE(parse_set_words(c.words, r, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(r.record, 7);
    EXPECT_TRUE(r.assignments.empty());
  }
}

TEST(SetWords, AnAssignmentIsAWordWithAnEqualsSign) {
  EXPECT_TRUE(is_field_assignment("number=1200.6"));
  EXPECT_TRUE(is_field_assignment("name="));
  EXPECT_FALSE(is_field_assignment("/srv/books"));
  EXPECT_FALSE(is_field_assignment("--yes"));
  EXPECT_FALSE(is_field_assignment(""));
}

}  // namespace
}  // namespace keldrune
