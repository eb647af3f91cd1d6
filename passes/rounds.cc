#include "passes/rounds.h"

#include <cstdio>
#include <string>
#include <vector>

#include "passes/run_passes.h"
#include "run/run.h"
#include "support/run_end.h"

namespace keldrune {
namespace {

// The books' bytes when a round starts, to tell what the round changed.
struct Snapshot {
  explicit Snapshot(const Store& store) {
    for (Stream s : all_streams) bytes[static_cast<int>(s)] = store.bytes(s);
  }
  // Whether the store now differs in a record other than by the recovery
  // flag (the control record's two bytes at 58).
  bool changed_beyond_flag(const Store& store) const {
    for (Stream s : {Stream::accounts, Stream::transactions, Stream::vouchers})
      if (store.bytes(s) != bytes[static_cast<int>(s)]) return true;
    const std::vector<std::uint8_t>& now = store.bytes(Stream::control);
    const std::vector<std::uint8_t>& was = bytes[static_cast<int>(Stream::control)];
    if (now.size() != was.size()) return true;
    for (std::size_t i = 0; i < now.size(); ++i)
      if ((i < 58 || i > 59) && now[i] != was[i]) return true;
    return false;
  }
  std::vector<std::uint8_t> bytes[4];
};

// What a run of the program holds when its passes start: the control record
// as the file holds it, the shared buffers and the lists empty.
void start_afresh(Run& run) {
  Store& store = run.store;
  store.account = AccountRecord{};
  store.transaction = TransactionRecord{};
  store.voucher = VoucherRecord{};
  store.current_account = 0;
  store.read_control();
  run.bad_list = BadList{};
  run.seen = SeenSet{};
  run.report.printed = 0;
}

// One round; true when it reported something or changed a record beyond the
// recovery flag. Only a round that may be followed needs the snapshot.
bool round_finds_more(Run& run, bool compare) {
  if (!compare) {
    run_passes(run);
    return run.report.printed == 1;
  }
  Snapshot before(run.store);
  run_passes(run);
  return run.report.printed == 1 || before.changed_beyond_flag(run.store);
}

}  // namespace

int run_rounds(Run& run, int most) {
  bool printed = false;
  for (int round = 1;; ++round) {
    run.rounds = round;
    if (round > 1) {
      run.console.put_line(("\n" + message_text(Message::round_begins, {std::to_string(round)})).c_str());
      start_afresh(run);
    }
    bool more;
    try {
      more = round_finds_more(run, round < most);
    } catch (const RunEnd&) {
      if (printed) run.report.printed = 1;
      throw;
    }
    printed = printed || run.report.printed == 1;
    if (!more || round >= most) {
      run.report.printed = printed ? 1 : 0;
      return round;
    }
  }
}

bool another_round_finds_more(Run& run) {
  static std::FILE* const nowhere = std::fopen("/dev/null", "w");
  if (nowhere == nullptr) return false;
  const Console screen = run.console;
  const short printed = run.report.printed;
  run.console = Console(nowhere, false);
  run.report.muted = true;
  bool more = true;
  try {
    start_afresh(run);
    more = round_finds_more(run, true);
  } catch (const RunEnd&) {
    // A second run would stop short: the repair is not finished either.
  }
  run.console = screen;
  run.report.muted = false;
  run.report.printed = printed;
  return more;
}

}  // namespace keldrune
