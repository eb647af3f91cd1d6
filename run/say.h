// A finding by its id: the text from the table of messages, with its values,
// on the report or the screen, as the table says.
#pragma once

#include <initializer_list>
#include <string_view>

#include "support/messages.h"

namespace keldrune {

struct Run;

void say(Run& run, Message id, std::initializer_list<std::string_view> values = {});

}  // namespace keldrune
