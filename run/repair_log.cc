#include "run/repair_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  std::string lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::erase(line, '\f');
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    lines += "  " + log_code_page().text(line) + "\n";
  }
  if (!lines.empty()) out += std::string(key) + ":\n" + lines;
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
  return out + "\n";
}

bool append_repair_log(const RepairLogEntry& entry, std::string& error) {
  char cwd[PATH_MAX];
  std::string directory = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  std::string text = format_log_entry(entry, std::time(nullptr), directory);
  // O_NOFOLLOW: a link is refused, not followed; O_NONBLOCK: a FIFO is not
  // waited on (and is refused below).
  int fd = ::open(repair_log_name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    error = errno == ELOOP ? message_text(Message::symbolic_link, {repair_log_name}) : system_error(repair_log_name);
    return false;
  }
  struct stat st {};
  bool ok = true;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = message_text(Message::not_a_regular_file, {repair_log_name});
    ok = false;
  }
  // One write, so that blocks of runs never interleave.
  if (ok) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size())) {
      error = written < 0 ? system_error(repair_log_name) : message_text(Message::short_write, {repair_log_name});
      ok = false;
    }
  }
  if (ok && ::fsync(fd) != 0) {
    error = system_error(repair_log_name);
    ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace keldrune
