/*
 * Holds the wording for early ends and completed files in one table, and builds finished text from
 * it. end_text looks up a row through end_text_entry and fills its holes with the caller's values.
 * end_explanation then joins a cause and a next step, both already filled in, and draws on the
 * same table for the closing words on how the books were left. Nothing here prints or exits;
 * callers receive strings and table rows.
 */
#include "support/early_ends.h"

#include <cstddef>

namespace keldrune {
namespace {

// Short names that keep the rows of the table below readable.
constexpr EndWhere report = EndWhere::report;
constexpr EndWhere err = EndWhere::standard_error;
constexpr EndWhere in_line = EndWhere::in_line;

// Rows are found by id, so their order matters only for the first, which is the fallback of
// end_text_entry. The number and order of the "{}" in a row are a contract with the callers of
// end_text, and no check enforces it: rewording a row so that two holes swap places also swaps the
// values shown. Standard-error rows carry no final newline because end_explanation adds it, and
// written_too begins with a space because it is glued straight onto a next step.
const EndTextEntry table[] = {
    {EndText::control_completed, "\nControl file held {} of its 2560 bytes.  Rebuilding its indexes.", report, 0},
    {EndText::accounts_completed, "\nAccounts file held {} of its 300 account slots.  Adding empty slots.", report, 0},

    {EndText::no_books_dir, "keldrune: cannot enter the books' directory {}: {}", err, 1},
    {EndText::config_missing, "keldrune: no usable kconfig.dat in {}: {}", err, 1},
    {EndText::config_short, "keldrune: kconfig.dat holds {} bytes; it needs at least {}", err, 1},
    {EndText::unreadable, "keldrune: {} could not be read past byte {}: {}", err, 1},
    {EndText::ledger_missing,
     "keldrune: the {} file \"{}\" that kconfig.dat names is not there, as it stands, in its DOS form or by its last "
     "name in {}",
     err, 1},
    {EndText::ledger_cant_open, "keldrune: the {} file \"{}\" that kconfig.dat names could not be opened as {}: {}",
     err, 1},
    {EndText::own_file, "keldrune: {} names one of keldrune's own files, never a ledger file", err, 1},
    {EndText::control_short, "keldrune: the control file {} holds {} bytes; it needs at least its {}-byte header", err,
     1},
    {EndText::printer_cant_open, "keldrune: the report keldrune.prn could not be opened in {}: {}", err, 1},
    {EndText::report_unwritten, "keldrune: the report keldrune.prn could not be written in full", err, 1},
    {EndText::duplicate_number, "keldrune: account slots {} and {} both hold account number {}: \"{}\" and \"{}\"",
     err, 1},
    {EndText::difference_missing,
     "keldrune: kconfig.dat names account {} as the voucher-difference account, but no account has that number", err,
     1},
    {EndText::difference_master,
     "keldrune: kconfig.dat names account {} as the voucher-difference account, but it is a master account", err, 1},
    {EndText::difference_unnamed, "keldrune: kconfig.dat names no voucher-difference account (its number there is 0)",
     err, 1},
    {EndText::pl_missing,
     "keldrune: kconfig.dat names account {} as the profit-and-loss account, but no account has that number", err, 1},
    {EndText::record_limit,
     "keldrune: the {} file {} holds 32,767 records, the most the accounting package can address, and the repair "
     "needed one more",
     err, 1},
    {EndText::internal_fault, "keldrune: this end is a fault of this program, not of the books", err, 1},

    {EndText::name_books_dir, "keldrune: name the directory that holds kconfig.dat: keldrune DIR", err, 1},
    {EndText::recreate_in_setup,
     "keldrune: the accounting package's own set-up must recreate it; the books are unchanged", err, 1},
    {EndText::put_ledger_back,
     "keldrune: put the file back where kconfig.dat names it, or run keldrune in the books' directory or name it: "
     "keldrune DIR; the books are unchanged",
     err, 1},
    {EndText::free_the_printer,
     "keldrune: let keldrune create keldrune.prn in the books' directory, then run it again; the books are unchanged",
     err, 1},
    {EndText::remove_report_link,
     "keldrune: remove keldrune.prn or give it a name of its own (a link is never written through), then run keldrune "
     "again; the books are unchanged",
     err, 1},
    {EndText::renumber_account,
     "keldrune: give one of them another number (keldrune --list accounts shows them; keldrune --set account SLOT "
     "number=NNNN.N changes one), then run keldrune again",
     err, 1},
    {EndText::create_account,
     "keldrune: create account {} (not a master account) in the accounting package, then run keldrune again", err, 1},
    {EndText::name_difference_account,
     "keldrune: name a voucher-difference account in the accounting package's set-up and create it there, then run "
     "keldrune again",
     err, 1},
    {EndText::free_records,
     "keldrune: keldrune cannot repair these books further; the accounting package must make room in that file first",
     err, 1},

    {EndText::books_written,
     "keldrune: the books are as this run left them; keldrune --undo puts them back as they were before it", err, 1},
    {EndText::books_not_written, "keldrune: this run wrote nothing; the books are as they were before it", err, 1},
    {EndText::check_wrote_nothing, "keldrune: --check writes nothing; the books are unchanged", err, 1},
    {EndText::written_too,
     " (this run wrote back what it repaired before it stopped: keldrune --undo puts the books back as they were)",
     in_line, 1},

    {EndText::not_regular, "not a regular file", in_line, 1},
    {EndText::same_file, "the same file as kconfig.dat or another ledger file", in_line, 1},
    {EndText::kconfig_not_regular, "kconfig.dat is not a regular file", in_line, 1},
    {EndText::printer_is_ledger_file, "it is a ledger file", in_line, 1},
    {EndText::device_error, "a read error of the device", in_line, 1},
};

}  // namespace

// Scans for the first row with this id, so a second row for the same id would never be seen. An id
// without a row gets the first row, with its report destination and status 0, so each new EndText
// needs a row of its own. The reference is to static storage and stays valid.
const EndTextEntry& end_text_entry(EndText id) {
  for (const EndTextEntry& e : table)
    if (e.id == id) return e;
  return table[0];
}

// Copies the format piece by piece, putting the next value at each hole. For config_short with
// "10" and "64" it appends "keldrune: kconfig.dat holds ", "10", " bytes; it needs at least " and
// "64"; the format ends right there, so the loop condition stops it. Inserted values are not
// searched again, so a "{}" inside a file name is shown as it is.
std::string end_text(EndText id, std::initializer_list<std::string_view> values) {
  std::string_view format = end_text_entry(id).format;
  std::string text;
  const std::string_view* value = values.begin();
  for (std::size_t at = 0; at < format.size();) {
    std::size_t hole = format.find("{}", at);
    // With no hole left, the length npos takes the whole rest of the format.
    text.append(format.substr(at, hole == std::string_view::npos ? std::string_view::npos : hole - at));
    if (hole == std::string_view::npos) break;
    // With too few values the remaining holes simply vanish from the text; surplus values are
    // ignored.
    if (value != values.end()) text.append(*value++);
    // Steps over the two characters of "{}".
    at = hole + 2;
  }
  return text;
}

// Returns whole lines, each ending in a newline: the cause first, then at most one more. An empty
// cause gives an empty string even when a next step was passed.
std::string end_explanation(const std::string& cause, const std::string& next, BooksLeft left) {
  if (cause.empty()) return "";
  std::string text = cause + "\n";
  // A next step takes the place of the line on the books. Only BooksLeft::written adds to it, on
  // the same line, so that the user still learns of --undo; the other three states add nothing
  // here.
  if (!next.empty()) return text + next + (left == BooksLeft::written ? end_text(EndText::written_too) : "") + "\n";
  // Reached only without a next step. With cause "C" and BooksLeft::checked the result is "C", a
  // newline, the check_wrote_nothing text and a newline.
  switch (left) {
    case BooksLeft::written: return text + end_text(EndText::books_written) + "\n";
    case BooksLeft::not_written: return text + end_text(EndText::books_not_written) + "\n";
    case BooksLeft::checked: return text + end_text(EndText::check_wrote_nothing) + "\n";
    // The write-back's own message says how it left them.
    case BooksLeft::write_failed: return text;
  }
  // Each enumerator returns above; this covers a value outside them, which gets the cause alone.
  return text;
}

}  // namespace keldrune
