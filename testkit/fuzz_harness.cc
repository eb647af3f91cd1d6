#include "testkit/fuzz_harness.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "ledger/disk.h"
#include "ledger/open_files.h"
#include "ledger/undo_books.h"
#include "ledger/undo_file.h"
#include "passes/repair.h"
#include "passes/rounds.h"
#include "run/console.h"
#include "run/run.h"
#include "support/messages.h"
#include "support/run_end.h"
#include "testkit/memory_disk.h"
#include "testkit/memory_disk.h"

namespace keldrune::fuzzing {
namespace {

constexpr std::size_t caps[5] = {config_cap, control_cap, accounts_cap, transactions_cap, vouchers_cap};

std::vector<std::uint8_t>* file_of(InputFiles& files, int i) {
  std::vector<std::uint8_t>* all[5] = {&files.config, &files.control, &files.accounts, &files.transactions,
                                       &files.vouchers};
  return all[i];
}

// Empty account slot `slot` as sound books hold it: number 0, every link -1
// but the free list's, which goes on to the next slot.
std::vector<std::uint8_t> empty_slot(int slot) {
  AccountRecord a;
  a.first_transaction = a.last_transaction = a.next_detail = a.prev_detail = -1;
  a.next_free = static_cast<std::int16_t>(slot + 1 < account_slots ? slot + 1 : -1);
  std::vector<std::uint8_t> out(account_record_size);
  encode(a, out.data());
  return out;
}

constexpr std::size_t full_accounts = static_cast<std::size_t>(account_slots) * account_record_size;

// Stops a run that has read more records than any bounded walk needs. Not a
// RunEnd: nothing of the program may catch it.
struct OverBudget {};

// Whole records of the ledger files as they stand (a run may grow them).
std::uint64_t records_in(const Store& store) {
  return static_cast<std::uint64_t>(store.whole_records(Stream::accounts, account_record_size) +
                                    store.whole_records(Stream::transactions, transaction_record_size) +
                                    store.whole_records(Stream::vouchers, voucher_record_size));
}

// The report stream: a file in memory with a descriptor of its own, so that
// syncing it behaves as on a real file.
struct ReportFile {
  ReportFile() {
    int fd = ::memfd_create("keldrune.prn", MFD_CLOEXEC);
    if (fd >= 0) stream = ::fdopen(fd, "w+");
    if (stream == nullptr) {
      std::fprintf(stderr, "keldrune_fuzz: no memory file for the report\n");
      std::abort();
    }
  }
  ~ReportFile() { std::fclose(stream); }
  std::string text() {
    std::fflush(stream);
    struct stat st {};
    ::fstat(fileno(stream), &st);
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(fileno(stream), out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  std::FILE* stream = nullptr;
};

struct ScreenFile {
  ScreenFile() : stream(::open_memstream(&buffer, &size)) {}
  ~ScreenFile() {
    std::fclose(stream);
    std::free(buffer);
  }
  std::string text() {
    std::fflush(stream);
    return {buffer, size};
  }
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream;
};

// What `main` does from opening the books to the closing line, with the
// configuration and ledger files taken from memory and the key answered
// with Enter: the files attached as `open_files` attaches them, opened on
// the disk's twin; after the prompt the program's own repair, written back
// to them (the undo file, which needs a directory, is left out).
RunEnd recover(Run& run, const InputFiles& in, std::unique_ptr<RecordFile> (&files)[4], std::FILE* report,
               int rounds) {
  Store& store = run.store;
  Console& console = run.console;
  if (in.config.size() < config_record_size + path_block_size) config_too_short(in.config.size());
  decode(in.config.data(), store.config);
  // Named as a sound configuration names them.
  store.attach(Stream::control, std::move(files[0]), "KCTRL.DAT");
  read_control_record(store);
  store.attach(Stream::accounts, std::move(files[1]), "KACCTS.DAT");
  store.attach(Stream::transactions, std::move(files[2]), "KTRANS.DAT");
  store.attach(Stream::vouchers, std::move(files[3]), "KVOUCH.DAT");
  console.clear_screen();
  console.print("%s", message_text(Message::printer_prompt).c_str());

  RepairSteps steps;
  steps.open_report = [report](Run& r) { r.report.attach(report); };
  // The books, then the report of a repair that finished.
  steps.write_back = [&run](Store& books, bool finished,
                            const std::function<void()>&) -> std::optional<std::string> {
    if (std::optional<std::string> failed = plain_write_back(books, finished)) return failed;
    if (!finished) return std::nullopt;
    if (run.report.printed == 1) run.report.form_feed();
    if (!run.report.sync()) fatal_error(Message::write_report, message_text(Message::report_unwritten));
    return std::nullopt;
  };
  steps.rounds = rounds;
  steps.report_name = "keldrune.prn";
  return repair(run, steps);
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string differences(const Outcome& a, const Outcome& b) {
  std::string out;
  auto note = [&](bool same, const char* what) {
    if (!same) out += out.empty() ? what : std::string(", ") + what;
  };
  note(a.status == b.status, "status");
  note(a.message == b.message, "message");
  note(a.beep == b.beep, "beep");
  note(a.screen == b.screen, "screen");
  note(a.report == b.report, "report");
  note(a.files.control == b.files.control, "control file");
  note(a.files.accounts == b.files.accounts, "accounts file");
  note(a.files.transactions == b.files.transactions, "transactions file");
  note(a.files.vouchers == b.files.vouchers, "vouchers file");
  note(a.reads == b.reads, "record reads");
  note(a.over_budget == b.over_budget && a.escaped == b.escaped, "ending");
  return out;
}

// The rounds a --repeat screen shows: one, and one per round line.
int rounds_shown(const std::string& screen) {
  int rounds = 1;
  const std::string round_line = "\r\n" + message_text(Message::round_begins, {""});
  for (std::size_t at = screen.find(round_line); at != std::string::npos; at = screen.find(round_line, at + 1))
    ++rounds;
  return rounds;
}

// A report without its closing form feed: one round's findings.
std::string findings_of(const std::string& report) {
  return ends_with(report, "\f") ? report.substr(0, report.size() - 1) : report;
}

// --repeat against the same number of plain runs in a row: the same books,
// the same ending, and each run's findings one after the other, with one
// form feed at the end of a run that completes; a run that ends early, its
// report as it stands.
std::optional<std::string> repeat_mismatch(const InputFiles& files) {
  Outcome repeated = run_in_memory(files, default_reads_per_record, most_rounds);
  if (std::optional<std::string> why = bad_ending(repeated, files)) return "--repeat: " + *why;
  if (repeated.over_budget || !repeated.escaped.empty()) return std::nullopt;
  const int rounds = rounds_shown(repeated.screen);
  if (rounds > most_rounds) return "--repeat ran " + std::to_string(rounds) + " rounds";
  const std::string hint = message_text(Message::second_run_hint) + "\r\n";
  Outcome run, before;
  run.files = files;
  std::string findings;
  for (int k = 1; k <= rounds; ++k) {
    before = run;
    run = run_in_memory(before.files);
    if (run.over_budget || !run.escaped.empty()) return std::nullopt;
    // A run that ends early keeps its report as it stands (a pass that
    // ends it may have fed the page itself).
    findings += k == rounds && run.status != 0 ? run.report : findings_of(run.report);
    // A round that ends early is the last; every round before the last but
    // one was followed by one that found more, which the hint foretold.
    if (run.status != 0 && k < rounds) return "--repeat went on after round " + std::to_string(k) + " ended early";
    if (k + 2 <= rounds && !ends_with(run.screen, hint))
      return "run " + std::to_string(k) + " of " + std::to_string(rounds) + " without the hint";
  }
  if (rounds < most_rounds && run.status == 0) {
    // The last round found nothing more, so the run before it had no hint.
    InputFiles flagless = run.files;
    for (std::size_t i = 58; i < 60 && i < flagless.control.size() && i < before.files.control.size(); ++i)
      flagless.control[i] = before.files.control[i];
    if (!run.report.empty() || !(flagless == before.files)) return "--repeat stopped after a round that found more";
    if (rounds > 1 && ends_with(before.screen, hint)) return "the hint before a run that found nothing";
  }
  if (run.status == 0 && !findings.empty()) findings += '\f';
  std::string out;
  auto note = [&](bool same, const char* what) {
    if (!same) out += out.empty() ? what : std::string(", ") + what;
  };
  note(repeated.status == run.status, "status");
  note(repeated.message == run.message, "message");
  note(repeated.report == findings, "report");
  note(repeated.files == run.files, "files");
  if (!out.empty()) return "--repeat and " + std::to_string(rounds) + " runs in a row differ: " + out;
  return std::nullopt;
}

// The ledger files' names on the disk's twin, as sound books name them.
const char* const ledger_names[4] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};

// The books of `in` on the disk's twin: kconfig.dat (its paths set to the
// names above) and the four ledger files.
void put_books(testing::MemoryDisk& disk, const InputFiles& in) {
  std::vector<std::uint8_t> config = in.config;
  PathBlock paths;
  decode(config.data() + config_record_size, paths);
  set_text(paths.control_path, ledger_names[0]);
  set_text(paths.accounts_path, ledger_names[1]);
  set_text(paths.transactions_path, ledger_names[2]);
  set_text(paths.vouchers_path, ledger_names[3]);
  encode(paths, config.data() + config_record_size);
  disk.put(config_file_name, config);
  disk.put(ledger_names[0], in.control);
  disk.put(ledger_names[1], in.accounts);
  disk.put(ledger_names[2], in.transactions);
  disk.put(ledger_names[3], in.vouchers);
}

std::array<std::vector<std::uint8_t>, 4> books_on(const testing::MemoryDisk& disk) {
  std::array<std::vector<std::uint8_t>, 4> out;
  for (std::size_t i = 0; i < 4; ++i) out[i] = disk.bytes(ledger_names[i]).value_or(std::vector<std::uint8_t>{});
  return out;
}

// The plain run from opening the books to the write-back, on the disk in use:
// the report and the undo file made as `main` makes them, the books written
// back with the undo file. False when the run read past its budget or let
// out something else than its own ending: then there is nothing to compare.
bool repair_on_disk(std::uint64_t reads_per_record) {
  ScreenFile screen;
  Console console(screen.stream, false);
  Run run(console);
  std::uint64_t reads = 0;
  std::uint64_t budget = read_budget(0, reads_per_record);
  run.store.read_hook = [&](Stream, int) {
    if (++reads <= budget) return;
    budget = read_budget(records_in(run.store), reads_per_record);
    if (reads > budget) throw OverBudget{};
  };
  try {
    if (roll_back_interrupted_repair(1)) return true;
    open_files(run.store);
    RepairSteps steps;
    steps.open_report = [](Run& r) {
      std::string why;
      if (!r.report.open("keldrune.prn", why)) throw RunEnd(1, "no report");
    };
    steps.write_back = [&run](Store& books, bool finished,
                              const std::function<void()>& meanwhile) -> std::optional<std::string> {
      std::optional<Stream> failed;
      std::string error;
      const LastWrite write_report{[&] {
                                     if (finished && run.report.printed == 1) run.report.form_feed();
                                     return run.report.write_bytes();
                                   },
                                   [&] { return run.report.write_sync(); }};
      if (write_back_with_undo(books, undo_file_name, failed, error, write_report, meanwhile) == WriteBackResult::done)
        return std::nullopt;
      return error.empty() ? std::string("the write-back failed") : error;
    };
    repair(run, steps);
  } catch (const RunEnd&) {
  } catch (...) {
    return false;
  }
  return true;
}

// The repair on the disk's twin with one fault chosen from the input: a write
// that fails, one torn, or the power cut at a write (what was not synced is
// lost); then the next run, which rolls back what the undo file marks
// unfinished. The books must be as they were, or as the same repair without
// the fault left them.
std::optional<std::string> fault_mismatch(const InputFiles& in) {
  if (in.config.size() < config_record_size + path_block_size) return std::nullopt;
  const std::uint64_t reads_per_record = 2 * default_reads_per_record;
  testing::MemoryDisk clean;
  int writes = 0;
  {
    UseDisk use(clean);
    put_books(clean, in);
    if (!repair_on_disk(reads_per_record)) return std::nullopt;
    writes = clean.calls(testing::DiskCall::write);
  }
  if (writes == 0) return std::nullopt;
  const std::array<std::vector<std::uint8_t>, 4> original = {in.control, in.accounts, in.transactions, in.vouchers};
  const std::array<std::vector<std::uint8_t>, 4> repaired = books_on(clean);

  const std::vector<std::uint8_t> input = join_input(in);
  const std::uint64_t pick = checksum64(input.data(), input.size());
  const int nth = 1 + static_cast<int>(pick % static_cast<std::uint64_t>(writes));
  const int how = static_cast<int>((pick >> 32) % 3);
  static const char* const hows[] = {"failing", "torn", "a power cut at"};
  const std::string fault = std::string(hows[how]) + " write " + std::to_string(nth) + " of " + std::to_string(writes);

  testing::MemoryDisk disk;
  UseDisk use(disk);
  put_books(disk, in);
  if (how == 0) disk.fail(testing::DiskCall::write, nth);
  if (how == 1) disk.tear(nth, 1 + static_cast<std::size_t>((pick >> 40) % 64));
  if (how == 2) disk.cut_power(testing::DiskCall::write, nth, static_cast<std::size_t>((pick >> 40) % 64));
  if (!repair_on_disk(reads_per_record)) return std::nullopt;
  if (how == 2)
    disk.crash();
  else
    disk.end_process();
  disk.clear_faults();
  try {
    roll_back_interrupted_repair(1);
  } catch (const RunEnd& end) {
    return "with " + fault + ", the next run could not roll back: " + end.message();
  }
  disk.end_process();
  const std::array<std::vector<std::uint8_t>, 4> now = books_on(disk);
  if (now != original && now != repaired)
    return "with " + fault + " and the next run, the books are neither as they were nor as the repair left them";
  return std::nullopt;
}

}  // namespace

InputFiles split_input(const std::uint8_t* data, std::size_t size) {
  InputFiles files;
  std::size_t at = input_header_size;
  for (int i = 0; i < 5; ++i) {
    std::uint32_t length = 0;
    for (int b = 0; b < 4; ++b) {
      std::size_t k = static_cast<std::size_t>(i * 4 + b);
      if (k < size) length |= static_cast<std::uint32_t>(data[k]) << (8 * b);
    }
    const bool fill = i == 2 && (length & fill_accounts_bit) != 0;
    if (i == 2) length &= ~fill_accounts_bit;
    std::size_t left = size > at ? size - at : 0;
    std::size_t n = std::min({static_cast<std::size_t>(length), caps[i], left});
    if (n > 0) file_of(files, i)->assign(data + at, data + at + n);
    at += n;
    if (fill && n < full_accounts) {
      for (std::size_t p = n; p < full_accounts;) {
        std::vector<std::uint8_t> empty = empty_slot(static_cast<int>(p / account_record_size));
        for (std::size_t b = p % account_record_size; b < account_record_size; ++b, ++p)
          files.accounts.push_back(empty[b]);
      }
    }
  }
  return files;
}

std::vector<std::uint8_t> join_input(const InputFiles& files) {
  InputFiles copy = files;
  std::vector<std::uint8_t> out(input_header_size);
  for (int i = 0; i < 5; ++i) {
    std::vector<std::uint8_t>& f = *file_of(copy, i);
    if (f.size() > caps[i]) f.resize(caps[i]);
    auto length = static_cast<std::uint32_t>(f.size());
    if (i == 2 && f.size() == full_accounts) {
      while (!f.empty()) {
        std::vector<std::uint8_t> empty = empty_slot(static_cast<int>(f.size() / account_record_size) - 1);
        if (!std::equal(empty.begin(), empty.end(), f.end() - account_record_size)) break;
        f.resize(f.size() - account_record_size);
      }
      length = static_cast<std::uint32_t>(f.size()) | fill_accounts_bit;
    }
    for (int b = 0; b < 4; ++b) out[static_cast<std::size_t>(i * 4 + b)] = static_cast<std::uint8_t>(length >> (8 * b));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::uint64_t read_budget(std::uint64_t records, std::uint64_t reads_per_record) {
  return reads_per_record * (records + static_cast<std::uint64_t>(account_slots));
}

Outcome run_in_memory(const InputFiles& in, std::uint64_t reads_per_record, int rounds) {
  Outcome out;
  out.files = in;
  ScreenFile screen;
  ReportFile report;
  Console console(screen.stream, false);
  // Named as `recover` attaches them.
  const char* const names[4] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};
  testing::MemoryDisk memory;
  memory.put(names[0], in.control);
  memory.put(names[1], in.accounts);
  memory.put(names[2], in.transactions);
  memory.put(names[3], in.vouchers);
  std::unique_ptr<RecordFile> owned[4];
  for (int i = 0; i < 4; ++i) owned[i] = memory.open(names[i], open_for_update);
  {
    Run run(console);
    // The books may grow during the run: the budget follows them. A plain
    // run has the hint's round after it.
    reads_per_record *= static_cast<std::uint64_t>(rounds == 1 ? 2 : rounds);
    std::uint64_t budget = read_budget(0, reads_per_record);
    run.store.read_hook = [&](Stream, int) {
      if (++out.reads <= budget) return;
      budget = read_budget(records_in(run.store), reads_per_record);
      if (out.reads > budget) throw OverBudget{};
    };
    try {
      RunEnd end(0, "");
      try {
        end = recover(run, in, owned, report.stream, rounds);
      } catch (const RunEnd& e) {
        // Before the passes.
        end = e;
      }
      out.status = end.status();
      out.message = end.message();
      out.explanation = end_explanation(end.cause(), end.next(),
                                        end.write_failed()       ? BooksLeft::write_failed
                                        : run.store.wrote_back() ? BooksLeft::written
                                                                 : BooksLeft::not_written);
      out.beep = end.beep();
      if (end.beep()) console.beep();
    } catch (const OverBudget&) {
      out.over_budget = true;
    } catch (const std::exception& e) {
      out.escaped = std::string("std::exception: ") + e.what();
    } catch (...) {
      out.escaped = "an exception of another type";
    }
    // What the run left.
    out.files.control = *memory.bytes(names[0]);
    out.files.accounts = *memory.bytes(names[1]);
    out.files.transactions = *memory.bytes(names[2]);
    out.files.vouchers = *memory.bytes(names[3]);
  }
  // The dots the console still holds are the screen's too.
  console.flush();
  out.screen = screen.text();
  out.report = report.text();
  return out;
}

std::vector<std::string> known_messages(const InputFiles& files) {
  std::vector<std::string> out;
  // Every name the table gives an internal error.
  for (const MessageEntry& e : message_table())
    if (e.where == Where::internal_error) out.push_back(fatal_message(e.id));
  // A finding on the report or the screen said it all.
  out.push_back("");
  out.push_back(message_text(Message::no_key));
  out.push_back(message_text(Message::cant_open, {config_file_name}));
  out.push_back(message_text(Message::cant_open, {message_text(Message::the_printer)}));
  if (files.config.size() >= config_record_size + path_block_size) {
    PathBlock paths;
    decode(files.config.data() + config_record_size, paths);
    for (const Bytes<path_entry_size>* p :
         {&paths.control_path, &paths.accounts_path, &paths.transactions_path, &paths.vouchers_path})
      out.push_back(message_text(Message::cant_open, {text_of(*p)}));
  }
  return out;
}

std::optional<std::string> bad_ending(const Outcome& o, const InputFiles& files) {
  if (!o.escaped.empty()) return "the run let out " + o.escaped;
  if (o.over_budget)
    return "the run read more than " + std::to_string(o.reads - 1) + " records: a walk that does not end";
  if (o.status == 0) {
    if (!o.message.empty() || o.beep) return "status 0 with a message: " + o.message;
    // The closing line, or the closing line and the hint.
    const std::string hint = message_text(Message::second_run_hint) + "\r\n";
    std::string screen = o.screen;
    if (ends_with(screen, "\r\n" + hint)) screen.resize(screen.size() - hint.size());
    const bool printed = ends_with(screen, message_text(Message::closing_printed, {"keldrune.prn"}) + "\r\n");
    if (!printed && !ends_with(screen, message_text(Message::closing_nothing) + "\r\n"))
      return "status 0 without the closing line";
    if (printed != !o.report.empty()) return "the closing line does not match the report";
    if (printed && o.report.back() != '\f') return "a printed report without its form feed";
    if (o.files.control.size() < control_record_size || o.files.control[58] != 0 || o.files.control[59] != 0)
      return "status 0 with the recovery flag left set";
    return std::nullopt;
  }
  if (o.status != 1) return "status " + std::to_string(o.status);
  // Every early end says why, on lines of the program's own.
  if (o.explanation.empty()) return "status 1 with nothing to say why: \"" + o.message + "\"";
  for (std::size_t at = 0; at < o.explanation.size();) {
    std::size_t end = o.explanation.find('\n', at);
    if (o.explanation.compare(at, 10, "keldrune: ") != 0 || end == std::string::npos)
      return "an explanation line of another form: " + o.explanation;
    at = end + 1;
  }
  for (const std::string& m : known_messages(files)) {
    if (o.message == m) {
      const std::string_view cant_open = message_entry(Message::cant_open).format;
      if (o.beep != (m.rfind(cant_open.substr(0, cant_open.find("{}")), 0) == 0))
        return "a beep where none belongs, or none where one does";
      return std::nullopt;
    }
  }
  return "status 1 with a message the program does not have: \"" + o.message + "\"";
}

std::optional<std::string> check_files(const InputFiles& files) {
  Outcome first = run_in_memory(files);
  if (std::optional<std::string> why = bad_ending(first, files)) return "first run: " + *why;
  Outcome again = run_in_memory(files);
  if (!(again == first)) return "the same books ran differently the second time: " + differences(first, again);
  Outcome second = run_in_memory(first.files);
  if (std::optional<std::string> why = bad_ending(second, first.files))
    return "run on the books the first run left: " + *why;
  if (!first.over_budget && first.escaped.empty())
    if (std::optional<std::string> why = fault_mismatch(files)) return *why;
  return repeat_mismatch(files);
}

std::optional<std::string> check_input(const std::uint8_t* data, std::size_t size) {
  return check_files(split_input(data, size));
}

}  // namespace keldrune::fuzzing
