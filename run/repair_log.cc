#include "run/repair_log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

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

// A byte that every code page's text leaves as it is: printable ASCII but
// the backslash.
bool plain(char c) { return c >= 0x20 && c <= 0x7E && c != '\\'; }

// Whether every byte of `s` is plain, eight at a time: a word holds another
// byte when one has its high bit set, is below 0x20, or is DEL or the
// backslash (each told by the word's exact test for a zero byte).
bool all_plain(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  auto below = [](std::uint64_t w, std::uint64_t n) { return ((w - n * ones) & ~w & highs) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if ((w & highs) != 0 || below(w, 0x20) || below(w ^ (0x7F * ones), 1) || below(w ^ ('\\' * ones), 1)) return false;
  }
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), plain);
}

// Each non-blank line of `text`, indented, its carriage return and form feeds
// dropped.
void add_block(std::string& out, const char* key, const std::string& text) {
  const std::size_t start = out.size();
  out.reserve(start + text.size() + text.size() / 8 + 64);
  out += key;
  out += ":\n";
  bool any = false;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view view(text.data() + at, end - at);
    at = end + 1;
    if (view.find('\f') != std::string_view::npos) {
      line.assign(view);
      std::erase(line, '\f');
      view = line;
    }
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    if (view.find_first_not_of(' ') == std::string_view::npos) continue;
    out += "  ";
    // Most lines of a report are plain ASCII, which needs no conversion (nor
    // the code page's table, made when first wanted).
    if (all_plain(view))
      out += view;
    else
      out += log_code_page().text(view);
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
  for (std::size_t i = 0; i < books.size(); ++i) books[i].assign(store.loaded(all_streams[i]).begin(), store.loaded(all_streams[i]).end());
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

// Whether a record's `n` bytes are the same in both versions; the voucher
// record is one word, looked at as one.
bool same_record(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (n == sizeof(std::uint64_t)) {
    std::uint64_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x == y;
  }
  return std::memcmp(a, b, n) == 0;
}

// changed_records(the file's first `reach` bytes, was, size), with the file
// read a piece at a time; -1 when it cannot be read.
int changed_on_disk(RecordFile& file, std::span<const std::uint8_t> was, std::size_t reach, std::size_t size) {
  const std::int64_t length = file.length();
  if (length < 0) return -1;
  const std::size_t now_size = std::min(reach, static_cast<std::size_t>(length));
  const std::size_t piece = std::max<std::size_t>(1, 65536 / size) * size;
  std::vector<std::uint8_t> now(std::min(piece, now_size));
  int n = 0;
  std::size_t off = 0;
  for (std::size_t held = 0; off < now_size; off += held) {
    held = std::min(piece, now_size - off);
    if (!file.read_at(static_cast<std::int64_t>(off), now.data(), held)) return -1;
    const std::size_t in_was = was.size() > off ? was.size() - off : 0;
    // Most pieces hold no changed record: one look at the whole piece.
    if (held % size == 0 && held <= in_was && std::memcmp(now.data(), was.data() + off, held) == 0) continue;
    // The records whole in both versions, then any cut short in one of them.
    const std::size_t whole = std::min(held, in_was) / size * size;
    std::size_t k = 0;
    for (; k < whole; k += size)
      if (!same_record(now.data() + k, was.data() + off + k, size)) ++n;
    for (; k < held; k += size) {
      std::size_t a = std::min(size, held - k);
      std::size_t b = std::min(size, in_was > k ? in_was - k : 0);
      if (a != b || std::memcmp(now.data() + k, was.data() + off + k, a) != 0) ++n;
    }
  }
  // The records that start past the end of the file as read: in `was` only.
  const std::size_t next = (now_size + size - 1) / size * size;
  if (was.size() > next) n += static_cast<int>((was.size() - next + size - 1) / size);
  return n;
}

}  // namespace

std::optional<Changes> changes_on_disk(const Store& store) {
  int counts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const Stream s = all_streams[i];
    RecordFile* file = store.file(s);
    if (file == nullptr) return std::nullopt;
    const ByteImage& was = store.as_attached(s);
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

LogFindings log_findings(const std::string& report) {
  LogFindings made{report, {}};
  add_block(made.block, "findings", report);
  return made;
}

namespace {

// The entry's lines before its findings.
std::string entry_head(const RepairLogEntry& entry, std::time_t when, const std::string& directory) {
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
  return out;
}

// The entry's findings: made ahead, or now into `made`.
const std::string& findings_block(const RepairLogEntry& entry, std::string& made) {
  if (entry.findings && entry.findings->of == entry.report) return entry.findings->block;
  add_block(made, "findings", entry.report);
  return made;
}

Piece piece_of(const std::string& text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// The entry as the log takes it, piece after piece: its head (made into
// `head`), its findings (made ahead, or now into `made`) and the blank line
// that ends it.
std::array<Piece, 3> entry_pieces(const RepairLogEntry& entry, std::time_t when, const std::string& directory,
                                  std::string& head, std::string& made) {
  static constexpr std::uint8_t end = '\n';
  head = entry_head(entry, when, directory);
  return {piece_of(head), piece_of(findings_block(entry, made)), Piece{&end, 1}};
}

}  // namespace

std::string format_log_entry(const RepairLogEntry& entry, std::time_t when, const std::string& directory) {
  std::string head;
  std::string made;
  std::string out;
  for (const Piece& p : entry_pieces(entry, when, directory, head, made))
    out.append(reinterpret_cast<const char*>(p.data), p.size);
  return out;
}

bool append_repair_log(const RepairLogEntry& entry, std::string& error) {
  std::string directory = disk().working_directory().value_or(".");
  // The findings go out as they stand, not copied behind the head.
  std::string head;
  std::string made;
  const std::array<Piece, 3> text = entry_pieces(entry, std::time(nullptr), directory, head, made);
  std::size_t size = 0;
  for (const Piece& p : text) size += p.size;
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
    std::int64_t written = file->append(text);
    if (written != static_cast<std::int64_t>(size)) {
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
