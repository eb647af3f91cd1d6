// The fuzzer's check through the normal build: every input it ever failed on
// (tests/fuzz-regressions/) passes now, every seed passes, and the check
// itself rejects the endings it is there to catch.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/run_end.h"
#include "tests/run_harness.h"
#include "testkit/fuzz_harness.h"
#include "testkit/fuzz_seeds.h"

namespace keldrune::fuzzing {
namespace {

// Every input file in `dir` by name, but the README.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> inputs_in(const std::string& dir) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name != "README.md" && name[0] != '.')
      out.emplace_back(name, testing::read_file(entry.path().string()));
  }
  return out;
}

const std::string prompt = "\nPress <Enter> when the printer is ready or <q> to Quit";

std::string after_prompt(const std::string& screen) {
  std::size_t at = screen.find(prompt);
  return at == std::string::npos ? "(no prompt) " + screen : screen.substr(at + prompt.size());
}

// The fuzzer's run in memory must be the program's run: the same ending,
// screen after the prompt, report and files, on the same books on disk. The
// memory run takes no path from the configuration, so the books are put
// under the names a sound configuration gives them.
void expect_runs_as_the_program(const InputFiles& f) {
  testing::TempDir dir;
  const char* names[] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};
  std::vector<std::uint8_t> config = f.config;
  if (config.size() >= config_record_size + path_block_size) {
    PathBlock paths;
    set_text(paths.control_path, names[0]);
    set_text(paths.accounts_path, names[1]);
    set_text(paths.transactions_path, names[2]);
    set_text(paths.vouchers_path, names[3]);
    encode(paths, config.data() + config_record_size);
  }
  testing::write_file(dir / "kconfig.dat", config);
  const std::vector<std::uint8_t>* files[] = {&f.control, &f.accounts, &f.transactions, &f.vouchers};
  for (int i = 0; i < 4; ++i) testing::write_file(dir / names[i], *files[i]);

  testing::RunResult program = testing::run_keldrune(dir.path());
  Outcome memory = run_in_memory(f);
  EXPECT_EQ(memory.status, program.status);
  // The program names each file by its full path, the run in memory by its name.
  std::string err = program.err;
  char full[PATH_MAX];
  std::string prefix = std::string(::realpath(dir.path().c_str(), full) != nullptr ? full : dir.path().c_str()) + "/";
  for (std::size_t at; (at = err.find(prefix)) != std::string::npos;) err.erase(at, prefix.size());
  EXPECT_EQ(memory.message + memory.explanation, err);
  EXPECT_EQ(after_prompt(memory.screen), after_prompt(program.out));
  EXPECT_EQ(memory.report, program.report);
  EXPECT_TRUE(memory.files.control == testing::read_file(dir / names[0]));
  EXPECT_TRUE(memory.files.accounts == testing::read_file(dir / names[1]));
  EXPECT_TRUE(memory.files.transactions == testing::read_file(dir / names[2]));
  EXPECT_TRUE(memory.files.vouchers == testing::read_file(dir / names[3]));
}

TEST(FuzzCheck, TheRunInMemoryIsTheProgramsRun) {
  for (const Seed& seed : seeds()) {
    SCOPED_TRACE(seed.name);
    expect_runs_as_the_program(seed.files);
    expect_runs_as_the_program(run_in_memory(seed.files).files);
  }
  // A fuzzer's corpus can be compared the same way after the driver changes.
  if (const char* more = std::getenv("KELDRUNE_COMPARE_INPUTS")) {
    int compared = 0;
    for (const auto& [name, input] : inputs_in(more)) {
      SCOPED_TRACE(name);
      expect_runs_as_the_program(split_input(input.data(), input.size()));
      ++compared;
    }
    std::cout << "compared " << compared << " more inputs\n";
  }
}

TEST(FuzzRegressions, EveryFoundInputPassesTheCheck) {
  int replayed = 0;
  for (const auto& [name, input] : inputs_in(FUZZ_REGRESSIONS_DIR)) {
    std::optional<std::string> why = check_input(input.data(), input.size());
    EXPECT_FALSE(why) << name << ": " << *why;
    ++replayed;
  }
  std::cout << "replayed " << replayed << " inputs\n";
}

TEST(FuzzCheck, EverySeedPassesAndReachesItsEnding) {
  int completed = 0, ended_early = 0;
  for (const Seed& seed : seeds()) {
    SCOPED_TRACE(seed.name);
    std::vector<std::uint8_t> input = join_input(seed.files);
    ASSERT_LE(input.size(), max_input_size);
    EXPECT_TRUE(split_input(input.data(), input.size()) == seed.files);
    std::optional<std::string> why = check_input(input.data(), input.size());
    EXPECT_FALSE(why) << *why;
    (run_in_memory(seed.files).status == 0 ? completed : ended_early) += 1;
  }
  // Seeds that all end the same way would leave half of a run unexplored.
  EXPECT_GE(completed, 4);
  EXPECT_GE(ended_early, 4);
}

TEST(FuzzCheck, SampleLedgerRunsAsTheProgramRunsIt) {
  InputFiles sample = files_of(testing::sample_books());
  Outcome first = run_in_memory(sample);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.message, "");
  EXPECT_NE(first.report.find("Placing bad transactions under Voucher number 5"), std::string::npos) << first.report;
  EXPECT_TRUE(first.screen.ends_with("\r\n\r\nRecovery complete: the report is in keldrune.prn\r\n"
                                    "keldrune: a second run would find more; run keldrune --repeat to finish the repair\r\n"));
  EXPECT_FALSE(first.files.transactions == sample.transactions);
  EXPECT_EQ(first.files.config, sample.config);
  EXPECT_GT(first.reads, 0u);
  EXPECT_LE(first.reads, read_budget(300 + 10 + 5));
  // The second run on the repaired books still has the moved postings to post.
  Outcome second = run_in_memory(first.files);
  EXPECT_EQ(second.status, 0);
  Outcome third = run_in_memory(second.files);
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(third.report, "");
  EXPECT_TRUE(third.files == second.files);
}

