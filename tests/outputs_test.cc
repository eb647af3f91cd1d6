// What a user or a script acts on: listings of damaged books, DOS text as
// UTF-8, the JSON forms held against the CSV and the text of the same books,
// and the repair log.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ledger/records.h"
#include "lister/list_books.h"
#include "tests/run_checks.h"
#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Compared with the whole of standard error, so both its wording and its closing newline count. It
// is expected only where sample_books is listed as built, with its recovery flag set; the damage
// tests clear the flag first.
const std::string flag_warning =
    "keldrune: warning: the recovery flag is set: these books are in the middle of a repair\n";

// The sample books without the recovery flag, so that only the damage a case
// makes is warned of.
void write_unflagged_sample(const std::string& dir) {
  Ledger books = sample_books();
  // Must come before the write. The damage tests compare standard error whole, and a set flag
  // would add a warning line to the one each case expects.
  books.control.recovery_flag = 0;
  books.write(dir);
}

// Bytes past size are lost and those before it stay as they were. A failure throws, which fails
// the test that called it.
void cut(const std::string& path, std::uintmax_t size) { fs::resize_file(path, size); }

// Matches anywhere in the text, across line ends too, and an empty part is found in any text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------- damaged books

struct DamagedListing {
  const char* name;
  // Runs on the freshly written books, before the snapshot is taken, and gets the directory
  // without a trailing slash.
  std::function<void(const std::string& dir)> damage;
  std::vector<std::string> args;
  // Must hold DIR, which the test replaces with the real path; without it the replace would throw.
  std::string warning;  // the whole of standard error but for the directory's path
  // Looked for as parts of the output, so the beginning or the middle of a line is enough.
  std::vector<std::string> shown;  // lines the listing must hold
};

TEST(ListDamaged, EachListingShowsWhatTheFilesHold) {
  // Makes a damage function from a size. The inner lambda holds n by value because it runs long
  // after this call has returned.
  auto control_to = [](std::uintmax_t n) { return [n](const std::string& d) { cut(d + "/KCTRL.DAT", n); }; };
  // The sizes are whole records plus a cut piece. 2 * 128 + 10 = 266 bytes leave account slots 0
  // and 1 whole, so the trial balance counts one account. 5 * 80 + 33 = 433 bytes leave
  // transactions 0 to 4, so a chain leading to record 5 stops at a link outside the file. The
  // piece at the end is reported in the warning and not counted as a record.
  const DamagedListing cases[] = {
      {"accounts need no control record", control_to(160), {"--list", "accounts"},
       "keldrune: DIR/KCTRL.DAT holds 160 bytes, fewer than the 2560 of a control record\n",
       {"   1  1000.1  CASH AT BANK", "Trial balance of "}},
      {"transactions need no control record", control_to(160), {"--list", "transactions"},
       "keldrune: DIR/KCTRL.DAT holds 160 bytes, fewer than the 2560 of a control record\n",
       {"record  voucher_number  account"}},
      {"a journal needs no control record", control_to(0), {"--list", "journal", "1000.1"},
       "keldrune: DIR/KCTRL.DAT holds 0 bytes, fewer than the 2560 of a control record\n",
       {"; the chain ends at -1"}},
      {"the whole header of a control file cut to it", control_to(160), {"--list", "control"},
       "keldrune: DIR/KCTRL.DAT holds 160 bytes, fewer than the 2560 of a control record\n",
       {"reserved_90 "}},
      {"the header fields a short control file holds", control_to(70), {"--list", "control"},
       "keldrune: DIR/KCTRL.DAT holds 70 bytes, fewer than the 2560 of a control record\n",
       {"voucher_count ", "The control file ends at byte 70: the fields from current_date on are missing"}},
      {"a control file that holds no field", control_to(1), {"--list", "control", "--csv"},
       "keldrune: DIR/KCTRL.DAT holds 1 byte, fewer than the 2560 of a control record\n", {"field,value\r"}},
      {"a short accounts file", [](const std::string& d) { cut(d + "/KACCTS.DAT", 2 * 128 + 10); },
       {"--list", "accounts"},
       "keldrune: DIR/KACCTS.DAT holds 266 bytes, fewer than the 38400 of the account slots\n",
       {"   1  1000.1  CASH AT BANK", "Trial balance of 1 detail account: "}},
      {"a journal on a short accounts file", [](const std::string& d) { cut(d + "/KACCTS.DAT", 2 * 128); },
       {"--list", "journal", "1000.1"},
       "keldrune: DIR/KACCTS.DAT holds 256 bytes, fewer than the 38400 of the account slots\n",
       {"position  record"}},
      {"a transactions file cut inside record 2", [](const std::string& d) { cut(d + "/KTRANS.DAT", 2 * 80 + 33); },
       {"--list", "transactions", "--all"},
       "keldrune: DIR/KTRANS.DAT holds 193 bytes, not a whole number of 80-byte records\n",
       {"     1  ", "     0  "}},
      {"a chain into the cut part of the transactions file",
       [](const std::string& d) { cut(d + "/KTRANS.DAT", 5 * 80 + 33); },
       {"--list", "journal", "5000"},
       "keldrune: DIR/KTRANS.DAT holds 433 bytes, not a whole number of 80-byte records\n",
       {"0 transactions; the chain stops at link 5, outside the file of 5 records"}},
      {"a vouchers file cut inside a record", [](const std::string& d) { cut(d + "/KVOUCH.DAT", 8 + 3); },
       {"--list", "vouchers"},
       "keldrune: DIR/KVOUCH.DAT holds 11 bytes, not a whole number of 8-byte records\n",
       {"record  number  first_transaction  last_transaction"}},
  };
  for (const DamagedListing& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_unflagged_sample(dir.path());
    c.damage(dir.path());
    // Taken after the damage: the listing has to leave the damaged files as it found them, not
    // mend them.
    Snapshot before = snapshot(dir.path());
    RunResult r = run_keldrune(dir.path(), "", c.args);
    // Damage that can be listed around is a warning only, so the status stays 0 and the text goes
    // to standard error.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string warning = c.warning;
    // The program names the file by its resolved path, which differs from the path given when the
    // temporary directory lies behind a symbolic link. The 3 is the length of DIR.
    warning.replace(warning.find("DIR"), 3, fs::canonical(dir.path()).string());
    EXPECT_EQ(r.err, warning);
    for (const std::string& line : c.shown) EXPECT_TRUE(contains(r.out, line)) << line << " in\n" << r.out;
    EXPECT_TRUE(snapshot(dir.path()) == before);
  }
}

