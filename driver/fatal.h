// The three ways a run ends early. Each writes its message to standard error
// and ends the process with status 1; the process exit flushes every stream,
// so records already written stay written.
#pragma once

namespace keldrune {

class Console;

[[noreturn]] void fatal_error(const char* what);
[[noreturn]] void cant_open(Console& console, const char* what);
[[noreturn]] void lost_key();

}  // namespace keldrune
