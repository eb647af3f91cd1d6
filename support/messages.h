// Every message the program prints, in one table: each finding on the report
// or the screen, each early end's text and the names it gives, and each line
// of keldrune's own ("keldrune: " ...), with its id, its exact bytes ("{}"
// for each value, in order), where it goes and how it ends the run. Code
// names the id and its values; no other file spells a message, so a text is
// changed here once and every output (the report, --check's document, the
// log, the fuzzer's list of endings) follows.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace keldrune {

enum class Message {
  // Report lines of a short file completed as the repair starts.
  control_completed,
  accounts_completed,
  // Causes (the first line that explains an early end).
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

  // The findings of the passes on the report.
  master_missing,
  detail_orphaned,
  sub_account_cross_indexed,
  voucher_list_sorted,
  voucher_missing,
  transaction_orphaned,
  voucher_links_bad,
  next_voucher_inconsistent,
  next_voucher_will_be,
  placing_bad_transactions,
  moved_to_difference,
  journal_without_difference_account,
  not_posted,
  posting,
  account_missing,
  master_posting,
  journal_links_bad,
  account_month_incorrect,
  master_month_incorrect,
  master_ytd_incorrect,
  out_of_balance,
  no_difference_account,
  cant_recover,
  month_revenue_incorrect,
  ytd_revenue_incorrect,
  // Findings on the screen, and what the screen says around the repair.
  voucher_cross_linked,
  account_cross_linked,
  call_about_error,
  printer_prompt,
  closing_printed,
  closing_nothing,
  round_begins,
  second_run_hint,

  // The accounting package's early ends on standard error.
  internal_error,
  cant_open,
  no_key,
  books_in_use,
  books_changed,
  // What a failed write-back adds to the internal error.
  restored,
  not_restored,
  // What "Can't open" names when the report cannot be opened.
  the_printer,
  // What the internal error names: the work the run was attempting.
  read_config,
  read_control,
  read_account,
  read_transaction,
  read_voucher,
  read_record,
  write_control,
  write_account,
  write_transaction,
  write_voucher,
  write_record,
  account_out_of_range,
  key_lost,
  domaster_check,
  dovouchers_check,
  dojournal_check,
  fix_master_looped,
  dototals_looped,
  fix_vouchers_write_transaction,
  fix_vouchers_write_voucher,
  fix_vouchers_write_record,
  fix_transactions_write,
  fix_transactions_write_posting,
  dojournal_write,
  dototals_write_transaction,
  dototals_write_voucher,
  read_pl_account,
  write_report,
  write_undo,

  // What the other modes say: the undo, the rollback and the lock.
  undo_refused,
  undo_names_other_file,
  changed_after_interruption,
  own_line,
  not_put_back,
  interrupted_refuses_check,
  nothing_to_undo,
  undone,
  books_changed_since_repair,
  not_undone,
  interrupted_undone,
  undone_not_renamed,
  couldnt_read_file,
  warning,
  // The listings, the check and the usage line.
  interrupted_changes_so_far,
  pending_repair,
  listing_unwritten,
  check_no_report,
  try_help,
  // An edit by hand.
  set_no_record,
  one_record,
  records,
  set_not_shown,
  set_already_held,
  set_prompt,
  set_no_answer,
  set_not_written,
  set_not_changed,
  set_written,

  // The usage errors, each after "keldrune: " on standard error.
  one_mode,
  codepage_needs_cp,
  list_needs_what,
  unknown_option,
  one_dir,
  diff_alone,
  csv_alone,
  all_alone,
  json_alone,
  csv_and_json,
  codepage_alone,
  unknown_codepage,
  all_not_transactions,
  yes_with_list,
  repeat_with_mode,
  list_needs_what_to_list,
  unknown_listing,
  list_no_further_word,
  journal_needs_account,
  not_an_account,
  voucher_needs_number,
  not_a_voucher,
  no_such_account,
  no_such_voucher,
  changes_not_listed,

