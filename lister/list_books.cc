// The lister. Each listing gathers its rows into a table, then writes the
// table once: as columns padded to their widest cell with a header line (and
// for the accounts a trial balance, for a chain the line that says where it
// ended), or as RFC 4180 CSV (header row, CRLF, records only).
// Records are read through the store's generic reads, which end a walk at the
// end of a file instead of ending the run, so a short or damaged file is
// listed as far as it goes.
#include "lister/list_books.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <initializer_list>
#include <iterator>

#include "ledger/records.h"
#include "lister/field_text.h"
#include "support/rounding.h"
#include "support/text.h"

namespace keldrune {
namespace {

const char* const list_choices =
    "control, accounts, transactions, vouchers, journal ACCOUNT, voucher NUMBER or changes";

enum class Align { left, right };

struct Column {
  const char* name;
  Align align;
};

class Table {
 public:
  Table(std::initializer_list<Column> columns) : columns_(columns) {}

  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  // `summary` is a line of the text form only.
  void write(std::FILE* out, bool csv, const std::string& summary) const {
    std::string text;
    if (csv) {
      write_csv_row(text, header());
      for (const auto& row : rows_) write_csv_row(text, row);
    } else {
      std::vector<std::size_t> widths(columns_.size());
      for (std::size_t i = 0; i < columns_.size(); ++i) widths[i] = std::string_view(columns_[i].name).size();
      for (const auto& row : rows_)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
      write_text_row(text, header(), widths);
      for (const auto& row : rows_) write_text_row(text, row, widths);
      if (!summary.empty()) text += summary + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), out);
  }

 private:
  std::vector<std::string> header() const {
    std::vector<std::string> names;
    for (const Column& c : columns_) names.emplace_back(c.name);
    return names;
  }

  void write_text_row(std::string& text, const std::vector<std::string>& row,
                      const std::vector<std::size_t>& widths) const {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += "  ";
      std::size_t pad = widths[i] - row[i].size();
      bool last = i + 1 == row.size();
      if (columns_[i].align == Align::right) text.append(pad, ' ');
      text += row[i];
      // No trailing blanks on a line.
      if (columns_[i].align == Align::left && !last) text.append(pad, ' ');
    }
    text += "\n";
  }

  static void write_csv_row(std::string& text, const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += ',';
      const std::string& field = row[i];
      if (field.find_first_of(",\"\r\n") == std::string::npos) {
        text += field;
        continue;
      }
      text += '"';
      for (char c : field) {
        if (c == '"') text += '"';
        text += c;
      }
      text += '"';
    }
    text += "\r\n";
  }

  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

std::string decimal(long long value) { return std::to_string(value); }

// "1 voucher", "2 vouchers".
std::string count_of(long long n, const char* noun) { return decimal(n) + " " + noun + (n == 1 ? "" : "s"); }

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string hex_form(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

template <std::size_t N>
std::string hex_form(const Bytes<N>& bytes) {
  return hex_form(bytes.data(), N);
}

// A 16-bit flag or status word as four hex digits.
std::string word_form(std::int16_t word) {
  auto w = static_cast<std::uint16_t>(word);
  std::uint8_t bytes[2] = {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w & 0xFF)};
  return hex_form(bytes, 2);
}

template <std::size_t N>
std::string field_text(const Bytes<N>& field) {
  return text_form(text_of(field));
}

// Sums as the totals are kept: rounded to cents after every addition, a
// non-finite term counted as 0.
struct CentsSum {
  double value = 0.0;
  void add(double amount) { value = add_cents(value, amount); }
};

void list_control(Store& store, const ListRequest& request, std::FILE* out) {
  const ControlRecord& c = store.control;
  Table table({{"field", Align::left}, {"value", Align::left}});
  auto row = [&](const char* name, std::string value) { table.add({name, std::move(value)}); };
  row("account_count", decimal(c.account_count));
  row("transaction_count", decimal(c.transaction_count));
  row("posted_count", decimal(c.posted_count));
  row("free_account", decimal(c.free_account));
  row("next_voucher", decimal(c.next_voucher));
  row("status", word_form(c.status));
  row("reserved_14", hex_form(c.reserved_14));
  row("recovery_flag", decimal(c.recovery_flag));
  row("reserved_60", hex_form(c.reserved_60));
  row("free_transaction", decimal(c.free_transaction));
  row("voucher_count", decimal(c.voucher_count));
  row("current_date", hex_form(c.current_date));
  row("ytd_revenue", amount_form(c.ytd_revenue));
  row("month_revenue", amount_form(c.month_revenue));
  row("reserved_90", hex_form(c.reserved_90));
  table.write(out, request.csv, "");
}