// A well-formed explanation: the spoiled endings below fail for what they spoil.
const std::string explained = "keldrune: why\nkeldrune: what next\n";

TEST(FuzzCheck, RejectsEndingsTheProgramCannotHave) {
  InputFiles sample = files_of(testing::sample_books());
  const Outcome good = run_in_memory(sample);
  ASSERT_FALSE(bad_ending(good, sample));

  struct Case {
    const char* name;
    void (*spoil)(Outcome&);
  };
  const Case cases[] = {
      {"status 2", [](Outcome& o) { o.status = 2; }},
      {"status 0 with a message", [](Outcome& o) { o.message = fatal_message(Message::dojournal_check); }},
      {"status 0 with the flag set", [](Outcome& o) { o.files.control[58] = 1; }},
      {"status 0 without the closing line", [](Outcome& o) { o.screen.resize(o.screen.size() - 3); }},
      {"report without form feed", [](Outcome& o) { o.report.pop_back(); }},
      {"closing line without report", [](Outcome& o) { o.report.clear(); }},
      {"an unknown internal error",
       [](Outcome& o) {
         o.status = 1;
         o.explanation = explained;
         o.message = message_text(Message::internal_error, {"Dojournals"});
       }},
      {"a message cut short",
       [](Outcome& o) {
         o.status = 1;
         o.explanation = explained;
         o.message = fatal_message(Message::domaster_check).substr(1);
       }},
      {"can't open without its beep",
       [](Outcome& o) {
         o.status = 1;
         o.explanation = explained;
         o.message = "\nCan't open KTRANS.DAT\n";
       }},
      {"a beep on an internal error",
       [](Outcome& o) {
         o.status = 1;
         o.explanation = explained;
         o.message = fatal_message(Message::domaster_check);
         o.beep = true;
       }},
      {"an early end that does not say why",
       [](Outcome& o) {
         o.status = 1;
         o.message = fatal_message(Message::domaster_check);
       }},
      {"an explanation that is not the program's own line",
       [](Outcome& o) {
         o.status = 1;
         o.message = fatal_message(Message::domaster_check);
         o.explanation = "this end is a fault of this program\n";
       }},
      {"an explanation line without its end",
       [](Outcome& o) {
         o.status = 1;
         o.message = fatal_message(Message::domaster_check);
         o.explanation = explained.substr(0, explained.size() - 1);
       }},
      {"an exception", [](Outcome& o) { o.escaped = "std::exception: vector"; }},
      {"a walk without end", [](Outcome& o) { o.over_budget = true; }},
  };
  for (const Case& c : cases) {
    Outcome o = good;
    c.spoil(o);
    EXPECT_TRUE(bad_ending(o, sample)) << c.name;
  }

  // The exact texts pass: a path the configuration names, with its beep,
  // and a finding already on the report.
  Outcome cant_open = good;
  cant_open.status = 1;
  cant_open.message = "\nCan't open KTRANS.DAT\n";
  cant_open.beep = true;
  cant_open.explanation = explained;
  EXPECT_FALSE(bad_ending(cant_open, sample));
  Outcome on_report = good;
  on_report.status = 1;
  on_report.message = "";
  on_report.explanation = explained;
  EXPECT_FALSE(bad_ending(on_report, sample));
}

TEST(FuzzCheck, ARunPastItsReadBudgetIsStopped) {
  InputFiles sample = files_of(testing::sample_books());
  Outcome stopped = run_in_memory(sample, 0);
  EXPECT_TRUE(stopped.over_budget);
  EXPECT_EQ(stopped.reads, 1u);
  EXPECT_TRUE(bad_ending(stopped, sample));
  // The books stay as they were: a stopped run writes nothing back.
  EXPECT_TRUE(stopped.files == sample);
}

TEST(FuzzCheck, ShortInputsSplitIntoFiles) {
  const std::uint8_t header_only[] = {0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0};
  InputFiles f = split_input(header_only, sizeof header_only);
  EXPECT_TRUE(f == InputFiles{});
  std::vector<std::uint8_t> input(input_header_size, 0);
  input[4] = 2;  // the control file takes two bytes, the rest is cut
  input.insert(input.end(), {1, 2, 3});
  f = split_input(input.data(), input.size());
  EXPECT_TRUE(f.config.empty());
  EXPECT_EQ(f.control, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(f.accounts.empty());
  Outcome o = run_in_memory(f);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.message, fatal_message(Message::read_config));
  EXPECT_FALSE(check_input(input.data(), input.size()));

  // The fill bit gives 300 empty slots on a free list, the way sound books
  // hold them, after the slots the input holds.
  std::vector<std::uint8_t> fill(input_header_size, 0);
  fill[8 + 3] = 0x80;
  fill[8] = 1;
  fill.push_back(0xAB);
  f = split_input(fill.data(), fill.size());
  ASSERT_EQ(f.accounts.size(), 300 * account_record_size);
  EXPECT_EQ(f.accounts[0], 0xAB);
  AccountRecord slot;
  decode(f.accounts.data() + 5 * account_record_size, slot);
  EXPECT_EQ(slot.number, 0);
  EXPECT_EQ(slot.next_free, 6);
  EXPECT_EQ(slot.first_transaction, -1);
  decode(f.accounts.data() + 299 * account_record_size, slot);
  EXPECT_EQ(slot.next_free, -1);
}

}  // namespace
}  // namespace keldrune::fuzzing