// Every kind of listing on each kind of short file: listed, status 0, the
// file named once, the books untouched.
TEST(ListDamaged, EveryKindOfListingOnEveryShortFile) {
  // The cut pieces run from one byte to one byte less than a record: 3 * 128 + 1 = 385 has a
  // single byte of slot 3, and 4 * 80 + 79 = 399 lacks only the last byte of transaction 4.
  const struct {
    const char* file;
    std::uintmax_t size;
    // The part of the warning that follows the path; the test puts the directory and the file name
    // in front and the newline behind.
    const char* warning;
  } damages[] = {
      {"KCTRL.DAT", 160, " holds 160 bytes, fewer than the 2560 of a control record"},
      {"KACCTS.DAT", 3 * 128 + 1, " holds 385 bytes, fewer than the 38400 of the account slots"},
      {"KTRANS.DAT", 4 * 80 + 79, " holds 399 bytes, not a whole number of 80-byte records"},
      {"KVOUCH.DAT", 2 * 8 + 4, " holds 20 bytes, not a whole number of 8-byte records"},
  };
  const struct {
    std::vector<std::string> args;
    // How the output must begin. The column names are expected whichever file is short, also when
    // it is the one being listed.
    const char* header;
  } listings[] = {
      {{"--list", "control"}, "field "},
      {{"--list", "accounts"}, "slot  number "},
      {{"--list", "transactions", "--all"}, "record  voucher_number "},
      {{"--list", "vouchers"}, "record  number "},
      {{"--list", "journal", "1000.1"}, "position  record "},
      {{"--list", "voucher", "1"}, "position  record "},
  };
  // One set of damaged books serves all six listings in turn, so each also runs on what the
  // listings before it left behind.
  for (const auto& d : damages) {
    TempDir dir;
    write_unflagged_sample(dir.path());
    cut(dir / d.file, d.size);
    Snapshot before = snapshot(dir.path());
    for (const auto& l : listings) {
      SCOPED_TRACE(std::string(d.file) + " " + l.args[1]);
      RunResult r = run_keldrune(dir.path(), "", l.args);
      EXPECT_EQ(r.status, 0) << r.err;
      // An exact match: the short file is named once, and it is named even by listings of another
      // file, such as the vouchers when KACCTS.DAT is short.
      EXPECT_EQ(r.err, "keldrune: " + fs::canonical(dir.path()).string() + "/" + d.file + d.warning + "\n");
      EXPECT_EQ(r.out.rfind(l.header, 0), 0u) << r.out;
    }
    // One comparison after the six listings covers them all, since a change made by any of them
    // would still be there.
    EXPECT_TRUE(snapshot(dir.path()) == before);
  }
}