  // The --set words' errors, each after "keldrune: " on standard error.
  set_needs_what,
  unknown_record,
  set_needs_record,
  not_a_record,
  set_needs_assignment,
  not_an_assignment,
  no_such_field,
  field_not_settable,
  field_twice,
  fields_overlap,
  named_reason,

  // The errors of a --set value, after its field's name.
  text_with_nul,
  text_bad_backslash,
  text_not_printable,
  not_a_whole_number,
  not_an_account_value,
  not_an_amount,
  not_a_text,
  text_too_long,
  not_flags,
  not_hex_bytes,
  not_yes_or_no,
  field_cannot_be_set,

  // What the undo file's reader and writer say went wrong, inside the lines above.
  undo_cut_short,
  undo_path_empty,
  undo_path_too_long,
  undo_path_nul,
  undo_size_negative,
  undo_sizes_wrong,
  undo_range_negative,
  undo_range_empty,
  undo_ranges_overlap,
  undo_range_too_far,
  undo_piece_negative,
  undo_piece_empty,
  undo_pieces_overlap,
  undo_pieces_wrong,
  undo_not_undo_file,
  undo_version_unknown,
  undo_length_wrong,
  undo_checksum_wrong,
  undo_mark_damaged,
  undo_too_many_files,
  undo_damaged,
  no_usable_path,
  old_bytes_unread,
  not_this_undo_file,
  symbolic_link,
  not_a_regular_file,
  undo_too_large,
  the_file,
  not_as_long,
  not_as_read,
  no_file_to_restore,
  couldnt_write_file,
  couldnt_cut_back,
  couldnt_sync,
  neither_length,
  restored_but,
  removal_may_not_last,
  cannot_be_undone,
  remove_before_next_run,
  bytes_never_written,

  // Reasons a file was refused, the check's summary, the listings' warnings.
  hard_links,
  short_write,
  the_named_file,
  check_only_the_flag,
  check_nothing,
  check_with_control,
  check_records,
  check_records_and_flag,
  listing_short_read,
  listing_file_short,
  listing_not_whole,
  listing_a_control_record,
  listing_the_account_slots,
  listing_flag_set,

  // Not a message: the number of them.
  count
};

// Where a message goes: the report, the screen (standard output in a repair,
// standard error in a check), standard error or standard output as a line
// of its own, a piece of another message (a reason in a cause, the suffix of
// a next step), or the name an internal error gives.
enum class Where { report, screen, standard_error, standard_output, in_line, internal_error };

// How a message ends the run it is printed in: not at all (a finding, a
// warning, a piece), or the run ends with it, with status 1 in a repair and
// "could not do it" in the other modes; `run_with_beep` sounds the bell after
// it; `usage` ends it with the usage status (a command line, a --set value or
// a listing that cannot be). A piece ends the run as the line it goes in.
enum class Ends { no, run, run_with_beep, usage };

// Whose text it is: the accounting package's, which stays as the package has
// it; keldrune's own, a line that begins "keldrune: " or a piece of one; or
// keldrune's own from before its lines began so, kept byte for byte.
enum class Voice { package, own, plain };

struct MessageEntry {
  Message id;
  const char* name;    // the id's name, for an output that carries it
  const char* format;  // "{}" stands for each value, in order
  int values;          // how many values the callers give
  Where where;
  Ends ends;
  Voice voice;
};

// The whole table, in the order of the ids.
std::span<const MessageEntry> message_table();
const MessageEntry& message_entry(Message id);

// The text of `id` with `values` in its places, in order. Values that came
// from the books must have gone through `text_form` already.
std::string message_text(Message id, std::initializer_list<std::string_view> values = {});
// The same text appended to `out`, for a caller that gathers many.
void append_message_text(std::string& out, Message id, std::initializer_list<std::string_view> values = {});

// How the run left the books, for the last line after an early end.
enum class BooksLeft { written, not_written, checked, write_failed };

// The lines that follow an early end's message: the cause, then the next step
// (saying too when the run wrote back what it repaired before) or, when the
// end has none, how the books were left. Nothing when there is no cause.
std::string end_explanation(const std::string& cause, const std::string& next, BooksLeft left);

}  // namespace keldrune