// Slot `slot` of the accounts file; false past its end.
bool read_slot(Store& store, int slot, AccountRecord& account) {
  std::uint8_t bytes[account_record_size];
  if (store.read_record(slot, bytes, sizeof bytes, Stream::accounts) == 0) return false;
  decode(bytes, account);
  return true;
}

Table account_table() {
  return Table({{"slot", Align::right},
                {"number", Align::left},
                {"name", Align::left},
                {"type", Align::right},
                {"master", Align::left},
                {"master_number", Align::left},
                {"month_balance", Align::right},
                {"ytd_balance", Align::right},
                {"first_transaction", Align::right},
                {"last_transaction", Align::right},
                {"next_detail", Align::right},
                {"prev_detail", Align::right}});
}

std::vector<std::string> account_row(int slot, const AccountRecord& a) {
  return {decimal(slot), account_form(a.number), field_text(a.name), decimal(a.type), yes_no(is_master(a)),
          account_form(a.master_number), amount_form(a.month_balance), amount_form(a.ytd_balance),
          decimal(a.first_transaction), decimal(a.last_transaction), decimal(a.next_detail),
          decimal(a.prev_detail)};
}

void list_accounts(Store& store, const ListRequest& request, std::FILE* out) {
  Table table = account_table();
  int details = 0;
  CentsSum month;
  CentsSum ytd;
  AccountRecord a;
  for (int slot = 0; slot < account_slots && read_slot(store, slot, a); ++slot) {
    if (a.number == 0) continue;
    table.add(account_row(slot, a));
    // The accounts the ledger balance is made of: the profit-and-loss account
    // repeats the sum of others, a master the sum of its details.
    if (is_master(a) || a.number == store.config.pl_account) continue;
    ++details;
    month.add(a.month_balance);
    ytd.add(a.ytd_balance);
  }
  table.write(out, request.csv,
              "Trial balance of " + count_of(details, "detail account") + ": month " + amount_form(month.value) +
                  ", year to date " + amount_form(ytd.value));
}

Table transaction_table() {
  return Table({{"record", Align::right},
                {"voucher_number", Align::right},
                {"account", Align::left},
                {"class", Align::right},
                {"posted", Align::left},
                {"flags", Align::left},
                {"date", Align::left},
                {"reference", Align::left},
                {"description", Align::left},
                {"amount", Align::right},
                {"next_in_account", Align::right},
                {"prev_in_voucher", Align::right},
                {"self", Align::right},
                {"next_in_voucher", Align::right}});
}

std::vector<std::string> transaction_row(int n, const TransactionRecord& t) {
  return {decimal(n), decimal(t.voucher_number), account_form(t.account), decimal(t.class_),
          yes_no(is_posted(t)), word_form(t.flags), hex_form(t.date), field_text(t.reference),
          field_text(t.description), amount_form(t.amount), decimal(t.next_in_account),
          decimal(t.prev_in_voucher), decimal(t.self), decimal(t.next_in_voucher)};
}

void list_transactions(Store& store, const ListRequest& request, std::FILE* out) {
  Table table = transaction_table();
  int live = 0;
  int free = 0;
  TransactionRecord t;
  for (int n = 0; store.read_record(n, t) == 1; ++n) {
    bool is_live = t.voucher_number != 0;
    ++(is_live ? live : free);
    if (!is_live && !request.all) continue;
    table.add(transaction_row(n, t));
  }
  table.write(out, request.csv, "");
}

// Walks the voucher list up to its end record or the end of the file, handing
// each voucher to `visit` until it returns false.
template <class Visit>
void walk_voucher_list(Store& store, Visit&& visit) {
  VoucherRecord v;
  for (int n = 0; store.read_record(n, v) == 1 && v.number != 0; ++n)
    if (!visit(n, v)) return;
}