// Takes the same books through three states: flag set, repaired, and repaired with an undo file
// that looks unfinished. The order matters, because the third state needs the undo file that the
// repair leaves.
TEST(ListDamaged, BooksInTheMiddleOfARepairAreWarnedOf) {
  TempDir dir;
  sample_books().write(dir.path());
  RunResult flagged = run_keldrune(dir.path(), "", {"--list", "vouchers"});
  EXPECT_EQ(flagged.status, 0);
  EXPECT_EQ(flagged.err, flag_warning);

  // The repair clears the recovery flag and leaves a finished undo file, so the listing after it
  // has nothing to warn of.
  ASSERT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 0);
  RunResult repaired = run_keldrune(dir.path(), "", {"--list", "vouchers"});
  EXPECT_EQ(repaired.err, "");
  // As if the repair had died before marking its undo file complete.
  mark_undo_interrupted(dir.path());
  RunResult pending = run_keldrune(dir.path(), "", {"--list", "accounts"});
  EXPECT_EQ(pending.status, 0);
  // This line is the whole of standard error. The flag warning does not come with it, because the
  // repair has already cleared the flag and only the undo file tells of the interruption.
  EXPECT_EQ(pending.err,
            "keldrune: warning: a repair of these books was interrupted and is not rolled back yet: run keldrune "
            "to roll it back\n");
  EXPECT_FALSE(pending.out.empty());
}

// ---------------------------------------------------------------- code pages

