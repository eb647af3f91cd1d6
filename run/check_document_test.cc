#include "run/check_document.h"

#include <gtest/gtest.h>

namespace keldrune {
namespace {

TEST(CheckDocument, KeysInOrderAndNullsWhereNothingIsKnown) {
  Changes c;
  c.accounts = 2;
  c.transactions = 5;
  c.vouchers = 3;
  c.control = true;
  c.only_the_flag = true;
  c.recovery_flag = true;
  EXPECT_EQ(check_document(4, &c, "\nVoucher 77 is missing\nPosting.", "", CodePage()).dump(),
            R"({"status":4,"changes":{"accounts":2,"transactions":5,"vouchers":3,"control":false,)"
            R"("recovery_flag":true},"report":["","Voucher 77 is missing","Posting."],"end":null})");
  EXPECT_EQ(check_document(8, nullptr, "", "\nCan't open KVOUCH.DAT\n", CodePage()).dump(),
            R"({"status":8,"changes":null,"report":[],"end":"Can't open KVOUCH.DAT"})");
}

// Bytes from the books in the report or the message never make the document
// invalid UTF-8 nor put a control byte in it.
TEST(CheckDocument, TextsAreShownInTheCodePage) {
  std::optional<CodePage> cp437 = CodePage::named("437");
  ASSERT_TRUE(cp437);
  nlohmann::ordered_json d =
      check_document(1, nullptr, "Account M\x9aLLER\r\n\x1b[2J\n", "Keldrune has\nwhile \xff\n", *cp437);
  EXPECT_EQ(d["report"], nlohmann::json::parse(R"(["Account MÜLLER", "\\x1b[2J"])"));
  EXPECT_EQ(d["end"], "Keldrune has\nwhile \xc2\xa0");
  EXPECT_EQ(check_document(1, nullptr, "M\x9a", "", CodePage())["report"][0], "M\\x9a");
}

}  // namespace
}  // namespace keldrune
