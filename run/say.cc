#include "run/say.h"

#include "run/run.h"

namespace keldrune {

bool heard(const Run& run, Message id) {
  return message_entry(id).where == Where::screen ? !run.console.muted() : !run.report.muted;
}

void say(Run& run, Message id, std::initializer_list<std::string_view> values) {
  // Straight into the report's text; a muted report only counts it.
  if (message_entry(id).where != Where::screen) {
    run.report.finding(id, values);
    return;
  }
  // Nothing is built for a screen nobody sees.
  if (run.console.muted()) return;
  const std::string text = message_text(id, values);
  // Through "%s": a value from the books is never read as a format.
  run.console.print("%s", text.c_str());
}

}  // namespace keldrune
