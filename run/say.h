// A finding by its id: the text from the table of messages, with its values,
// on the report or the screen, as the table says.
#pragma once

#include <initializer_list>
#include <string_view>

#include "support/messages.h"

namespace keldrune {

struct Run;

void say(Run& run, Message id, std::initializer_list<std::string_view> values = {});
// False in a round nobody sees, where `say` only counts the finding: a caller
// can leave out values that cost something to make.
bool heard(const Run& run, Message id);

}  // namespace keldrune
