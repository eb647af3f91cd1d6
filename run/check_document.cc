/*
 * Builds the JSON object of a check; the raw report and message both pass through shown_lines, so
 * they are split and converted alike.
 */
#include "run/check_document.h"

namespace keldrune {

std::vector<std::string> shown_lines(const std::string& text, const CodePage& codepage) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Dropped before the conversion, so the code page never gets the line ending as text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(codepage.text(line));
    // Steps past the newline: for "a\n" `at` becomes 2, the size, and the loop ends without an
    // empty last line.
    at = end + 1;
  }
  return lines;
}

nlohmann::ordered_json check_document(int status, const Changes* changes, const std::string& report,
                                      const std::string& message, const CodePage& codepage) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["status"] = status;
  // A control record in which only the recovery flag changed gives "control" false and shows under
  // "recovery_flag" alone.
  if (changes != nullptr)
    document["changes"] = {{"accounts", changes->accounts},
                           {"transactions", changes->transactions},
                           {"vouchers", changes->vouchers},
                           {"control", changes->control && !changes->only_the_flag},
                           {"recovery_flag", changes->recovery_flag}};
  else
    document["changes"] = nullptr;
  document["report"] = shown_lines(report, codepage);
  // The message as one text: its lines joined, the blank lines around it left out.
  std::string end;
  for (const std::string& line : shown_lines(message, codepage)) {
    if (line.empty() && end.empty()) continue;
    end += (end.empty() ? "" : "\n") + line;
  }
  if (end.empty())
    document["end"] = nullptr;
  else
    document["end"] = end;
  return document;
}

}  // namespace keldrune
