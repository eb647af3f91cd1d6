/*
 * Each early end is built as a RunEnd with status 1 and thrown; the overloads without a cause pass
 * the internal-fault text to the fuller ones, which do the throwing.
 */
#include "support/run_end.h"

#include "support/messages.h"

namespace keldrune {

std::string fatal_message(Message what) { return message_text(Message::internal_error, {message_entry(what).format}); }

void fatal_error(Message what) { fatal_error(what, message_text(Message::internal_fault)); }

// explain returns a reference to the temporary RunEnd, and throw copies it before the temporary is
// destroyed.
void fatal_error(Message what, std::string cause, std::string next) {
  throw RunEnd(1, fatal_message(what)).explain(std::move(cause), std::move(next));
}

void cant_open(const char* what, std::string cause, std::string next) {
  throw RunEnd(1, message_text(Message::cant_open, {what}), true).explain(std::move(cause), std::move(next));
}

void lost_key(std::string cause, std::string next) {
  fatal_error(Message::key_lost, std::move(cause), std::move(next));
}

void end_run() { end_run(message_text(Message::internal_fault)); }

void end_run(std::string cause, std::string next) { throw RunEnd(1, "").explain(std::move(cause), std::move(next)); }

}  // namespace keldrune
