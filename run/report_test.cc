#include "run/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/memory_disk.h"

namespace keldrune::testing {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The report file holds the findings and nothing after them, in one call or
// in two halves, whatever else was written into it while the run held it;
// only the sync makes it durable.
TEST(Report, TheFileHoldsTheFindingsAndNothingPastThem) {
  const std::string findings = "\nVoucher 77 is missing\n";
  for (std::size_t stray : {std::size_t{0}, std::size_t{5}, std::size_t{200}}) {
    for (bool halves : {false, true}) {
      SCOPED_TRACE(std::to_string(stray) + (halves ? " in halves" : " at once"));
      MemoryDisk disk;
      UseDisk use(disk);
      disk.put("keldrune.prn", std::vector<std::uint8_t>(300, 'o'));
      Report report;
      std::string why;
      ASSERT_TRUE(report.open("keldrune.prn", why)) << why;
      EXPECT_EQ(disk.bytes("keldrune.prn"), std::vector<std::uint8_t>{});
      report.finding("\nVoucher %d is missing\n", 77);
      disk.edit("keldrune.prn").assign(stray, 'x');
      const int syncs = disk.calls(DiskCall::sync);
      if (halves) {
        ASSERT_TRUE(report.write_bytes());
        EXPECT_EQ(disk.bytes("keldrune.prn"), bytes_of(findings));
        EXPECT_EQ(disk.calls(DiskCall::sync), syncs);
        ASSERT_TRUE(report.write_sync());
      } else {
        ASSERT_TRUE(report.write_out());
      }
      EXPECT_EQ(disk.calls(DiskCall::sync), syncs + 1);
      disk.crash();
      EXPECT_EQ(disk.bytes("keldrune.prn"), bytes_of(findings));
    }
  }
}

// A finished repair's form feed can be taken back, and only a form feed.
TEST(Report, TheFormFeedIsTakenBackAlone) {
  MemoryDisk disk;
  UseDisk use(disk);
  Report report;
  std::string why;
  ASSERT_TRUE(report.open("keldrune.prn", why)) << why;
  report.finding("\nA finding\n");
  report.take_back_form_feed();
  EXPECT_EQ(report.held(), "\nA finding\n");
  report.form_feed();
  EXPECT_EQ(report.held(), "\nA finding\n\f");
  report.take_back_form_feed();
  EXPECT_EQ(report.held(), "\nA finding\n");
  ASSERT_TRUE(report.write_out());
  EXPECT_EQ(disk.bytes("keldrune.prn"), bytes_of("\nA finding\n"));
}

}  // namespace
}  // namespace keldrune::testing
