/*
 * Holds the wording of keldrune's messages in one constant table and turns a row into finished
 * text by putting the caller's values where the text has "{}". A Message id is the index of its
 * row, so the order of the rows matters. The places of the holes are worked out from the same
 * table at build time; append_message_text takes its row from message_entry and walks that row's
 * holes, and message_text wraps it for callers that want a new string. end_explanation joins such
 * texts into the explanation of an early end. Nothing here changes after the build, so the
 * functions share no mutable state.
 */
#include "support/messages.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <iterator>
#include <string_view>

namespace keldrune {
namespace {

// The short names have to stand before the table that uses them. A report row begins with a line
// break instead of ending with one, save for posting, which carries on a line already begun. A new
// report row without the leading break would run on from the end of the line before it.
constexpr Where report = Where::report;
// Standard error rows differ in who supplies the final line break. Those in the package's voice
// carry it, and so do the plain ones except cannot_be_undone; the own ones stop at their last
// word, so the break has to come from the code that uses them, as it does in end_explanation.
// Follow the rows of the same voice when adding one, or the output gains an empty line or loses a
// break.
constexpr Where err = Where::standard_error;
// Marks a piece that goes inside another line, so its text has no line break at either end.
// written_too shows the use: it begins with a space, and end_explanation sets it straight after
// the advice. Nothing here picks between singular and plural, so the caller has to choose
// one_record or records by its own count.
constexpr Where in_line = Where::in_line;
constexpr Where screen = Where::screen;
// Each of these rows is a fixed phrase without a hole, paired with Ends::run and the package's
// voice. Only key_lost brings a line break of its own.
constexpr Where fault = Where::internal_error;
constexpr Ends no = Ends::no;
constexpr Ends run = Ends::run;
// Kept apart from run for a single row, cant_open. No function below looks at this column; it is
// there for code that takes the whole row.
constexpr Ends run_with_beep = Ends::run_with_beep;
// Voice and opening words go together: an own row for standard error, standard output or the
// screen begins with "keldrune: ", while own rows for the report or for use inside a line do not.
// The prefix is written out in each text, since append_message_text adds nothing by itself. Moving
// a row from in_line to err therefore means changing its text as well.
constexpr Voice own = Voice::own;
constexpr Voice package = Voice::package;
// A plain row does not begin with "keldrune: ", even when it goes to standard error; undo_refused,
// for one, opens with its first value.
constexpr Voice plain = Voice::plain;
// Each standard output row is paired with Ends::no. In append_message_text this name is hidden by
// the parameter out, the string being filled, so the constant cannot be reached by its short name
// there.
constexpr Where out = Where::standard_output;
// Goes with complaints about options and their arguments, which are pieces for use inside a line.
// try_help is the one usage row that is a line of its own, sent to standard error with its break
// included.
constexpr Ends usage = Ends::usage;

// Row n must belong to the Message whose value is n, because message_entry indexes with the id and
// does not search; a row inserted in the wrong place shifts the wording of those after it. The
// columns are the id, its name as the checking build prints it, the text, the number of values,
// where it goes, what it ends, and its voice. The number is typed by hand and must equal the count
// of "{}" in the text: ledger_missing has three holes and says 3. The layout below counts the
// holes itself and ignores that column.
constexpr MessageEntry table[] = {
    {Message::control_completed, "control_completed",
     "\nControl file held {} of its 2560 bytes.  Rebuilding its indexes.", 1, report, no, own},
    {Message::accounts_completed, "accounts_completed",
     "\nAccounts file held {} of its 300 account slots.  Adding empty slots.", 1, report, no, own},

    {Message::no_books_dir, "no_books_dir", "keldrune: cannot enter the books' directory {}: {}", 2, err, run, own},
    {Message::config_missing, "config_missing", "keldrune: no usable kconfig.dat in {}: {}", 2, err, run, own},
    {Message::config_short, "config_short", "keldrune: kconfig.dat holds {} bytes; it needs at least {}", 2, err, run,
     own},
    {Message::unreadable, "unreadable", "keldrune: {} could not be read past byte {}: {}", 3, err, run, own},
    {Message::ledger_missing, "ledger_missing",
     "keldrune: the {} file \"{}\" that kconfig.dat names is not there, as it stands, in its DOS form or by its last "
     "name in {}",
     3, err, run, own},
    {Message::ledger_cant_open, "ledger_cant_open",
     "keldrune: the {} file \"{}\" that kconfig.dat names could not be opened as {}: {}", 4, err, run, own},
    {Message::own_file, "own_file", "keldrune: {} names one of keldrune's own files, never a ledger file", 1, err, run,
     own},
    {Message::control_short, "control_short",
     "keldrune: the control file {} holds {} bytes; it needs at least its {}-byte header", 3, err, run, own},
    {Message::printer_cant_open, "printer_cant_open", "keldrune: the report keldrune.prn could not be opened in {}: {}",
     2, err, run, own},
    {Message::report_unwritten, "report_unwritten", "keldrune: the report keldrune.prn could not be written in full", 0,
     err, run, own},
    {Message::duplicate_number, "duplicate_number",
     "keldrune: account slots {} and {} both hold account number {}: \"{}\" and \"{}\"", 5, err, run, own},
    {Message::difference_missing, "difference_missing",
     "keldrune: kconfig.dat names account {} as the voucher-difference account, but no account has that number", 1, err,
     run, own},
    {Message::difference_master, "difference_master",
     "keldrune: kconfig.dat names account {} as the voucher-difference account, but it is a master account", 1, err,
     run, own},
    {Message::difference_unnamed, "difference_unnamed",
     "keldrune: kconfig.dat names no voucher-difference account (its number there is 0)", 0, err, run, own},
    {Message::pl_missing, "pl_missing",
     "keldrune: kconfig.dat names account {} as the profit-and-loss account, but no account has that number", 1, err,
     run, own},
    {Message::record_limit, "record_limit",
     "keldrune: the {} file {} holds 32,767 records, the most the accounting package can address, and the repair "
     "needed one more",
     2, err, run, own},
    {Message::internal_fault, "internal_fault", "keldrune: this end is a fault of this program, not of the books", 0,
     err, run, own},

    {Message::name_books_dir, "name_books_dir", "keldrune: name the directory that holds kconfig.dat: keldrune DIR", 0,
     err, run, own},
    {Message::recreate_in_setup, "recreate_in_setup",
     "keldrune: the accounting package's own set-up must recreate it; the books are unchanged", 0, err, run, own},
    {Message::put_ledger_back, "put_ledger_back",
     "keldrune: put the file back where kconfig.dat names it, or run keldrune in the books' directory or name it: "
     "keldrune DIR; the books are unchanged",
     0, err, run, own},
    {Message::free_the_printer, "free_the_printer",
     "keldrune: let keldrune create keldrune.prn in the books' directory, then run it again; the books are unchanged",
     0, err, run, own},
    {Message::remove_report_link, "remove_report_link",
     "keldrune: remove keldrune.prn or give it a name of its own (a link is never written through), then run keldrune "
     "again; the books are unchanged",
     0, err, run, own},
    {Message::renumber_account, "renumber_account",
     "keldrune: give one of them another number (keldrune --list accounts shows them; keldrune --set account SLOT "
     "number=NNNN.N changes one), then run keldrune again",
     0, err, run, own},
    {Message::create_account, "create_account",
     "keldrune: create account {} (not a master account) in the accounting package, then run keldrune again", 1, err,
     run, own},
    {Message::name_difference_account, "name_difference_account",
     "keldrune: name a voucher-difference account in the accounting package's set-up and create it there, then run "
     "keldrune again",
     0, err, run, own},
    {Message::free_records, "free_records",
     "keldrune: keldrune cannot repair these books further; the accounting package must make room in that file first",
     0, err, run, own},

    {Message::books_written, "books_written",
     "keldrune: the books are as this run left them; keldrune --undo puts them back as they were before it", 0, err,
     run, own},
    {Message::books_not_written, "books_not_written",
     "keldrune: this run wrote nothing; the books are as they were before it", 0, err, run, own},
    {Message::check_wrote_nothing, "check_wrote_nothing", "keldrune: --check writes nothing; the books are unchanged",
     0, err, run, own},
    {Message::written_too, "written_too",
     " (this run wrote back what it repaired before it stopped: keldrune --undo puts the books back as they were)", 0,
     in_line, run, own},

    {Message::not_regular, "not_regular", "not a regular file", 0, in_line, run, own},
    {Message::same_file, "same_file", "the same file as kconfig.dat or another ledger file", 0, in_line, run, own},
    {Message::kconfig_not_regular, "kconfig_not_regular", "kconfig.dat is not a regular file", 0, in_line, run, own},
    {Message::printer_is_ledger_file, "printer_is_ledger_file", "it is a ledger file", 0, in_line, run, own},
    {Message::device_error, "device_error", "a read error of the device", 0, in_line, run, own},

    {Message::master_missing, "master_missing", "\nMaster account {} is missing", 1, report, no, package},
    {Message::detail_orphaned, "detail_orphaned", "\nDetail account {} is orphaned", 1, report, no, package},
    {Message::sub_account_cross_indexed, "sub_account_cross_indexed", "\nSub-account {} was Cross-Indexed", 1, report,
     no, package},
    {Message::voucher_list_sorted, "voucher_list_sorted", "\nVoucher list was out of order.  Sorting.", 0, report, no,
     package},
    {Message::voucher_missing, "voucher_missing", "\nVoucher {} is missing", 1, report, no, package},
    {Message::transaction_orphaned, "transaction_orphaned", "\nTransaction {} is orphaned", 1, report, no, package},
    {Message::voucher_links_bad, "voucher_links_bad", "\nVoucher links are bad", 0, report, no, package},
    {Message::next_voucher_inconsistent, "next_voucher_inconsistent", "\nNext voucher number {} was inconsistent.", 1,
     report, no, package},
    {Message::next_voucher_will_be, "next_voucher_will_be", "\nNext voucher number will be {}", 1, report, no, package},
    {Message::placing_bad_transactions, "placing_bad_transactions",
     "\nPlacing bad transactions under Voucher number {}", 1, report, no, package},
    {Message::moved_to_difference, "moved_to_difference",
     "\nTransaction {} is now under the Voucher Difference account", 1, report, no, package},
    {Message::journal_without_difference_account, "journal_without_difference_account",
     "\nFix_transactions couldn't find the voucher difference account\nSorry, can't recover", 0, report, no, package},
    {Message::not_posted, "not_posted", "\nA transaction of {} for account {} was not posted.", 2, report, no, package},
    // The end of the line `not_posted` begins.
    {Message::posting, "posting", "  Posting.", 0, report, no, package},
    {Message::account_missing, "account_missing", "\nAccount {} is missing", 1, report, no, package},
    {Message::master_posting, "master_posting", "\nTransaction can't post to master account {}", 1, report, no,
     package},
    {Message::journal_links_bad, "journal_links_bad", "\nJournal links are bad", 0, report, no, package},
    {Message::account_month_incorrect, "account_month_incorrect", "\nAccount {} month balance was incorrect", 1, report,
     no, package},
    {Message::master_month_incorrect, "master_month_incorrect",
     "\nMaster Account {} month balance was incorrect.  Correcting.", 1, report, no, package},
    {Message::master_ytd_incorrect, "master_ytd_incorrect",
     "\nMaster Account {} year to date balance was incorrect.  Correcting", 1, report, no, package},
    {Message::out_of_balance, "out_of_balance",
     "\nGeneral Ledger is out of balance\nAttaching the difference to a voucher difference account transaction", 0,
     report, no, package},
    {Message::no_difference_account, "no_difference_account", "\nCouldn't find voucher difference account", 0, report,
     no, package},
    {Message::cant_recover, "cant_recover", "\nCan't recover.  Sorry.", 0, report, no, package},
    {Message::month_revenue_incorrect, "month_revenue_incorrect", "\nMonth revenue figure was incorrect", 0, report, no,
     package},
    {Message::ytd_revenue_incorrect, "ytd_revenue_incorrect", "\nYear to date revenue figure was incorrect", 0, report,
     no, package},

    {Message::voucher_cross_linked, "voucher_cross_linked", "\nTransactions for voucher {} were cross-linked", 1,
     screen, no, package},
    {Message::account_cross_linked, "account_cross_linked", "\nTransactions for account {} were cross-linked", 1,
     screen, no, package},
    {Message::call_about_error, "call_about_error", "\nCall Brindlewick about this error", 0, screen, run, package},
    {Message::printer_prompt, "printer_prompt", "\nPress <Enter> when the printer is ready or <q> to Quit", 0, screen,
     no, package},
    {Message::closing_printed, "closing_printed", "Recovery complete: the report is in {}", 1, screen, no, package},
    {Message::closing_nothing, "closing_nothing", "Recovery complete: nothing to report", 0, screen, no, package},
    {Message::round_begins, "round_begins", "keldrune: round {}", 1, screen, no, own},
    {Message::second_run_hint, "second_run_hint",
     "keldrune: a second run would find more; run keldrune --repeat to finish the repair", 0, screen, no, own},

    {Message::internal_error, "internal_error",
     "Keldrune has experienced an internal system error\nwhile attempting to run {}\nPlease contact Brindlewick about "
     "this problem\n",
     1, err, run, package},
    {Message::cant_open, "cant_open", "\nCan't open {}\n", 1, err, run_with_beep, package},
    {Message::no_key, "no_key", "\nNo key was read; nothing has been changed\n", 0, err, run, package},
    {Message::books_in_use, "books_in_use", "The books are in use by another keldrune\n", 0, err, run, package},
    {Message::books_changed, "books_changed",
     "The books were changed by another program during this run; nothing was written\n", 0, err, run, package},
    {Message::restored, "restored", "The books are as they were before this run\n", 0, err, run, package},
    {Message::not_restored, "not_restored",
     "The books could not be put back yet: run keldrune again to finish rolling this run back\n", 0, err, run, package},
    {Message::the_printer, "the_printer", "The printer", 0, in_line, run, package},

    {Message::read_config, "read_config", "Couldn't read configuration file", 0, fault, run, package},
    {Message::read_control, "read_control", "Couldn't read control file", 0, fault, run, package},
    {Message::read_account, "read_account", "Couldn't read an account", 0, fault, run, package},
    {Message::read_transaction, "read_transaction", "Couldn't read a transaction record", 0, fault, run, package},
    {Message::read_voucher, "read_voucher", "Couldn't read a voucher record", 0, fault, run, package},
    {Message::read_record, "read_record", "Couldn't read a record", 0, fault, run, package},
    {Message::write_control, "write_control", "Couldn't write control file", 0, fault, run, package},
    {Message::write_account, "write_account", "Couldn't write an account", 0, fault, run, package},
    {Message::write_transaction, "write_transaction", "Couldn't write a transaction record", 0, fault, run, package},
    {Message::write_voucher, "write_voucher", "Couldn't write a voucher record", 0, fault, run, package},
    {Message::write_record, "write_record", "Couldn't write a record", 0, fault, run, package},
    {Message::account_out_of_range, "account_out_of_range", "Out of range account number", 0, fault, run, package},
    // Two accounts with one number: the index is a key.
    {Message::key_lost, "key_lost", "A key record has been lost.  Run data recovery !\n", 0, fault, run, package},
    {Message::domaster_check, "domaster_check", "Domaster", 0, fault, run, package},
    {Message::dovouchers_check, "dovouchers_check", "Dovouchers", 0, fault, run, package},
    {Message::dojournal_check, "dojournal_check", "Dojournal", 0, fault, run, package},
    {Message::fix_master_looped, "fix_master_looped", "Fix_master found a looped detail chain", 0, fault, run, package},
    {Message::dototals_looped, "dototals_looped", "Dototals found a looped detail chain", 0, fault, run, package},
    {Message::fix_vouchers_write_transaction, "fix_vouchers_write_transaction",
     "Fix_vouchers couldn't write a transaction", 0, fault, run, package},
    {Message::fix_vouchers_write_voucher, "fix_vouchers_write_voucher", "Fix_vouchers couldn't write a voucher record",
     0, fault, run, package},
    {Message::fix_vouchers_write_record, "fix_vouchers_write_record", "Fix_vouchers couldn't write a record", 0, fault,
     run, package},
    {Message::fix_transactions_write, "fix_transactions_write", "Fix_transactions couldn't write a transaction", 0,
     fault, run, package},
    // The package's own capital C, kept.
    {Message::fix_transactions_write_posting, "fix_transactions_write_posting",
     "Fix_transactions Couldn't write a transaction", 0, fault, run, package},
    {Message::dojournal_write, "dojournal_write", "Dojournal couldn't write a transaction", 0, fault, run, package},
    {Message::dototals_write_transaction, "dototals_write_transaction", "Dototals couldn't write a transaction record",
     0, fault, run, package},
    {Message::dototals_write_voucher, "dototals_write_voucher", "Dototals couldn't write a voucher record", 0, fault,
     run, package},
    {Message::read_pl_account, "read_pl_account", "Couldn't read profit and loss account", 0, fault, run, package},
    {Message::write_report, "write_report", "Couldn't write the report", 0, fault, run, package},
    {Message::write_undo, "write_undo", "Couldn't write keldrune.undo", 0, fault, run, package},

    {Message::undo_refused, "undo_refused", "{}; nothing was changed\n", 1, err, run, plain},
    {Message::undo_names_other_file, "undo_names_other_file",
     "{} names {}, which is not a ledger file of these books; nothing was changed\n", 2, err, run, plain},
    {Message::changed_after_interruption, "changed_after_interruption",
     "keldrune: the books were changed after the interrupted repair; nothing was rolled back", 0, err, run, own},
    // A text from elsewhere (a reason, a warning, a usage error) as a line of its own.
    {Message::own_line, "own_line", "keldrune: {}", 1, err, no, own},
    {Message::not_put_back, "not_put_back", "The books could not be put back ({}); run keldrune again to finish\n", 1,
     err, run, plain},
    {Message::interrupted_refuses_check, "interrupted_refuses_check",
     "A repair of these books was interrupted: run keldrune without --check to roll it back\n", 0, err, run, plain},
    {Message::nothing_to_undo, "nothing_to_undo", "There is nothing to undo\n", 0, err, run, plain},
    {Message::undone, "undone", "The books are as they were before the last repair\n", 0, out, no, plain},
    {Message::books_changed_since_repair, "books_changed_since_repair",
     "The books have changed since the last repair; nothing was undone\n", 0, err, run, plain},
    {Message::not_undone, "not_undone", "{}; nothing was undone\n", 1, err, run, plain},
    // --undo's answer on standard output; a repair's first line on standard error.
    {Message::interrupted_undone, "interrupted_undone", "An interrupted repair was undone\n", 0, out, no, plain},
    {Message::undone_not_renamed, "undone_not_renamed", "The books were put back, but {} could not be renamed: {}\n", 2,
     err, run, plain},
    {Message::couldnt_read_file, "couldnt_read_file", "keldrune: couldn't read {}", 1, err, run, own},
    {Message::warning, "warning", "keldrune: warning: {}", 1, err, no, own},

    {Message::interrupted_changes_so_far, "interrupted_changes_so_far",
     "keldrune: the last repair was interrupted; these are its changes so far, which the next repair rolls back", 0,
     err, no, own},
    {Message::pending_repair, "pending_repair",
     "keldrune: warning: a repair of these books was interrupted and is not rolled back yet: run keldrune to roll it "
     "back",
     0, err, no, own},
    {Message::listing_unwritten, "listing_unwritten", "keldrune: Couldn't write the listing", 0, err, run, own},
    {Message::check_no_report, "check_no_report", "keldrune: the repair could not create {} here: {}", 2, out, no, own},
    // After the usage error and the synopsis.
    {Message::try_help, "try_help", "Try 'keldrune --help' for more.\n", 0, err, usage, plain},

    {Message::set_no_record, "set_no_record", "keldrune: {} holds {}; there is no {} {}, nothing was written", 4, err,
     run, own},
    {Message::one_record, "one_record", "{} record", 1, in_line, no, own},
    {Message::records, "records", "{} records", 1, in_line, no, own},
    {Message::set_not_shown, "set_not_shown", "keldrune: the change could not be shown; nothing was written", 0, err,
     run, own},
    {Message::set_already_held, "set_already_held",
     "keldrune: the record already holds these values; nothing was written", 0, out, no, own},
    {Message::set_prompt, "set_prompt", "Write this change? [y/N]", 0, out, no, plain},
    {Message::set_no_answer, "set_no_answer", "keldrune: no answer was read; nothing was written", 0, err, run, own},
    {Message::set_not_written, "set_not_written", "keldrune: nothing was written", 0, out, no, own},
    {Message::set_not_changed, "set_not_changed", "keldrune: the {} could not be changed; nothing was written", 1, err,
     run, own},
    {Message::set_written, "set_written", "keldrune: written; keldrune --undo takes it back", 0, out, no, own},

    {Message::one_mode, "one_mode", "only one of --check, --undo, --list, --set, --help and --version at a time", 0,
     in_line, usage, own},
    {Message::codepage_needs_cp, "codepage_needs_cp", "--codepage needs CP: none or one of {}", 1, in_line, usage, own},
    {Message::list_needs_what, "list_needs_what",
     "--list needs WHAT: control, accounts, transactions, vouchers, journal ACCOUNT, voucher NUMBER or changes", 0,
     in_line, usage, own},
    {Message::unknown_option, "unknown_option", "unknown option {}", 1, in_line, usage, own},
    {Message::one_dir, "one_dir", "only one DIR, not {}", 1, in_line, usage, own},
    {Message::diff_alone, "diff_alone", "--diff goes with --check", 0, in_line, usage, own},
    {Message::csv_alone, "csv_alone", "--csv goes with --list or --check --diff", 0, in_line, usage, own},
    {Message::all_alone, "all_alone", "--all goes with --list", 0, in_line, usage, own},
    {Message::json_alone, "json_alone", "--json goes with --list or --check", 0, in_line, usage, own},
    {Message::csv_and_json, "csv_and_json", "only one of --csv and --json at a time", 0, in_line, usage, own},
    {Message::codepage_alone, "codepage_alone", "--codepage goes with --list or --check --json", 0, in_line, usage,
     own},
    {Message::unknown_codepage, "unknown_codepage", "Not a code page this system knows: {}; CP is none or one of {}", 2,
     in_line, usage, own},
    {Message::all_not_transactions, "all_not_transactions", "--all goes with --list transactions", 0, in_line, usage,
     own},
    {Message::yes_with_list, "yes_with_list", "--yes does not go with --list", 0, in_line, usage, own},
    {Message::repeat_with_mode, "repeat_with_mode", "--repeat does not go with {}", 1, in_line, usage, own},
    {Message::list_needs_what_to_list, "list_needs_what_to_list", "--list needs what to list: {}", 1, in_line, usage,
     own},
    {Message::unknown_listing, "unknown_listing", "Unknown listing {}; --list takes {}", 2, in_line, usage, own},
    {Message::list_no_further_word, "list_no_further_word", "--list {} takes no further word: {}", 2, in_line, usage,
     own},
    {Message::journal_needs_account, "journal_needs_account", "--list journal needs an ACCOUNT, such as 1200.5 or 1200",
     0, in_line, usage, own},
    {Message::not_an_account, "not_an_account",
     "Not an account number: {}; ACCOUNT is main.sub (main 0 to 9999, sub 0 to 99), such as 1200.5 or 1200", 1, in_line,
     usage, own},
    {Message::voucher_needs_number, "voucher_needs_number", "--list voucher needs a voucher NUMBER, such as 77", 0,
     in_line, usage, own},
    {Message::not_a_voucher, "not_a_voucher", "Not a voucher number: {}", 1, in_line, usage, own},
    {Message::no_such_account, "no_such_account", "No account {}", 1, in_line, usage, own},
    {Message::no_such_voucher, "no_such_voucher", "No voucher {}", 1, in_line, usage, own},
    {Message::changes_not_listed, "changes_not_listed", "--list changes is not a listing of the books as they stand", 0,
     in_line, usage, own},

    {Message::set_needs_what, "set_needs_what", "--set needs WHAT RECORD FIELD=VALUE; WHAT is {}", 1, in_line, usage,
     own},
    {Message::unknown_record, "unknown_record", "Unknown record {}; --set takes {}", 2, in_line, usage, own},
    {Message::set_needs_record, "set_needs_record", "--set {} needs a RECORD: {}", 2, in_line, usage, own},
    {Message::not_a_record, "not_a_record", "Not a record of --set {}: {}; RECORD is {}", 3, in_line, usage, own},
    {Message::set_needs_assignment, "set_needs_assignment",
     "--set {} {} needs FIELD=VALUE; the fields that can be set: {}", 3, in_line, usage, own},
    {Message::not_an_assignment, "not_an_assignment", "Not FIELD=VALUE: {}", 1, in_line, usage, own},
    {Message::no_such_field, "no_such_field", "No field {} in {}; the fields that can: {}", 3, in_line, usage, own},
    {Message::field_not_settable, "field_not_settable", "{} cannot be set in {}; the fields that can: {}", 3, in_line,
     usage, own},
    {Message::field_twice, "field_twice", "{} is named twice", 1, in_line, usage, own},
    {Message::fields_overlap, "fields_overlap", "{} and {} are the same bytes: name one of them", 2, in_line, usage,
     own},
    {Message::named_reason, "named_reason", "{}: {}", 2, in_line, usage, own},

    {Message::text_with_nul, "text_with_nul", "a text cannot hold a NUL byte (\\x00): it ends the text", 0, in_line,
     usage, own},
    {Message::text_bad_backslash, "text_bad_backslash", "a backslash in a text starts \\\\ or \\xNN", 0, in_line, usage,
     own},
    {Message::text_not_printable, "text_not_printable",
     "a byte outside printable ASCII is written \\xNN, as the listing shows it", 0, in_line, usage, own},
    {Message::not_a_whole_number, "not_a_whole_number", "{} is not a whole number from {} to {}", 3, in_line, usage,
     own},
    {Message::not_an_account_value, "not_an_account_value",
     "{} is not an account number main.sub, such as 1200.5 or 1200 (each part from -32768 to 32767)", 1, in_line, usage,
     own},
    {Message::not_an_amount, "not_an_amount",
     "{} is not an amount such as -1234.50 (at most two decimals), nan, inf or -inf", 1, in_line, usage, own},
    {Message::not_a_text, "not_a_text", "{} is not a text as the listing writes it: {}", 2, in_line, usage, own},
    {Message::text_too_long, "text_too_long", "{} is {} bytes long; the field holds {}", 3, in_line, usage, own},
    {Message::not_flags, "not_flags", "{} is not 1 to 4 hex digits, such as 0002", 1, in_line, usage, own},
    {Message::not_hex_bytes, "not_hex_bytes", "{} is not {} hex digits, two for each of the field's {} bytes", 3,
     in_line, usage, own},
    {Message::not_yes_or_no, "not_yes_or_no", "{} is not yes or no", 1, in_line, usage, own},
    {Message::field_cannot_be_set, "field_cannot_be_set", "this field cannot be set", 0, in_line, usage, own},

    {Message::undo_cut_short, "undo_cut_short", "it is cut short", 0, in_line, run, own},
    {Message::undo_path_empty, "undo_path_empty", "the {} file's path is empty", 1, in_line, run, own},
    {Message::undo_path_too_long, "undo_path_too_long", "the {} file's path is too long", 1, in_line, run, own},
    {Message::undo_path_nul, "undo_path_nul", "the {} file's path holds a NUL", 1, in_line, run, own},
    {Message::undo_size_negative, "undo_size_negative", "it is cut short or a size is negative", 0, in_line, run, own},
    {Message::undo_sizes_wrong, "undo_sizes_wrong", "the {} file's sizes do not add up", 1, in_line, run, own},
    {Message::undo_range_negative, "undo_range_negative", "it is cut short or a range is negative", 0, in_line, run,
     own},
    {Message::undo_range_empty, "undo_range_empty", "the {} file's ranges include an empty one", 1, in_line, run, own},
    {Message::undo_ranges_overlap, "undo_ranges_overlap", "the {} file's ranges are out of order or overlap", 1,
     in_line, run, own},
    {Message::undo_range_too_far, "undo_range_too_far", "the {} file's ranges reach past its size before the run", 1,
     in_line, run, own},
    {Message::undo_piece_negative, "undo_piece_negative", "it is cut short or a written piece is negative", 0, in_line,
     run, own},
    {Message::undo_piece_empty, "undo_piece_empty", "the {} file's written pieces include an empty one", 1, in_line,
     run, own},
    {Message::undo_pieces_overlap, "undo_pieces_overlap", "the {} file's written pieces are out of order or overlap", 1,
     in_line, run, own},
    {Message::undo_pieces_wrong, "undo_pieces_wrong", "the {} file's written pieces do not add up", 1, in_line, run,
     own},
    {Message::undo_not_undo_file, "undo_not_undo_file", "it is not an undo file", 0, in_line, run, own},
    {Message::undo_version_unknown, "undo_version_unknown", "its version {} is not known", 1, in_line, run, own},
    {Message::undo_length_wrong, "undo_length_wrong", "its length does not match (cut short or grown)", 0, in_line, run,
     own},
    {Message::undo_checksum_wrong, "undo_checksum_wrong", "its checksum does not match", 0, in_line, run, own},
    {Message::undo_mark_damaged, "undo_mark_damaged", "its complete mark is damaged", 0, in_line, run, own},
    {Message::undo_too_many_files, "undo_too_many_files", "it holds more than its four files", 0, in_line, run, own},
    {Message::undo_damaged, "undo_damaged", "{} is damaged: {}", 2, in_line, run, own},
    {Message::no_usable_path, "no_usable_path", "The {} file has no usable path", 1, in_line, run, plain},
    {Message::old_bytes_unread, "old_bytes_unread", "Couldn't read the old bytes of {}", 1, in_line, run, plain},
    {Message::not_this_undo_file, "not_this_undo_file", "{} is not the undo file this run wrote", 1, in_line, run,
     plain},
    {Message::symbolic_link, "symbolic_link", "{} is a symbolic link", 1, in_line, run, own},
    {Message::not_a_regular_file, "not_a_regular_file", "{} is not a regular file", 1, in_line, run, own},
    {Message::undo_too_large, "undo_too_large", "{} is too large to be an undo file", 1, in_line, run, own},
    {Message::the_file, "the_file", "the {} file", 1, in_line, no, own},
    {Message::not_as_long, "not_as_long", "{} is not as long as it was", 1, in_line, run, own},
    {Message::not_as_read, "not_as_read", "{} does not hold what was read", 1, in_line, run, own},
    {Message::no_file_to_restore, "no_file_to_restore", "No {} file to restore", 1, in_line, run, plain},
    {Message::couldnt_write_file, "couldnt_write_file", "Couldn't write {}", 1, in_line, run, plain},
    {Message::couldnt_cut_back, "couldnt_cut_back", "Couldn't cut {} back", 1, in_line, run, plain},
    {Message::couldnt_sync, "couldnt_sync", "Couldn't sync {}", 1, in_line, run, plain},
    {Message::neither_length, "neither_length", "{} is neither as long as it was nor as long as the repair made it", 1,
     in_line, run, plain},
    {Message::restored_but, "restored_but", "The books are as they were, but {}", 1, in_line, run, plain},
    {Message::removal_may_not_last, "removal_may_not_last",
     "The books are as they were, but the removal of {} may not last: {}", 2, in_line, run, plain},
    {Message::cannot_be_undone, "cannot_be_undone",
     "The repair is done but cannot be undone: couldn't mark {} complete ({})", 2, err, no, plain},
    {Message::remove_before_next_run, "remove_before_next_run", "; remove it before the next run", 0, in_line, no,
     plain},
    {Message::bytes_never_written, "bytes_never_written", "{} holds bytes the repair never wrote", 1, in_line, run,
     own},

    {Message::hard_links, "hard_links", "{} has other names (hard links)", 1, in_line, no, own},
    {Message::short_write, "short_write", "{}: a short write", 1, in_line, no, own},
    {Message::the_named_file, "the_named_file", "the {} file {}", 2, in_line, run, own},
    {Message::check_only_the_flag, "check_only_the_flag",
     "The repair would change no record; it would only clear the recovery flag.", 0, out, no, plain},
    {Message::check_nothing, "check_nothing", "The repair would change nothing.", 0, out, no, plain},
    {Message::check_with_control, "check_with_control", "The repair would change {}, {}, {} and the control record.", 3,
     out, no, plain},
    {Message::check_records, "check_records", "The repair would change {}, {} and {}.", 3, out, no, plain},
    {Message::check_records_and_flag, "check_records_and_flag",
     "The repair would change {}, {} and {}, and clear the recovery flag.", 3, out, no, plain},
    {Message::listing_short_read, "listing_short_read", "{} holds {}, of which only the first {} could be read", 3,
     in_line, no, own},
    {Message::listing_file_short, "listing_file_short", "{} holds {}, fewer than the {} of {}", 4, in_line, no, own},
    {Message::listing_not_whole, "listing_not_whole", "{} holds {}, not a whole number of {}-byte records", 3, in_line,
     no, own},
    {Message::listing_a_control_record, "listing_a_control_record", "a control record", 0, in_line, no, own},
    {Message::listing_the_account_slots, "listing_the_account_slots", "the account slots", 0, in_line, no, own},
    {Message::listing_flag_set, "listing_flag_set",
     "warning: the recovery flag is set: these books are in the middle of a repair", 0, in_line, no, own},
};

}  // namespace

// Hands out a view of the table itself, not a copy. The table is a constant that lasts as long as
// the program, so the span never goes stale, and its element i is the row that message_entry gives
// for the id with value i.
std::span<const MessageEntry> message_table() { return table; }

// The result is a reference into table, and append_message_text depends on that: it subtracts
// table from the row's address to get the row's number. Returning a copy, or a row kept somewhere
// else, would make that subtraction meaningless.
const MessageEntry& message_entry(Message id) {
  // The table is in the order of the ids; a test holds it there.
  auto at = static_cast<std::size_t>(id);
  // An id past the last row gives row 0, control_completed, so the caller gets a real row and
  // there is no read beyond the table. A negative value is covered by the same test, since the
  // cast to size_t turns it into a very large number.
  return at < std::size(table) ? table[at] : table[0];
}

namespace {

// How many holes the rows' texts hold in all.
constexpr std::size_t hole_count() {
  // The total becomes the size of Layout::holes, and an array's size has to be known during the
  // build; that is why this function and the table are both constexpr. It counts the "{}" pairs in
  // the texts instead of adding up the number column, so the array always fits the texts
  // themselves. The first five rows, for example, add 1, 1, 2, 2 and 2, which makes 8.
  std::size_t n = 0;
  for (const MessageEntry& entry : table) {
    // The view measures the text up to its closing NUL, so a NUL inside a text would hide whatever
    // follows it, here and in the layout alike.
    const std::string_view format = entry.format;
    // The next search starts two characters on, just past the "{}" that was found. A hole at the
    // very end needs no special case: hole + 2 is then the length of the text, and a search from
    // there finds nothing. config_short shows this: its text has 58 characters with holes at 28
    // and 56, so the third search starts at 58, gives npos, and n has grown by 2.
    for (std::size_t hole = format.find("{}"); hole != std::string_view::npos; hole = format.find("{}", hole + 2)) ++n;
  }
  return n;
}

// Where the holes of each row's text are, found as the program is built: a
// text is then its pieces and values copied in turn, with no search.
struct Layout {
  // Kept so that the tail after a row's last hole can be copied without measuring the text again
  // at run time.
  std::array<std::size_t, std::size(table)> length{};     // of each row's text
  // Row r owns the elements of holes from first[r] up to, but not including, first[r + 1]. The
  // first five rows have 1, 1, 2, 2 and 2 holes, so first begins 0, 1, 2, 4, 6, 8. A row without
  // holes has the same number as the row after it, which makes its range empty. The extra element
  // closes the range of the last row, so that row can be read like the others.
  std::array<std::size_t, std::size(table) + 1> first{};  // each row's first hole in `holes`; one more at the end
  // Positions count from the start of the row's own text, not from the start of the table. The
  // array begins 19, 20, 44, 48: one hole each for control_completed and accounts_completed, then
  // the two of no_books_dir.
  std::array<std::size_t, hole_count()> holes{};          // where each "{}" begins, row after row
};

// The lambda runs while the program is built, so table, hole_count and Layout must all be complete
// above it. One pass fills the three arrays, with n as the running count of holes. The inner
// search has to stay the same as the one in hole_count: if it found more holes than were counted,
// the write would go past the end of holes, which the compiler rejects in a constant expression.
constexpr Layout layout = [] {
  Layout l;
  std::size_t n = 0;
  for (std::size_t row = 0; row < std::size(table); ++row) {
    const std::string_view format = table[row].format;
    l.length[row] = format.size();
    // Set before this row's holes are stored, while n still counts only those of the rows before
    // it. Moved below the inner loop, it would hold the start of the next row's holes instead.
    l.first[row] = n;
    for (std::size_t hole = format.find("{}"); hole != std::string_view::npos; hole = format.find("{}", hole + 2))
      l.holes[n++] = hole;
  }
  // n is now the number of holes in the whole table. Left at 0, this element would make the last
  // row look as if it had no holes. listing_flag_set, the last row, has none, but a row added
  // after it may.
  l.first[std::size(table)] = n;
  return l;
}();

}  // namespace

// Adds the text to the end of out and keeps what is already there, so a caller can build longer
// output in one string. The values fill the holes from left to right and are copied as they are: a
// "{}" inside a value stays in the output, because the places come from layout and not from a
// search of the result. No value may be a view into out itself, since an append can move out's
// buffer and leave that view pointing at freed memory.
void append_message_text(std::string& out, Message id, std::initializer_list<std::string_view> values) {
  const MessageEntry& entry = message_entry(id);
#ifdef KELDRUNE_CHECK_MESSAGES
  // The sanitized build stops at a caller that gives the wrong number of values.
  if (static_cast<int>(values.size()) != entry.values) {
    // The row's name and both counts are printed first because the abort alone would not tell
    // which message was called wrongly. config_short with one value gives "keldrune: config_short
    // takes 2 values, not 1". The comparison uses the number typed in the table, so a row whose
    // text gained a hole without a new number also stops a caller that passes the right values.
    std::fprintf(stderr, "keldrune: %s takes %d values, not %zu\n", entry.name, entry.values, values.size());
    std::abort();
  }
#endif
  const Layout& l = layout;
  // The row is worked out from the address, not from id. When message_entry has replaced an id
  // past the table by row 0, this gives 0 as well, so text and layout still belong together;
  // indexing first with the id itself would then read out of range.
  const auto row = static_cast<std::size_t>(&entry - table);
  const char* format = entry.format;
  const std::string_view* value = values.begin();
  std::size_t at = 0;
  // Each turn copies the text before a hole, then a value, and moves at past the "{}". For
  // config_short with "12" and "1554", the first turn adds 28 characters and "12" and sets at to
  // 30; the second adds 26 characters and "1554" and sets at to 58. The tail is then empty and 60
  // characters have been added. A row without holes skips the loop, and the last append copies its
  // text whole.
  for (std::size_t h = l.first[row]; h < l.first[row + 1]; ++h) {
    out.append(format + at, l.holes[h] - at);
    // When the values run out, the remaining holes come out empty, yet the next line still steps
    // over their "{}", so the marks themselves are not printed. Values left after the last hole
    // are not looked at. The end test has to come before the dereference, because an empty list
    // has no first element to read.
    if (value != values.end()) out.append(*value++);
    at = l.holes[h] + 2;
  }
  // Copies what follows the last hole, which may be nothing. For "{} records" with "12", the loop
  // leaves at on 2 and this adds the remaining 8 characters, " records".
  out.append(format + at, l.length[row] - at);
}

// Fills the row as append_message_text does, with the same treatment of missing and spare values,
// but into a fresh string. Code that already has a string to extend can call that function
// directly and do without the temporary one.
std::string message_text(Message id, std::initializer_list<std::string_view> values) {
  std::string text;
  append_message_text(text, id, values);
  return text;
}

// Puts the cause on the first line, followed by at most one more part: the advice in next or,
// without advice, a sentence on the state of the books. Both cause and next should come without a
// final line break, since each is given one here; a text that carries its own, such as cant_open,
// would leave an empty line. With an empty next and BooksLeft::not_written, the result is the
// cause, a break, the books_not_written text and a break.
std::string end_explanation(const std::string& cause, const std::string& next, BooksLeft left) {
  // Without a cause there is nothing to explain, so advice given alone is dropped too and left
  // plays no part. The result is truly empty, not a lone line break, so printing it leaves no
  // trace.
  if (cause.empty()) return "";
  std::string text = cause + "\n";
  // written_too begins with a space and goes in before the break, so it lands on the advice's own
  // line. It is needed after a run that wrote, since advice such as renumber_account says nothing
  // about the books. For the other states the advice stands alone, and that includes write_failed.
  if (!next.empty()) return text + next + (left == BooksLeft::written ? message_text(Message::written_too) : "") + "\n";
  // Reached only when there is no advice. Without a default case, a compiler that warns about
  // unhandled enumerators can point here when BooksLeft grows. The three texts used have no line
  // break of their own, which is why one is added to each.
  switch (left) {
    case BooksLeft::written: return text + message_text(Message::books_written) + "\n";
    case BooksLeft::not_written: return text + message_text(Message::books_not_written) + "\n";
    case BooksLeft::checked: return text + message_text(Message::check_wrote_nothing) + "\n";
    // The write-back's own message says how it left them.
    case BooksLeft::write_failed: return text;
  }
  // Reached only by a value of left that matches none of the cases. The cause is still returned
  // with its line break, and nothing is said about the books.
  return text;
}

}  // namespace keldrune
