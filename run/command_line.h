// The command line: which mode a run is in, whether it waits at the prompt,
// and which directory holds the books.
#pragma once

#include <string>
#include <vector>

#include "run/list_request.h"
#include "run/set_request.h"

namespace keldrune {

enum class Mode { repair, check, undo, list, set, help, version };

struct CommandLine {
  Mode mode = Mode::repair;
  bool yes = false;  // no printer prompt, no key read
  bool repeat = false;  // the repair (or check) again until a round finds nothing more
  std::string dir;   // empty: the current directory
  ListRequest list;  // for --check --diff too: list.csv is its --csv
  bool diff = false;  // --check --diff: every field the repair would change
  SetRequest set;
  bool json = false;   // --check: one JSON object on standard output
  CodePage codepage;   // of the texts from the books a listing or --check --json shows
};

// Parses the words after the program's name. False with `error` set to a
// one-line reason when they cannot be used: an unknown option, a second DIR,
// two modes at once, an option that belongs to another mode.
bool parse_command_line(const std::vector<std::string>& words, CommandLine& line, std::string& error);

// What --help prints.
extern const char* const usage_text;
// The banner's version line, which --version prints.
inline constexpr const char* version_line = "Version 2.5  4/12/90";

// Exit statuses of the modes that do not repair.
inline constexpr int status_found = 4;      // --check: the repair would change something
inline constexpr int status_not_done = 8;   // --check, --undo, --list, --set: could not do it
inline constexpr int status_usage = 16;

}  // namespace keldrune