TEST(ListCodePage, NamesAreShownInTheCodePageGiven) {
  TempDir dir;
  Ledger books = sample_books();
  books.control.recovery_flag = 0;
  // Byte 0x9a is the same letter in 437 and 850, while 0x9b and 0xd5 differ and so tell the two
  // pages apart. 0x07 is a control character and comes out as an escape. The backslash is there
  // because it must be doubled, or a name holding the text of an escape would look like an escaped
  // byte.
  set_text(books.accounts[3].name, "M\x9aLLER \x9b\xd5\x07\\");
  books.write(dir.path());
  // The first two cases expect the same name, which fixes 437 as the page used when none is given.
  // With none, each byte from 0x80 up is written as an escape.
  const struct {
    std::vector<std::string> codepage;
    std::string name;
  } cases[] = {
      {{}, "M\xc3\x9cLLER \xc2\xa2\xe2\x95\x92\\x07\\\\"},
      {{"--codepage", "437"}, "M\xc3\x9cLLER \xc2\xa2\xe2\x95\x92\\x07\\\\"},
      {{"--codepage", "850"}, "M\xc3\x9cLLER \xc3\xb8\xc4\xb1\\x07\\\\"},
      {{"--codepage", "none"}, "M\\x9aLLER \\x9b\\xd5\\x07\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codepage.empty() ? "default" : c.codepage[1]);
    for (const char* form : {"", "--csv", "--json"}) {
      std::vector<std::string> args = {"--list", "accounts"};
      // The empty form stands for the text listing. It must not be passed on, as an empty string
      // would be one more argument on the command line.
      if (*form != '\0') args.push_back(form);
      args.insert(args.end(), c.codepage.begin(), c.codepage.end());
      RunResult r = run_keldrune(dir.path(), "", args);
      EXPECT_EQ(r.status, 0) << r.err;
      // JSON escapes the backslashes a second time, so \x07 in the text form is \\x07 there. The
      // dump also brings its quotation marks, so in JSON the whole value has to match and not just
      // a part of it.
      std::string shown = std::string(form) == "--json" ? Json(c.name).dump() : c.name;
      EXPECT_TRUE(contains(r.out, shown)) << form << "\n" << r.out;
    }
  }
  // The text form's columns stay aligned on a terminal: its last column is
  // right-aligned, so every line but the trial balance is as wide as the header.
  RunResult text = run_keldrune(dir.path(), "", {"--list", "accounts"});
  // Counts characters and not bytes, by leaving out the UTF-8 continuation bytes, which have 10 as
  // their top two bits. The bytes c3 9c count as 1. Each character is taken to fill one column.
  auto width = [](const std::string& line) {
    std::size_t n = 0;
    for (char ch : line) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
  };
  std::vector<std::string> lines;
  // Collects the lines that end in a newline; text after the last newline would be left out.
  for (std::size_t at = 0, nl; (nl = text.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.out.substr(at, nl - at));
  // Stops the test here if there is too little output: the steps below remove one line and then
  // compare with the first.
  ASSERT_GT(lines.size(), 2u);
  // The trial balance is the last line and has a width of its own.
  lines.pop_back();
  for (const std::string& line : lines) EXPECT_EQ(width(line), width(lines[0])) << line;

  RunResult unknown = run_keldrune(dir.path(), "", {"--list", "accounts", "--codepage", "1252"});
  EXPECT_EQ(unknown.status, 16);
  EXPECT_TRUE(contains(unknown.err, "keldrune: Not a code page this system knows: 1252")) << unknown.err;
}

// ---------------------------------------------------------------- JSON and CSV

// A JSON value as the CSV writes the same field.
std::string as_csv(const Json& value, const std::string& key) {
  // Covers the amounts that are not finite as well: they are strings such as nan in the JSON and
  // pass through unchanged.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  // Amounts are written with decimals, so the parser reads even 0.00 as a float. That alone tells
  // them from counts and record numbers, and the field's name is not needed.
  if (value.is_number_float()) return amount_form(value.get<double>());
  // These two are four hexadecimal digits in the CSV and plain numbers in the JSON: 32770 gives
  // 8002. A negative -32766 would become ffff8002, be cut to seven digits by the buffer and fail
  // to match.
  if (key == "flags" || key == "status") {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", value.get<unsigned>());
    return hex;
  }
  // Whole numbers are what is left. A null, an array or an object makes get throw, which fails the
  // test.
  return std::to_string(value.get<long long>());
}

TEST(ListJson, EveryListingIsTheCsvOfTheSameBooks) {
  TempDir dir;
  Ledger books = sample_books();
  // JSON has no number for NaN or infinity, so these two values force the string form that is
  // checked at the end of the test.
  books.accounts[3].month_balance = std::numeric_limits<double>::quiet_NaN();
  books.accounts[4].ytd_balance = -std::numeric_limits<double>::infinity();
  // Holds what the two forms must each quote in their own way: a comma and quotation marks for the
  // CSV, quotation marks and a backslash for the JSON, and a byte above 0x7f to convert.
  set_text(books.accounts[5].name, "A \"Q\", \x9a\\");
  // Sets the top bit of a signed 16-bit field, so a form that let the sign through would differ
  // from the other. The cast is needed because 0x8002 is beyond the range of int16_t.
  books.transactions[0].flags = static_cast<std::int16_t>(0x8002);
  books.write(dir.path());
  const std::vector<std::vector<std::string>> listings = {
      {"control"}, {"accounts"}, {"transactions", "--all"}, {"vouchers"}, {"journal", "5000"}, {"voucher", "1"}};
  for (const auto& what : listings) {
    SCOPED_TRACE(what[0]);
    std::vector<std::string> args = {"--list"};
    args.insert(args.end(), what.begin(), what.end());
    std::vector<std::string> csv_args = args, json_args = args;
    csv_args.push_back("--csv");
    json_args.push_back("--json");
    RunResult csv = run_keldrune(dir.path(), "", csv_args);
    RunResult json = run_keldrune(dir.path(), "", json_args);
    // Both runs must have succeeded before their output is parsed, since the parser throws on text
    // that is not JSON.
    ASSERT_EQ(csv.status, 0) << csv.err;
    ASSERT_EQ(json.status, 0) << json.err;
    // The recovery flag is still set here, so both forms must give the same warning, and give it
    // on standard error where it cannot spoil the document.
    EXPECT_EQ(json.err, csv.err);
    Json document = Json::parse(json.out);
    std::vector<std::vector<std::string>> rows = parse_csv(csv.out);
    ASSERT_TRUE(document.is_array());
    ASSERT_FALSE(rows.empty());
    // The CSV has one row more, its header.
    ASSERT_EQ(document.size() + 1, rows.size());
    // Without this an empty listing would pass, as the loops below would compare nothing.
    ASSERT_GE(document.size(), 1u);
    const std::vector<std::string>& header = rows[0];
    for (std::size_t r = 0; r < document.size(); ++r) {
      const Json& object = document[r];
      // With equal counts and each column found as a key below, the object can hold no key that
      // the CSV lacks.
      ASSERT_EQ(object.size(), header.size()) << "row " << r;
      for (std::size_t f = 0; f < header.size(); ++f) {
        // Has to stop the test on failure: reading a missing key from a const object is undefined.
        ASSERT_TRUE(object.contains(header[f])) << header[f];
        const Json& value = object[header[f]];
        // The one field whose key is not its column: the control listing's value.
        std::string key = header[f] == "value" ? object["field"].get<std::string>() : header[f];
        EXPECT_EQ(as_csv(value, key), rows[r + 1][f]) << "row " << r << ", " << key;
      }
    }
    // Account numbers stay strings, whatever they look like.
    for (const Json& object : document)
      for (const char* key : {"number", "account", "master_number"})
        if (object.contains(key) && what[0] != "vouchers") {
          // The vouchers listing is left out because its number is the voucher's own and is a JSON
          // number. An account number read as a number would lose its form: 1000.10 and 1000.1
          // would be one and the same.
          EXPECT_TRUE(object[key].is_string()) << key;
        }
  }
  // Amounts as printed: two decimals, and the non-finite ones as strings.
  RunResult accounts = run_keldrune(dir.path(), "", {"--list", "accounts", "--json"});
  EXPECT_TRUE(contains(accounts.out, "\"month_balance\":\"nan\"")) << accounts.out;
  EXPECT_TRUE(contains(accounts.out, "\"ytd_balance\":\"-inf\"")) << accounts.out;
  // Looked for in the raw text because 0.00 and 0.0 are the same number once parsed. The comma
  // shows that nothing follows the two decimals.
  EXPECT_TRUE(contains(accounts.out, "\"ytd_balance\":0.00,")) << accounts.out;
}

// The count line's numbers, the report and the status of --check, and of
// --check --json on the same books.
TEST(CheckJson, IsTheCheckOfTheSameBooks) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"the sample", nullptr},
      {"sound books", [](const std::string& d) {
         // Replaces the sample books, already written to the directory, with a sound ledger.
         Ledger b;
         b.add_standard_accounts();
         b.make_sound();
         b.write(d);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    sample_books().write(dir.path());
    // The sample case has no function, and calling an empty std::function would throw.
    if (c.damage) c.damage(dir.path());
    RunResult text = run_keldrune(dir.path(), "", {"--check"});
    RunResult json = run_keldrune(dir.path(), "", {"--check", "--json"});
    // Compared with the text form and not with a fixed number, so that one loop serves books with
    // and without changes.
    EXPECT_EQ(json.status, text.status);
    EXPECT_EQ(json.err, "");
    Json d = Json::parse(json.out);
    EXPECT_EQ(d["status"], text.status);
    // Null means that the check ran through; a check that stops early puts its reason here.
    EXPECT_TRUE(d["end"].is_null());
    // The text form: the report, a blank line when there was one, the count line.
    std::string report;
    // Puts a newline before each line but the first. The first is known by its address, because an
    // empty report does not prove that no line was added: the lines "" and "A" must give a newline
    // and then A.
    for (const Json& line : d["report"]) report += (report.empty() && &line == &d["report"].front() ? "" : "\n") + line.get<std::string>();
    // The search starts before the closing newline, so it finds the end of the line before the
    // last. When there is only one line it finds nothing, and npos + 1 is 0, which takes the whole
    // text.
    std::string count_line = text.out.substr(text.out.rfind('\n', text.out.size() - 2) + 1);
    EXPECT_EQ(text.out, report + (report.empty() ? "" : "\n") + count_line);
    const Json& changes = d["changes"];
    // "... change A account records, T transaction records[,| and] V voucher records ..."
    int counts[3] = {0, 0, 0};
    // The singular with its leading space also matches the plural, so one noun serves for 1 and
    // for 5 records.
    const char* nouns[] = {" account record", " transaction record", " voucher record"};
    for (int i = 0; i < 3; ++i) {
      std::size_t at = count_line.find(nouns[i]);
      // A kind of record that the line does not mention counts as 0 changes.
      if (at == std::string::npos) continue;
      // Goes back from the noun to the space before the number: in "change 2 account records" the
      // digits between the two spaces give 2.
      std::size_t start = count_line.rfind(' ', at - 1) + 1;
      counts[i] = std::stoi(count_line.substr(start, at - start));
    }
    EXPECT_EQ(changes["accounts"], counts[0]);
    EXPECT_EQ(changes["transactions"], counts[1]);
    EXPECT_EQ(changes["vouchers"], counts[2]);
    EXPECT_EQ(changes["control"], contains(count_line, "the control record"));
  }
}

TEST(CheckJson, AnEarlyEndIsInTheDocumentAndOnStandardError) {
  TempDir dir;
  sample_books().write(dir.path());
  fs::remove(dir / "KVOUCH.DAT");
  RunResult r = run_keldrune(dir.path(), "", {"--check", "--json"});
  EXPECT_EQ(r.status, 8);
  // Only the beginning is fixed here; the explanation after it is left open.
  EXPECT_TRUE(r.err.starts_with("\nCan't open KVOUCH.DAT\nkeldrune: ")) << r.err;
  Json d = Json::parse(r.out);
  // A check that cannot open the books still writes a complete document. Its changes are null and
  // not zeros, because nothing was counted. Comparing parsed values leaves spacing and the order
  // of keys free.
  EXPECT_EQ(d, Json::parse(R"({"status": 8, "changes": null, "report": [], "end": "Can't open KVOUCH.DAT",
                              "report_file": null})"));
}

// ---------------------------------------------------------------- the log

TEST(RepairLog, EachRepairAndUndoAppendsABlock) {
  TempDir dir;
  sample_books().write(dir.path());
  // Neither a check nor a listing writes it.
  ASSERT_EQ(run_keldrune(dir.path(), "", {"--check"}).status, 4);
  ASSERT_EQ(run_keldrune(dir.path(), "", {"--list", "accounts"}).status, 0);
  EXPECT_FALSE(fs::exists(dir / "keldrune.log"));
  // Nor does q at the prompt.
  ASSERT_EQ(run_keldrune(dir.path(), "q").status, 0);
  EXPECT_FALSE(fs::exists(dir / "keldrune.log"));

  // Enter at the prompt starts the repair that q turned down above. The three runs from here on
  // each add one block, in this order.
  RunResult repair = run_keldrune(dir.path(), "\n");
  ASSERT_EQ(repair.status, 0);
  RunResult undo = run_keldrune(dir.path(), "", {"--undo"});
  ASSERT_EQ(undo.status, 0);
  // A second undo finds nothing to put back and ends with status 8, yet it is logged like the
  // others.
  RunResult nothing = run_keldrune(dir.path(), "", {"--undo"});
  ASSERT_EQ(nothing.status, 8);

  std::vector<std::vector<std::string>> blocks = log_blocks(dir.path());
  ASSERT_EQ(blocks.size(), 3u);
  std::string where = "directory: " + fs::canonical(dir.path()).string();
  std::vector<std::string> findings = {"findings:"};
  for (const char* line : {"Voucher 77 is missing", "Transaction 3 is orphaned",
                           "Placing bad transactions under Voucher number 5"})
    findings.push_back(std::string("  ") + line);
  // Each list begins at a block's second line, as the date is checked by its shape. The undo has
  // the same counts as the repair, since it puts back the same records.
  const std::vector<std::string> expected[] = {
      {where, "version: Version 2.5  4/12/90", "mode: repair", "rounds: 1",
       "changed: 2 account records, 5 transaction records, 3 voucher records, control record changed",
       "status: 0", "message:", "  Recovery complete: the report is in keldrune.prn"},
      {where, "version: Version 2.5  4/12/90", "mode: undo", "rounds: 1",
       "changed: 2 account records, 5 transaction records, 3 voucher records, control record changed",
       "status: 0", "message:", "  The books are as they were before the last repair"},
      {where, "version: Version 2.5  4/12/90", "mode: undo", "rounds: 1",
       "changed: 0 account records, 0 transaction records, 0 voucher records, control record unchanged",
       "status: 8", "message:", "  There is nothing to undo"},
  };
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE(b);
    const std::vector<std::string>& block = blocks[b];
    // The extra line is the date. This also keeps the ranges taken from the block below within its
    // end.
    ASSERT_GE(block.size(), expected[b].size() + 1);
    // date: YYYY-MM-DDTHH:MM:SSZ
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    // Must hold before the loop, which reads one character of the line for each character of the
    // shape. The 6 is the length of "date: ".
    ASSERT_EQ(block[0].size(), 6 + shape.size()) << block[0];
    EXPECT_EQ(block[0].substr(0, 6), "date: ");
    for (std::size_t i = 0; i < shape.size(); ++i) {
      char c = block[0][6 + i];
      // A d in the shape stands for any digit and every other character for itself. The cast is
      // needed because isdigit is undefined for a negative char.
      EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == shape[i]) << block[0];
    }
    EXPECT_EQ(std::vector<std::string>(block.begin() + 1, block.begin() + 1 + static_cast<long>(expected[b].size())),
              expected[b]);
  }
  // The repair's findings are the report's lines.
  std::vector<std::string> logged(blocks[0].begin() + 9, blocks[0].end());
  EXPECT_EQ(logged.front(), "findings:");
  for (const std::string& line : findings)
    EXPECT_NE(std::find(logged.begin(), logged.end(), line), logged.end()) << line;
  // The heading and eight lines under it; the three lines looked for above are only some of them.
  EXPECT_EQ(logged.size(), 9u);
  // The date and the eight expected lines, so an undo has no findings.
  EXPECT_EQ(blocks[1].size(), 9u);
}

