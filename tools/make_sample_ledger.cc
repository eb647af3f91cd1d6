// Writes the sample ledger that the README's first command repairs: a small
// set of books, sound but for a few kinds of damage that the run repairs.
//
//   make_sample_ledger DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "testkit/ledger_builder.h"

using keldrune::testing::Ledger;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_ledger DIR\n");
    return 2;
  }
  Ledger books = keldrune::testing::sample_books();
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  books.write(argv[1]);
  return 0;
}