Table voucher_table() {
  return Table({{"record", Align::right},
                {"number", Align::right},
                {"first_transaction", Align::right},
                {"last_transaction", Align::right}});
}

std::vector<std::string> voucher_row(int n, const VoucherRecord& v) {
  return {decimal(n), decimal(v.number), decimal(v.first_transaction), decimal(v.last_transaction)};
}

void list_vouchers(Store& store, const ListRequest& request, std::FILE* out) {
  Table table = voucher_table();
  walk_voucher_list(store, [&](int n, const VoucherRecord& v) {
    table.add(voucher_row(n, v));
    return true;
  });
  table.write(out, request.csv, "");
}

enum class Chain { journal, voucher };

// Lists the chain of transactions from `first`. It ends at -1, at a record it
// has met before, or at a link that names no record of the file; each step
// meets a new record, so the walk is bounded by the file.
void list_chain(Store& store, const ListRequest& request, std::FILE* out, Chain chain, std::int16_t first) {
  Table table({{"position", Align::right},
               {"record", Align::right},
               {"voucher_number", Align::right},
               {"amount", Align::right},
               {"running_sum", Align::right}});
  std::vector<bool> met(record_number_limit, false);
  CentsSum sum;
  int position = 0;
  std::string end;
  TransactionRecord t;
  for (int n = first;;) {
    if (n == -1) {
      end = "the chain ends at -1";
      break;
    }
    if (store.read_record(n, t) == 0) {
      end = "the chain stops at link " + decimal(n) + ", outside the file of " +
            decimal(store.whole_records(Stream::transactions, transaction_record_size)) + " records";
      break;
    }
    // A successful read means 0 <= n < record_number_limit.
    if (met[static_cast<std::size_t>(n)]) {
      end = "the chain stops at record " + decimal(n) + ", met before";
      break;
    }
    met[static_cast<std::size_t>(n)] = true;
    sum.add(t.amount);
    std::int16_t next = chain == Chain::journal ? t.next_in_account : t.next_in_voucher;
    table.add({decimal(++position), decimal(n), decimal(t.voucher_number), amount_form(t.amount),
               amount_form(sum.value)});
    n = next;
  }
  table.write(out, request.csv, count_of(position, "transaction") + "; " + end);
}



// Parses all of `text` as a decimal in [low, high]; digits only when low >= 0.
bool parse_number(std::string_view text, long long low, long long high, long long& value) {
  if (text.empty() || (low >= 0 && !(text[0] >= '0' && text[0] <= '9'))) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value >= low && value <= high;
}

bool parse_account(std::string_view text, std::int32_t& account) {
  std::size_t dot = text.find('.');
  long long main = 0;
  long long sub = 0;
  if (!parse_number(text.substr(0, dot), 0, 9999, main)) return false;
  if (dot != std::string_view::npos && !parse_number(text.substr(dot + 1), 0, 99, sub)) return false;
  account = make_account_number(static_cast<std::int16_t>(main), static_cast<std::int16_t>(sub));
  return true;
}

std::string quoted(const std::string& word) { return "\"" + text_form(word) + "\""; }

}  // namespace

std::string account_form(std::int32_t number) {
  std::string text = std::to_string(main_number(number));
  if (sub_number(number) != 0) text += "." + std::to_string(sub_number(number));
  return text;
}

std::string amount_form(double amount) {
  if (std::isnan(amount)) return "nan";
  if (std::isinf(amount)) return amount < 0.0 ? "-inf" : "inf";
  // The longest "%.2f" of a double: a sign, 309 integer digits, the point, two decimals.
  char text[320];
  std::snprintf(text, sizeof text, "%.2f", amount);
  std::string_view shown(text);
  // -0.0 and tiny negatives round to a "-0.00" that would read as a debt.
  if (shown == "-0.00") return "0.00";
  return std::string(shown);
}

bool list_takes_argument(std::string_view what) { return what == "journal" || what == "voucher"; }

