// What `--check --json` prints: the whole check in one JSON object, built in
// one place so that other outputs of the check can join it under keys of
// their own.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/changes.h"
#include "support/code_page.h"

namespace keldrune {

// {"status", "changes" (null when the books were never loaded), "report"
// (its lines), "end" (the early end's message, or null)}, in that order.
// The report and the message may hold bytes from the books: they are shown
// in `codepage`, so the document is valid UTF-8 without a control byte.
nlohmann::ordered_json check_document(int status, const Changes* changes, const std::string& report,
                                      const std::string& message, const CodePage& codepage);

// The lines of `text`, without the empty piece after its last newline, a
// carriage return at a line's end dropped, each line in `codepage`.
std::vector<std::string> shown_lines(const std::string& text, const CodePage& codepage);

}  // namespace keldrune
