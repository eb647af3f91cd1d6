// The libFuzzer entry point: every input must pass the whole check; a failed
// check aborts, so the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "testkit/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (std::optional<std::string> why = keldrune::fuzzing::check_input(data, size)) {
    std::fprintf(stderr, "\nkeldrune_fuzz: %s\n", why->c_str());
    std::abort();
  }
  return 0;
}
