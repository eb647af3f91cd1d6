#include "run/say.h"

#include "run/run.h"

namespace keldrune {

void say(Run& run, Message id, std::initializer_list<std::string_view> values) {
  const std::string text = message_text(id, values);
  // Through "%s": a value from the books is never read as a format.
  if (message_entry(id).where == Where::screen)
    run.console.print("%s", text.c_str());
  else
    run.report.finding("%s", text.c_str());
}

}  // namespace keldrune
