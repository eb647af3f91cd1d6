/*
 * Grows a short control file, then a short accounts file, to full size in memory and reports each
 * one it had to grow.
 */
#include "passes/short_files.h"

#include <string>

#include "run/run.h"
#include "run/say.h"
#include "support/messages.h"

namespace keldrune {

void complete_short_files(Run& run) {
  Store& store = run.store;
  // The control file was read from its header at opening already.
  std::size_t control_held = store.bytes(Stream::control).size();
  if (store.complete(Stream::control, control_record_size))
    say(run, Message::control_completed, {std::to_string(control_held)});
  // Taken before complete() changes the size; the division counts whole slots, so a partly held
  // last slot is left out.
  std::size_t slots_held = store.bytes(Stream::accounts).size() / account_record_size;
  if (store.complete(Stream::accounts, static_cast<std::size_t>(account_slots) * account_record_size))
    say(run, Message::accounts_completed, {std::to_string(slots_held)});
}

}  // namespace keldrune
