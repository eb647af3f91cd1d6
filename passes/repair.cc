#include "passes/repair.h"

#include <exception>
#include <optional>

#include "passes/rounds.h"
#include "run/run.h"
#include "support/messages.h"

namespace keldrune {

std::optional<std::string> plain_write_back(Store& store, bool, const std::function<void()>&) {
  if (std::optional<Stream> failed = store.write_back()) return fatal_message(write_message(*failed));
  return std::nullopt;
}

std::string closing_line(const Run& run, const std::string& report_name) {
  return run.report.printed == 1 ? message_text(Message::closing_printed, {report_name})
                                 : message_text(Message::closing_nothing);
}

RunEnd repair(Run& run, const RepairSteps& steps) {
  try {
    if (steps.open_report) steps.open_report(run);
    RunEnd end(0, "");
    run.look_ahead = steps.rounds == 1 && !steps.report_name.empty();
    try {
      run_rounds(run, steps.rounds);
    } catch (const RunEnd& e) {
      end = e;
    }
    // Once the books are written, a round more in memory only tells whether
    // another run is due. It runs while the device takes them, where the
    // write-back lets it, and is told once they are safe.
    const bool look = run.look_ahead && end.status() == 0;
    std::optional<bool> more;
    std::exception_ptr unfinished;
    auto meanwhile = [&] {
      if (!look) return;
      try {
        more = another_round_finds_more(run);
      } catch (...) {
        unfinished = std::current_exception();
      }
    };
    if (std::optional<std::string> failed = steps.write_back(run.store, end.status() == 0, meanwhile))
      end.write_back_failed(*failed);
    if (end.status() != 0 || steps.report_name.empty()) return end;
    run.console.put_line(("\n\n" + closing_line(run, steps.report_name)).c_str());
    if (unfinished) std::rethrow_exception(unfinished);
    if (look && (more ? *more : another_round_finds_more(run)))
      run.console.put_line(message_text(Message::second_run_hint).c_str());
    return end;
  } catch (const RunEnd& e) {
    // The report could not be opened, or the write-back itself ended the
    // run: nothing more was written.
    return e;
  }
}

}  // namespace keldrune
