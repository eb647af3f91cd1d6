#include "passes/rounds.h"

#include <cstdio>
#include <string>
#include <vector>

#include "passes/run_passes.h"
#include "run/run.h"
#include "support/run_end.h"

namespace keldrune {
namespace {

// Whether the store differs from the books as it loaded or last wrote them:
// in any byte, or (`but_flag`) in a byte other than the recovery flag (the
// control record's two bytes at 58).
bool differs_from_loaded(const Store& store, bool but_flag) {
  for (Stream s : {Stream::accounts, Stream::transactions, Stream::vouchers})
    if (!store.same_as_loaded(s)) return true;
  return but_flag ? !store.same_as_loaded(Stream::control, 58, 60) : !store.same_as_loaded(Stream::control);
}

// The books' bytes when a round starts, to tell what the round changed. When
// the store holds the books as loaded or written back, those are the bytes
// and nothing is copied.
class RoundStart {
 public:
  explicit RoundStart(const Store& store) : as_loaded_(!differs_from_loaded(store, false)) {
    if (as_loaded_) return;
    for (Stream s : all_streams) bytes_[static_cast<int>(s)] = store.bytes(s);
  }
  // Whether the store now differs in a record other than by the recovery flag.
  bool changed_beyond_flag(const Store& store) const {
    if (as_loaded_) return differs_from_loaded(store, true);
    for (Stream s : {Stream::accounts, Stream::transactions, Stream::vouchers})
      if (store.bytes(s) != bytes_[static_cast<int>(s)]) return true;
    const ByteImage& now = store.bytes(Stream::control);
    const ByteImage& was = bytes_[static_cast<int>(Stream::control)];
    if (now.size() != was.size()) return true;
    for (std::size_t i = 0; i < now.size(); ++i)
      if ((i < 58 || i > 59) && now[i] != was[i]) return true;
    return false;
  }

 private:
  bool as_loaded_;
  ByteImage bytes_[4];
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
// recovery flag. It notes after which step it last did either, and the state
// the steps after that one started from. `stop` is asked after each step, as
// in `run_passes`.
bool round_finds_more(Run& run, const AfterStep& stop = {}) {
  run.settled = false;
  RoundStart before(run.store);
  Store& store = run.store;
  unsigned long findings = run.report.findings;
  store.forget_changes();
  if (run.look_ahead) store.settle();
  // The steps done when the last finding, and the last change, was made.
  int found_after = 0;
  int changed_after = 0;
  PassState found_state = pass_state(run);
  PassState changed_state = found_state;
  run_passes(run, [&](int done) {
    if (run.report.findings != findings) {
      findings = run.report.findings;
      found_after = done;
      found_state = pass_state(run);
      if (run.look_ahead) store.settle();
    }
    if (store.changed()) {
      store.forget_changes();
      changed_after = done;
      changed_state = done == found_after ? found_state : pass_state(run);
    }
    return stop && stop(done);
  });
  // Records changed after the last finding and all put back change nothing.
  if (changed_after > found_after && !(run.look_ahead && !store.differs_from_settled())) {
    run.quiet_after = changed_after;
    run.state_then = std::move(changed_state);
  } else {
    run.quiet_after = found_after;
    run.state_then = std::move(found_state);
  }
  bool more = run.report.printed == 1 || before.changed_beyond_flag(run.store);
  run.settled = !more;
  return more;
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
      more = round_finds_more(run);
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
  // The passes read nothing but the books' bytes, never the recovery flag,
  // and the fresh state of a run: a round that starts from the bytes the last
  // round started from, less the flag, finds the same nothing.
  if (run.settled) return false;
  static std::FILE* const nowhere = std::fopen("/dev/null", "w");
  if (nowhere == nullptr) return false;
  const Console screen = run.console;
  const short printed = run.report.printed;
  run.console = Console(nowhere, false);
  run.console.mute();
  run.report.muted = true;
  run.report.stop_at_first = true;
  bool more = true;
  // The last round found and changed nothing after step `quiet_after`, and
  // left the books as they are now. Where this round reaches that step with
  // nothing found, the books as they are now and the state the last round was
  // in there, every step after it does as it did then: nothing.
  const int quiet_after = run.quiet_after;
  const PassState state_then = std::move(run.state_then);
  try {
    start_afresh(run);
    more = round_finds_more(run, [&](int done) {
      return done == quiet_after && !differs_from_loaded(run.store, false) && pass_state(run) == state_then;
    });
  } catch (const Report::Found&) {
    // Its first finding says it: the rest of the round would only add more.
  } catch (const RunEnd&) {
    // A second run would stop short: the repair is not finished either.
  }
  run.console = screen;
  run.report.muted = false;
  run.report.stop_at_first = false;
  run.report.printed = printed;
  return more;
}

}  // namespace keldrune
