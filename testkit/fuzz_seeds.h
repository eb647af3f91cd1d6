// The fuzzer's seed inputs, made with the ledger builder: the sample ledger
// and a handful of damaged ledgers, each reaching a different part of a run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testkit/fuzz_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::fuzzing {

// The five files `books.write` would put in a directory.
InputFiles files_of(const testing::Ledger& books);

struct Seed {
  std::string name;
  InputFiles files;
};
std::vector<Seed> seeds();

}  // namespace keldrune::fuzzing
