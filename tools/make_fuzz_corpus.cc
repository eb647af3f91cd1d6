// Writes the fuzzer's seed corpus: one file per seed ledger, in the fuzzer's
// input format.
//
//   make_fuzz_corpus DIR
#include <cstdio>
#include <filesystem>

#include "testkit/fuzz_seeds.h"

int main(int argc, char** argv) {
  using namespace keldrune;
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus DIR\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  for (const fuzzing::Seed& seed : fuzzing::seeds())
    testing::write_file(std::string(argv[1]) + "/" + seed.name, fuzzing::join_input(seed.files));
  return 0;
}
