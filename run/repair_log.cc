#include "run/repair_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ledger/disk.h"
#include "ledger/open_files.h"
#include "run/command_line.h"
#include "support/code_page.h"
#include "support/messages.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

std::string records(int n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? " record" : " records");
}

// The report's texts hold names from the books, in the DOS code page.
const CodePage& log_code_page() {
  static const CodePage page = CodePage::named("437").value_or(CodePage{});
  return page;
}

// Each non-blank line of `text`, indented, its carriage return and form feeds
// dropped.
void add_block(std::string& out, const char* key, const std::string& text) {
  const std::size_t start = out.size();
  out += key;
  out += ":\n";
  bool any = false;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line.assign(text, at, end - at);
    at = end + 1;
    std::erase(line, '\f');
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    out += "  ";
    out += log_code_page().text(line);
    out += '\n';
    any = true;
  }
  // A block with no line has no heading either.
  if (!any) out.resize(start);
}

std::string system_error(const char* what) { return message_text(Message::named_reason, {what, std::strerror(errno)}); }

}  // namespace

BooksBytes loaded_bytes(const Store& store) {
  BooksBytes books;
  for (std::size_t i = 0; i < books.size(); ++i) books[i] = store.loaded(all_streams[i]);
  return books;
}

std::optional<BooksBytes> books_on_disk() {
  Store store;
  try {
    open_files(store, OpenMode::listing, LockKind::held);
  } catch (const RunEnd&) {
    return std::nullopt;
  }
  return loaded_bytes(store);
}

std::optional<BooksBytes> books_on_disk(const Store& store, const BooksBytes& before) {
  BooksBytes books;
  for (std::size_t i = 0; i < books.size(); ++i) {
    RecordFile* file = store.file(all_streams[i]);
    const std::size_t reach = std::max(before[i].size(), store.loaded(all_streams[i]).size());
    if (file == nullptr || !file->load(books[i], reach)) return std::nullopt;
  }
  return books;
}

namespace {

// changed_records(the file's first `reach` bytes, was, size), with the file
// read a piece at a time; -1 when it cannot be read.
int changed_on_disk(RecordFile& file, const std::vector<std::uint8_t>& was, std::size_t reach, std::size_t size) {
  const std::int64_t length = file.length();
  if (length < 0) return -1;
  const std::size_t now_size = std::min(reach, static_cast<std::size_t>(length));
  const std::size_t piece = std::max<std::size_t>(1, 65536 / size) * size;
  std::vector<std::uint8_t> now(std::min(piece, now_size));
  std::size_t held_from = 0, held = 0;
  int n = 0;
  for (std::size_t off = 0, longest = std::max(now_size, was.size()); off < longest; off += size) {
    if (off < now_size && off >= held_from + held) {
      held_from = off;
      held = std::min(piece, now_size - off);
      if (!file.read_at(static_cast<std::int64_t>(off), now.data(), held)) return -1;
    }
    std::size_t a = std::min(size, now_size > off ? now_size - off : 0);
    std::size_t b = std::min(size, was.size() > off ? was.size() - off : 0);
    if (a != b || (a != 0 && std::memcmp(now.data() + (off - held_from), was.data() + off, a) != 0)) ++n;
  }
  return n;
}

}  // namespace

std::optional<Changes> changes_on_disk(const Store& store) {
  int counts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const Stream s = all_streams[i];
    RecordFile* file = store.file(s);
    if (file == nullptr) return std::nullopt;
    const std::vector<std::uint8_t>& was = store.as_attached(s);
    const std::size_t size = s == Stream::accounts       ? account_record_size
                             : s == Stream::transactions ? transaction_record_size
                             : s == Stream::vouchers     ? voucher_record_size
                                                         : control_record_size;
    counts[i] = changed_on_disk(*file, was, std::max(was.size(), store.loaded(s).size()), size);
    if (counts[i] < 0) return std::nullopt;
  }
  auto at = [](Stream s) { return static_cast<std::size_t>(s); };
  Changes c;
  c.accounts = counts[at(Stream::accounts)];
  c.transactions = counts[at(Stream::transactions)];
  c.vouchers = counts[at(Stream::vouchers)];
  // The control file is one record at the most.
  c.control = counts[at(Stream::control)] != 0;
  return c;
}

Changes changes_between(const BooksBytes& before, const BooksBytes& after) {
  auto at = [](Stream s) { return static_cast<std::size_t>(s); };
  Changes c;
  c.accounts = changed_records(after[at(Stream::accounts)], before[at(Stream::accounts)], account_record_size);
  c.transactions =
      changed_records(after[at(Stream::transactions)], before[at(Stream::transactions)], transaction_record_size);
  c.vouchers = changed_records(after[at(Stream::vouchers)], before[at(Stream::vouchers)], voucher_record_size);
  c.control = after[at(Stream::control)] != before[at(Stream::control)];
  return c;
}

std::string format_log_entry(const RepairLogEntry& entry, std::time_t when, const std::string& directory) {
  char stamp[32];
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string out = std::string("date: ") + stamp + "\n";
  out += "directory: " + text_form(directory) + "\n";
  out += std::string("version: ") + version_line + "\n";
  out += "mode: " + entry.mode + "\n";
  out += "rounds: " + std::to_string(entry.rounds) + "\n";
  if (entry.changes) {
    const Changes& c = *entry.changes;
    out += "changed: " + records(c.accounts, "account") + ", " + records(c.transactions, "transaction") + ", " +
           records(c.vouchers, "voucher") + ", control record " + (c.control ? "changed" : "unchanged") + "\n";
  } else {
    out += "changed: unknown: the books could not be read after the run\n";
  }
  out += "status: " + std::to_string(entry.status) + "\n";
  add_block(out, "message", entry.message);
  add_block(out, "findings", entry.report);
  out += '\n';
  return out;
}

bool append_repair_log(const RepairLogEntry& entry, std::string& error) {
  std::string directory = disk().working_directory().value_or(".");
  std::string text = format_log_entry(entry, std::time(nullptr), directory);
  // O_NOFOLLOW: a link is refused, not followed; O_NONBLOCK: a FIFO is not
  // waited on (and is refused below).
  std::unique_ptr<RecordFile> file = disk().open(repair_log_name, create_or_open_for_appending);
  if (!file) {
    error = errno == ELOOP ? message_text(Message::symbolic_link, {repair_log_name}) : system_error(repair_log_name);
    return false;
  }
  FileInfo st;
  bool ok = true;
  if (!file->info(st) || !st.regular) {
    error = message_text(Message::not_a_regular_file, {repair_log_name});
    ok = false;
  }
  // One write, so that blocks of runs never interleave.
  if (ok) {
    std::int64_t written = file->append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (written != static_cast<std::int64_t>(text.size())) {
      error = written < 0 ? system_error(repair_log_name) : message_text(Message::short_write, {repair_log_name});
      ok = false;
    }
  }
  if (ok && !file->sync()) {
    error = system_error(repair_log_name);
    ok = false;
  }
  return ok;
}

}  // namespace keldrune