// A repair that first rolls back an interrupted one says so, and counts its
// own changes from the books as the rollback left them.
TEST(RepairLog, ARollbackFirstIsInTheMessage) {
  TempDir dir;
  sample_books().write(dir.path());
  ASSERT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 0);
  mark_undo_interrupted(dir.path());
  ASSERT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 0);
  std::vector<std::vector<std::string>> blocks = log_blocks(dir.path());
  // The rollback has no block of its own; it is told in the message of the repair that made it.
  ASSERT_EQ(blocks.size(), 2u);
  const std::vector<std::string>& b = blocks[1];
  ASSERT_GE(b.size(), 10u);
  // The same counts as for a repair of the untouched sample. Counted from the books as this run
  // found them, already repaired, they would all be 0.
  EXPECT_EQ(b[5], "changed: 2 account records, 5 transaction records, 3 voucher records, control record changed");
  EXPECT_EQ(std::vector<std::string>(b.begin() + 7, b.begin() + 10),
            (std::vector<std::string>{"message:", "  An interrupted repair was undone",
                                      "  Recovery complete: the report is in keldrune.prn"}));
}

TEST(RepairLog, AChangeByHandIsLoggedAndADeclinedOneIsNot) {
  TempDir dir;
  sample_books().write(dir.path());
  // Answering n is no error, so the status is 0; only the missing log shows that the change was
  // not made.
  EXPECT_EQ(run_keldrune(dir.path(), "n", {"--set", "account", "1", "name=CASH"}).status, 0);
  EXPECT_FALSE(fs::exists(dir / "keldrune.log"));
  EXPECT_EQ(run_keldrune(dir.path(), "", {"--set", "account", "1", "name=CASH", "--yes"}).status, 0);
  std::vector<std::vector<std::string>> blocks = log_blocks(dir.path());
  ASSERT_EQ(blocks.size(), 1u);
  const std::vector<std::string>& b = blocks[0];
  EXPECT_NE(std::find(b.begin(), b.end(), "mode: set"), b.end());
  // One record is written in the singular, and zero in the plural.
  EXPECT_NE(std::find(b.begin(), b.end(), "changed: 1 account record, 0 transaction records, 0 voucher records, control record unchanged"), b.end());
  EXPECT_NE(std::find(b.begin(), b.end(), "  account 1 name=CASH"), b.end());
}

