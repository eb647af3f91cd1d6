/*
 * Turns the words after the program's name into one CommandLine, or refuses them with a single
 * reason. The words are read once from left to right, noting the mode, the flags and the words
 * that belong to --list and --set. Most combinations are judged only after the last word, so
 * `--diff --check` works as well as `--check --diff`. Then the code page is looked up and the
 * gathered words go to the list or set parser. The first failure ends the parse.
 */
#include "run/command_line.h"

#include <optional>

#include "support/messages.h"
#include "support/text.h"

namespace keldrune {

// Kept in step by hand: the 10 rounds restate most_rounds in passes/rounds.h, and the statuses 4,
// 8 and 16 restate the constants in run/command_line.h.
const char* const usage_text =
    "Usage: keldrune [--check | --undo] [--yes] [--repeat] [DIR]\n"
    "       keldrune --check [--diff] [--csv | --json] [--codepage CP] [--repeat] [DIR]\n"
    "       keldrune --list WHAT [--csv | --json] [--all] [--codepage CP] [DIR]\n"
    "       keldrune --set WHAT RECORD FIELD=VALUE... [--yes] [DIR]\n"
    "       keldrune --help | --version\n"
    "\n"
    "Repairs the general-ledger books in DIR (the directory that holds\n"
    "kconfig.dat; the current directory when DIR is left out).\n"
    "\n"
    "  -n, --check      run every repair on the books in memory and report what it\n"
    "                   would change; write nothing\n"
    "      --diff       with --check: then every field the repair would change,\n"
    "                   before and after\n"
    "      --undo       put the books back as they were before the last repair\n"
    "  -y, --yes        start the repair without waiting at the printer prompt;\n"
    "                   with --set, write without asking\n"
    "      --repeat     with the repair or --check: run it again on the books it\n"
    "                   left until a round finds nothing more (at most 10 rounds)\n"
    "      --list WHAT  show the books without changing them; WHAT is control,\n"
    "                   accounts, transactions, vouchers, journal ACCOUNT,\n"
    "                   voucher NUMBER or changes (every field the last repair\n"
    "                   changed, before and after)\n"
    "      --csv        with --list or --check --diff: comma-separated values\n"
    "                   (RFC 4180)\n"
    "      --json       with --list or --check: one JSON document\n"
    "      --all        with --list transactions: the free records too\n"
    "      --codepage CP\n"
    "                   with --list or --check --json: the DOS code page of the\n"
    "                   texts in the books, shown as UTF-8: 437 (the default),\n"
    "                   850, 852, 860, 863, 865, 866 ...; none shows each byte\n"
    "                   outside printable ASCII as \\xNN\n"
    "      --set WHAT RECORD FIELD=VALUE...\n"
    "                   change fields of one record by hand, shown before and after\n"
    "                   and asked first; WHAT is control (RECORD 0), account (the\n"
    "                   slot) or transaction or voucher (the record number); FIELD\n"
    "                   and VALUE as --list shows them; --undo takes it back\n"
    "  -h, --help       show this help and exit\n"
    "      --version    show the version and exit\n"
    "\n"
    "Exit status: 0 done, nothing (more) to repair; 1 the repair failed;\n"
    "4 --check found something to repair; 8 the books could not be checked,\n"
    "undone, listed or changed; 16 usage error, or --list found no such account\n"
    "or voucher.\n";

namespace {

// `mode_given` is needed beside line.mode because the mode starts as repair: without it the first
// --check would already look like a second mode. The same mode twice, as in `-n --check`, is
// accepted.
bool set_mode(CommandLine& line, Mode mode, bool& mode_given, std::string& error) {
  if (mode_given && line.mode != mode) {
    error = message_text(Message::one_mode);
    return false;
  }
  mode_given = true;
  line.mode = mode;
  return true;
}

}  // namespace

bool parse_command_line(const std::vector<std::string>& words, CommandLine& line, std::string& error) {
  // Reset first, so nothing from an earlier call stays. After a false return the line may be half
  // filled; only `error` is of use then.
  line = CommandLine{};
  bool mode_given = false;
  bool dir_given = false;
  bool csv = false;
  bool all = false;
  bool json = false;
  std::optional<std::string> codepage;
  bool options_end = false;
  std::vector<std::string> list_words;
  std::vector<std::string> set_words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone `-` and an empty word are too short to be options and count as DIR, as does a word
    // after `--`, even one that starts with a dash.
    if (!options_end && w.size() > 1 && w[0] == '-') {
      if (w == "--") {
        options_end = true;
      } else if (w == "-n" || w == "--check") {
        if (!set_mode(line, Mode::check, mode_given, error)) return false;
      } else if (w == "--undo") {
        if (!set_mode(line, Mode::undo, mode_given, error)) return false;
      } else if (w == "-h" || w == "--help") {
        if (!set_mode(line, Mode::help, mode_given, error)) return false;
      } else if (w == "--version") {
        if (!set_mode(line, Mode::version, mode_given, error)) return false;
      } else if (w == "-y" || w == "--yes") {
        line.yes = true;
      } else if (w == "--repeat") {
        line.repeat = true;
      } else if (w == "--csv") {
        csv = true;
      } else if (w == "--all") {
        all = true;
      } else if (w == "--json") {
        json = true;
      } else if (w == "--diff") {
        line.diff = true;
      } else if (w == "--codepage") {
        // The next word is the name whatever it looks like: `--codepage --json` takes `--json` as
        // the name. Given twice, the last one wins; the lookup waits until the loop is done.
        if (i + 1 >= words.size()) {
          error = message_text(Message::codepage_needs_cp, {dos_code_pages});
          return false;
        }
        codepage = words[++i];
      } else if (w == "--list") {
        if (!set_mode(line, Mode::list, mode_given, error)) return false;
        if (i + 1 >= words.size()) {
          error = message_text(Message::list_needs_what);
          return false;
        }
        list_words.push_back(words[++i]);
        // A second word is taken only for a WHAT that needs one, so in `--list accounts books` the
        // last word is left to be DIR. A missing argument is not refused here: the short list goes
        // on to parse_list_words.
        if (list_takes_argument(list_words[0]) && i + 1 < words.size()) list_words.push_back(words[++i]);
      } else if (w == "--set") {
        // The first word that is no field assignment goes back to the outer loop, so DIR or
        // another option can follow the assignments.
        if (!set_mode(line, Mode::set, mode_given, error)) return false;
        // WHAT and RECORD, then the FIELD=VALUE words that follow them.
        for (int k = 0; k < 2 && i + 1 < words.size(); ++k) set_words.push_back(words[++i]);
        while (i + 1 < words.size() && is_field_assignment(words[i + 1])) set_words.push_back(words[++i]);
      } else {
        error = message_text(Message::unknown_option, {w});
        return false;
      }
      continue;
    }
    if (dir_given) {
      error = message_text(Message::one_dir, {w});
      return false;
    }
    dir_given = true;
    line.dir = w;
  }
  // With no mode option the mode is still repair, so a bare --diff is refused too.
  if (line.diff && line.mode != Mode::check) {
    error = message_text(Message::diff_alone);
    return false;
  }
  // The flag travels in the list request even though nothing is listed. Under --check without
  // --diff it falls to the next branch and is refused.
  if (csv && line.mode == Mode::check && line.diff) {
    line.list.csv = true;
  } else if (csv && line.mode != Mode::list) {
    error = message_text(Message::csv_alone);
    return false;
  }
  if (all && line.mode != Mode::list) {
    error = message_text(Message::all_alone);
    return false;
  }
  if (json && line.mode != Mode::list && line.mode != Mode::check) {
    error = message_text(Message::json_alone);
    return false;
  }
  // `--check --diff --csv --json` passes each of the tests above and is stopped here: one output
  // cannot have both forms.
  if (json && csv) {
    error = message_text(Message::csv_and_json);
    return false;
  }
  // `--check --codepage 850` without --json is refused, even though the same option is valid once
  // --json is added.
  if (codepage && line.mode != Mode::list && !(line.mode == Mode::check && json)) {
    error = message_text(Message::codepage_alone);
    return false;
  }
  // Only the modes that show texts from the books need the table.
  if (line.mode == Mode::list || (line.mode == Mode::check && json)) {
    std::optional<CodePage> page = CodePage::named(codepage.value_or("437"));
    if (codepage && !page) {
      error = message_text(Message::unknown_codepage, {text_form(*codepage), dos_code_pages});
      return false;
    }
    // 437 is always known: `page` is none only for a name refused above.
    if (page) line.codepage = *page;
  }
  line.json = json;
  if (line.mode == Mode::list) {
    if (!parse_list_words(list_words, line.list, error)) return false;
    // The earlier test of --all knew only the mode; what is listed is known only now that the
    // words are parsed, so `--list accounts --all` gets this far.
    if (all && line.list.what != ListWhat::transactions) {
      error = message_text(Message::all_not_transactions);
      return false;
    }
    // Filled in after parse_list_words, which is handed the same request, so nothing it does there
    // can undo these flags.
    line.list.csv = csv;
    line.list.json = json;
    line.list.all = all;
    line.list.codepage = line.codepage;
  }
  // The loop lets a --set with too few words through; parse_set_words gets what was gathered and
  // decides.
  if (line.mode == Mode::set && !parse_set_words(set_words, line.set, error)) return false;
  // Among the modes only --list refuses --yes; --check, --undo, --help and --version accept it.
  if (line.yes && line.mode == Mode::list) {
    error = message_text(Message::yes_with_list);
    return false;
  }
  // Repair and --check are the modes that have rounds; --help and --version let the option pass.
  // The message names the mode that clashed.
  if (line.repeat && (line.mode == Mode::undo || line.mode == Mode::list || line.mode == Mode::set)) {
    error = message_text(Message::repeat_with_mode, {line.mode == Mode::undo   ? "--undo"
                                                     : line.mode == Mode::list ? "--list"
                                                                               : "--set"});
    return false;
  }
  return true;
}

}  // namespace keldrune
