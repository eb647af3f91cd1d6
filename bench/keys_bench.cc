// The key rebuild reads one account record per probe of the name index; this
// measures a full rebuild of 300 accounts on an in-memory accounts file.
#include <benchmark/benchmark.h>

#include <memory>

#include "passes/account_index.h"
#include "run/console.h"
#include "run/run.h"
#include "support/text.h"
#include "testkit/ledger_builder.h"
#include "testkit/memory_disk.h"
#include "testkit/sample_chart.h"

namespace {

using namespace keldrune;
using namespace keldrune::testing;

void BM_RebuildNameIndex(benchmark::State& state) {
  Ledger books;
  add_full_chart(books);
  std::vector<std::uint8_t> bytes;
  // The records are laid end to end in slot order, which lets the timed loop read them back by
  // slot number.
  for (const AccountRecord& a : books.accounts) {
    auto b = to_bytes(a);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  Console quiet(stdout, false);
  MemoryDisk memory;
  memory.put("ACCOUNTS.DAT", bytes);
  for (auto _ : state) {
    // Built inside the timed loop so no iteration inserts into indexes the last one filled; its
    // construction and the attach are therefore timed too.
    Run run(quiet);
    run.store.attach(Stream::accounts, memory.open("ACCOUNTS.DAT", open_for_update));
    for (int i = 0; i < account_slots; ++i) {
      run.store.read_account(i, run.store.account);
      number_index_insert(run.store, run.store.account.number, static_cast<std::int16_t>(i));
      name_index_insert(run.store, static_cast<std::int16_t>(i));
      // Raised after both inserts, so the count does not yet include slot i while they run.
      ++run.store.control.account_count;
    }
    benchmark::DoNotOptimize(run.store.control.name_index);
  }
}
BENCHMARK(BM_RebuildNameIndex);

void BM_AmountText(benchmark::State& state) {
  double x = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(amount_text(x));
    // Changes the amount each time, 0, 1234.567, 2469.134 and so on, so one constant text is not
    // measured over and over.
    x += 1234.567;
  }
}
BENCHMARK(BM_AmountText);

}  // namespace