TEST(RepairLog, AFailedRunIsLoggedWithItsMessage) {
  TempDir dir;
  sample_books().write(dir.path());
  // Shorter than its header: the control record cannot be read.
  cut(dir / "KCTRL.DAT", 100);
  RunResult r = run_keldrune(dir.path(), "", {"-y"});
  ASSERT_EQ(r.status, 1);
  std::vector<std::vector<std::string>> blocks = log_blocks(dir.path());
  ASSERT_EQ(blocks.size(), 1u);
  const std::vector<std::string>& b = blocks[0];
  EXPECT_NE(std::find(b.begin(), b.end(), "status: 1"), b.end());
  EXPECT_NE(std::find(b.begin(), b.end(), "  Keldrune has experienced an internal system error"), b.end());
  // The message takes two lines in the log, each indented by two spaces.
  EXPECT_NE(std::find(b.begin(), b.end(), "  while attempting to run Couldn't read control file"), b.end());
  // A run that could not open the books changed none of them.
  fs::remove(dir / "keldrune.log");
  // Puts back the whole control file, so that the missing transactions file is the only thing
  // wrong. The log was removed so that the next run's block stands alone.
  sample_books().write(dir.path());
  fs::rename(dir / "KTRANS.DAT", dir / "KTRANS.OLD");
  EXPECT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 1);
  blocks = log_blocks(dir.path());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0][5], "changed: 0 account records, 0 transaction records, 0 voucher records, control record unchanged");
  EXPECT_NE(std::find(blocks[0].begin(), blocks[0].end(), "  Can't open KTRANS.DAT"), blocks[0].end());
  // A run that cannot get into the books logs nothing there.
  fs::remove(dir / "keldrune.log");
  fs::remove(dir / "kconfig.dat");
  // KTRANS.DAT is still away, and that failure was logged just above. No log this time shows that
  // a run without kconfig.dat ends earlier, before it would write one.
  EXPECT_EQ(run_keldrune(dir.path(), "", {"-y"}).status, 1);
  EXPECT_FALSE(fs::exists(dir / "keldrune.log"));
}