bool parse_list_words(const std::vector<std::string>& words, ListRequest& request, std::string& error) {
  if (words.empty()) {
    error = std::string("--list needs what to list: ") + list_choices;
    return false;
  }
  const std::string& what = words[0];
  static const struct {
    const char* word;
    ListWhat what;
  } names[] = {{"control", ListWhat::control},   {"accounts", ListWhat::accounts},
               {"transactions", ListWhat::transactions}, {"vouchers", ListWhat::vouchers},
               {"journal", ListWhat::journal},   {"voucher", ListWhat::voucher},
               {"changes", ListWhat::changes}};
  const auto* found = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return what == n.word; });
  if (found == std::end(names)) {
    error = "Unknown listing " + quoted(what) + "; --list takes " + list_choices;
    return false;
  }
  std::size_t wanted = list_takes_argument(what) ? 2 : 1;
  if (words.size() > wanted) {
    error = "--list " + what + " takes no further word: " + quoted(words[wanted]);
    return false;
  }
  ListRequest parsed = request;
  parsed.what = found->what;
  if (parsed.what == ListWhat::journal) {
    if (words.size() < 2) {
      error = "--list journal needs an ACCOUNT, such as 1200.5 or 1200";
      return false;
    }
    if (!parse_account(words[1], parsed.account)) {
      error = "Not an account number: " + quoted(words[1]) +
              "; ACCOUNT is main.sub (main 0 to 9999, sub 0 to 99), such as 1200.5 or 1200";
      return false;
    }
  } else if (parsed.what == ListWhat::voucher) {
    long long value = 0;
    if (words.size() < 2) {
      error = "--list voucher needs a voucher NUMBER, such as 77";
      return false;
    }
    if (!parse_number(words[1], INT32_MIN, INT32_MAX, value)) {
      error = "Not a voucher number: " + quoted(words[1]);
      return false;
    }
    parsed.voucher = static_cast<std::int32_t>(value);
  }
  request = parsed;
  return true;
}

int list_books(Store& store, const ListRequest& request, std::FILE* out, std::string& error) {
  switch (request.what) {
    case ListWhat::control: list_control(store, request, out); return 0;
    case ListWhat::accounts: list_accounts(store, request, out); return 0;
    case ListWhat::transactions: list_transactions(store, request, out); return 0;
    case ListWhat::vouchers: list_vouchers(store, request, out); return 0;
    case ListWhat::journal: {
      // By scanning the slots, not the number index: the index may be the damage.
      AccountRecord a;
      for (int slot = 0; slot < account_slots && read_slot(store, slot, a); ++slot) {
        if (a.number == 0 || a.number != request.account) continue;
        list_chain(store, request, out, Chain::journal, a.first_transaction);
        return 0;
      }
      error = "No account " + account_form(request.account);
      return 16;
    }
    case ListWhat::voucher: {
      std::optional<VoucherRecord> found;
      walk_voucher_list(store, [&](int, const VoucherRecord& v) {
        if (v.number != request.voucher) return true;
        found = v;
        return false;
      });
      if (!found) {
        error = "No voucher " + std::to_string(request.voucher);
        return 16;
      }
      list_chain(store, request, out, Chain::voucher, found->first_transaction);
      return 0;
    }
    case ListWhat::changes:
      // Not in the store: the driver lists them from the undo file.
      error = "keldrune: --list changes is not a listing of the books as they stand";
      return 16;
  }
  return 0;
}

void list_versions(RecordKind kind, int n, std::span<const std::uint8_t* const> versions,
                   std::span<const Field* const> fields, std::FILE* out) {
  switch (kind) {
    case RecordKind::control_header: {
      Table table({{"field", Align::left}, {"value", Align::left}});
      for (const std::uint8_t* record : versions)
        for (const Field* field : fields) table.add({field->name, field_value_text(*field, record)});
      table.write(out, false, "");
      return;
    }
    case RecordKind::account: {
      Table table = account_table();
      AccountRecord a;
      for (const std::uint8_t* record : versions) {
        decode(record, a);
        table.add(account_row(n, a));
      }
      table.write(out, false, "");
      return;
    }
    case RecordKind::transaction: {
      Table table = transaction_table();
      TransactionRecord t;
      for (const std::uint8_t* record : versions) {
        decode(record, t);
        table.add(transaction_row(n, t));
      }
      table.write(out, false, "");
      return;
    }
    case RecordKind::voucher: {
      Table table = voucher_table();
      VoucherRecord v;
      for (const std::uint8_t* record : versions) {
        decode(record, v);
        table.add(voucher_row(n, v));
      }
      table.write(out, false, "");
      return;
    }
  }
}

}  // namespace keldrune
