#include "run/say.h"

#include "run/run.h"

namespace keldrune {

bool heard(const Run& run, Message id) {
  return message_entry(id).where == Where::screen ? !run.console.muted() : !run.report.muted;
}

void say(Run& run, Message id, std::initializer_list<std::string_view> values) {
  const bool on_screen = message_entry(id).where == Where::screen;
  // Nothing is built for a round nobody sees; the muted report still counts.
  if (!heard(run, id)) {
    if (!on_screen) {
      run.report.printed = 1;
      if (run.report.stop_at_first) throw Report::Found{};
    }
    return;
  }
  const std::string text = message_text(id, values);
  // Through "%s": a value from the books is never read as a format.
  if (on_screen)
    run.console.print("%s", text.c_str());
  else
    run.report.finding("%s", text.c_str());
}

}  // namespace keldrune
