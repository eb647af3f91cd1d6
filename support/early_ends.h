// The texts this program adds when a run ends early, and the report lines of
// the files it completes: one table, each text with its id, where it goes and
// the exit status of the end it explains. The package's own messages stand
// beside the code that prints them; every line here begins "keldrune: "
// (standard error) or is a report finding of its own.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace keldrune {

enum class EndText {
  // Report lines of a short file completed as the repair starts.
  control_completed,
  accounts_completed,
  // Causes (the first line).
  no_books_dir,
  config_missing,
  config_short,
  unreadable,
  ledger_missing,
  ledger_cant_open,
  own_file,
  control_short,
  printer_cant_open,
  report_unwritten,
  duplicate_number,
  difference_missing,
  difference_master,
  difference_unnamed,
  pl_missing,
  record_limit,
  internal_fault,
  // Next steps (the second line).
  name_books_dir,
  recreate_in_setup,
  put_ledger_back,
  free_the_printer,
  remove_report_link,
  renumber_account,
  create_account,
  name_difference_account,
  free_records,
  // How the books were left, when the next step does not say it.
  books_written,
  books_not_written,
  check_wrote_nothing,
  // Added to a next step when the run wrote back what it repaired before.
  written_too,
  // Reasons a file was refused, for a cause's place.
  not_regular,
  same_file,
  kconfig_not_regular,
  printer_is_ledger_file,
  device_error,
};

// A report finding, a line of its own on standard error, or a piece of such
// a line (a reason in a cause, the suffix of a next step).
enum class EndWhere { report, standard_error, in_line };

struct EndTextEntry {
  EndText id;
  const char* format;  // "{}" stands for each value, in order
  EndWhere where;
  int status;  // the exit status of the end it explains; 0 for a report line
};

const EndTextEntry& end_text_entry(EndText id);

// The text of `id` with `values` in its places, in order. Values that came
// from the books must have gone through `text_form` already.
std::string end_text(EndText id, std::initializer_list<std::string_view> values = {});

// How the run left the books, for the last line after an early end.
enum class BooksLeft { written, not_written, checked, write_failed };

// The lines that follow an early end's message: the cause, then the next step
// (saying too when the run wrote back what it repaired before) or, when the
// end has none, how the books were left. Nothing when there is no cause.
std::string end_explanation(const std::string& cause, const std::string& next, BooksLeft left);

}  // namespace keldrune