TEST(RepairLog, ALogThatCannotBeWrittenIsAWarningOnly) {
  TempDir dir;
  TempDir elsewhere;
  sample_books().write(dir.path());
  // The link's target does not exist, so a program that followed the link would create it, and the
  // check on target.log below would show that.
  fs::create_symlink(elsewhere / "target.log", dir / "keldrune.log");
  RunResult r = run_keldrune(dir.path(), "", {"-y"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "keldrune: warning: keldrune.log is a symbolic link\n");
  EXPECT_FALSE(fs::exists(elsewhere / "target.log"));
  EXPECT_EQ(read_control(dir.path()).recovery_flag, 0);  // the repair stands
  // The undo file is kept as after any other repair that changed the books, so the run can still
  // be undone.
  EXPECT_TRUE(fs::exists(dir / "keldrune.undo"));
}

// ---------------------------------------------------------------- usage

TEST(OutputOptions, WrongCombinationsAreUsageErrors) {
  TempDir dir;
  sample_books().write(dir.path());
  Snapshot before = snapshot(dir.path());
  const struct {
    std::vector<std::string> args;
    // The beginning of the message after the program's name; what follows it is left free.
    const char* error;
  } cases[] = {
      {{"--list", "accounts", "--all"}, "--all goes with --list transactions"},
      {{"--list", "journal", "1000", "--all"}, "--all goes with --list transactions"},
      {{"--list", "accounts", "--csv", "--json"}, "only one of --csv and --json at a time"},
      {{"--json"}, "--json goes with --list or --check"},
      {{"--undo", "--json"}, "--json goes with --list or --check"},
      {{"--check", "--codepage", "850"}, "--codepage goes with --list or --check --json"},
      {{"--list", "accounts", "--codepage"}, "--codepage needs CP"},
      {{"--list", "accounts", "--codepage", "CP850"}, "Not a code page this system knows: CP850"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    RunResult r = run_keldrune(dir.path(), "", c.args);
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.err.rfind(std::string("keldrune: ") + c.error, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(snapshot(dir.path()) == before);
  // The options refused above are accepted where they belong, so it is the combination that is
  // refused and not the option.
  EXPECT_EQ(run_keldrune(dir.path(), "", {"--list", "transactions", "--all", "--json"}).status, 0);
  // The help names the status a missing account or voucher gives.
  RunResult help = run_keldrune(dir.path(), "", {"--help"});
  // The newline is part of the text looked for, so wrapping the help at another word fails this
  // check.
  EXPECT_TRUE(contains(help.out, "16 usage error, or --list found no such account\nor voucher.")) << help.out;
}

}  // namespace
}  // namespace keldrune::testing
