// The lister. Each listing gathers its rows into a table, then writes the
// table once: as columns padded to their widest cell with a header line (and
// for the accounts a trial balance, for a chain the line that says where it
// ended), as RFC 4180 CSV (header row, CRLF, records only), or as a JSON array
// of one object a row, keyed by the CSV's header.
// Records are read through the store's generic reads, and only where the file
// could be read, so a walk ends at the end of a file or at a device error
// instead of ending the run: a short or damaged file is listed as far as it
// goes.
#include "lister/list_books.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "ledger/fields.h"
#include "ledger/field_text.h"
#include "ledger/records.h"
#include "lister/csv.h"
#include "support/messages.h"
#include "support/rounding.h"
#include "support/text.h"

namespace keldrune {
namespace {


enum class Align { left, right };

struct Column {
  const char* name;
  Align align;
  // Only in the CSV and JSON forms: the halves of an account number, which a
  // spreadsheet would otherwise read as one decimal.
  bool machine_only = false;
};

// One field of a row: as the text and CSV forms show it, and as a JSON token.
struct Cell {
  std::string text;
  std::string json;
};

std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

// Columns on a terminal: a UTF-8 character (every one a code page gives is
// one column wide) counts once, whatever its bytes.
std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  for (char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

std::string decimal(long long value) { return std::to_string(value); }

Cell integer_cell(long long value) { return {decimal(value), decimal(value)}; }
Cell string_cell(std::string text) {
  std::string json = json_string(text);
  return {std::move(text), std::move(json)};
}
Cell amount_cell(double amount) {
  std::string text = amount_form(amount);
  // The text of a finite amount is a JSON number with its two decimals.
  return {text, std::isfinite(amount) ? text : json_string(text)};
}
Cell yes_no_cell(bool value) { return {value ? "yes" : "no", value ? "true" : "false"}; }
Cell account_cell(std::int32_t number) { return string_cell(account_form(number)); }

class Table {
 public:
  Table(std::initializer_list<Column> columns) : columns_(columns) {}

  void add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }

  // `summary` is a line of the text form only.
  void write(std::FILE* out, const ListRequest& request, const std::string& summary) const {
    std::string text;
    if (request.json) {
      write_json(text);
    } else if (request.csv) {
      write_csv_row(text, [&](std::size_t i) -> const std::string& { return names_[i]; });
      for (const auto& row : rows_) write_csv_row(text, [&](std::size_t i) -> const std::string& { return row[i].text; });
    } else {
      std::vector<std::size_t> widths(columns_.size());
      for (std::size_t i = 0; i < columns_.size(); ++i) widths[i] = names_[i].size();
      for (const auto& row : rows_)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i].text));
      write_text_row(text, [&](std::size_t i) -> const std::string& { return names_[i]; }, widths);
      for (const auto& row : rows_)
        write_text_row(text, [&](std::size_t i) -> const std::string& { return row[i].text; }, widths);
      if (!summary.empty()) text += summary + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), out);
  }

 private:
  template <class CellAt>
  void write_text_row(std::string& text, CellAt&& cell, const std::vector<std::size_t>& widths) const {
    std::size_t last = columns_.size();
    while (last > 0 && columns_[last - 1].machine_only) --last;
    bool first = true;
    for (std::size_t i = 0; i < last; ++i) {
      if (columns_[i].machine_only) continue;
      if (!first) text += "  ";
      first = false;
      const std::string& field = cell(i);
      std::size_t pad = widths[i] - display_width(field);
      if (columns_[i].align == Align::right) text.append(pad, ' ');
      text += field;
      // No trailing blanks on a line.
      if (columns_[i].align == Align::left && i + 1 != last) text.append(pad, ' ');
    }
    text += "\n";
  }

  template <class CellAt>
  void write_csv_row(std::string& text, CellAt&& cell) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) text += ',';
      append_csv_field(text, cell(i));
    }
    text += "\r\n";
  }

  // An array of objects, one a line, keyed by the CSV's header names.
  void write_json(std::string& text) const {
    text += "[";
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      text += r == 0 ? "\n{" : ",\n{";
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) text += ',';
        text += json_string(names_[i]) + ":" + rows_[r][i].json;
      }
      text += "}";
    }
    text += rows_.empty() ? "]\n" : "\n]\n";
  }

  std::vector<Column> columns_;
  std::vector<std::string> names_ = [this] {
    std::vector<std::string> names;
    for (const Column& c : columns_) names.emplace_back(c.name);
    return names;
  }();
  std::vector<std::vector<Cell>> rows_;
};

// "1 voucher", "2 vouchers".
std::string count_of(long long n, const char* noun) { return decimal(n) + " " + noun + (n == 1 ? "" : "s"); }

template <std::size_t N>
Cell hex_cell(const Bytes<N>& bytes) {
  return string_cell(hex_form(bytes.data(), N));
}

// A 16-bit flag or status word as four hex digits; in JSON its unsigned value.
Cell word_cell(std::int16_t word) {
  auto w = static_cast<std::uint16_t>(word);
  std::uint8_t bytes[2] = {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w & 0xFF)};
  return {hex_form(bytes, 2), decimal(w)};
}

template <std::size_t N>
Cell text_cell(const ListRequest& request, const Bytes<N>& field) {
  return string_cell(request.codepage.text(text_of(field)));
}

// Record n of `size` bytes, when the part of the file that could be read
// holds all of it: a short or unreadable file is listed as far as it goes.
bool read_listed(Store& store, int n, std::uint8_t* bytes, std::size_t size, Stream stream) {
  if (n < 0 || static_cast<std::int64_t>(size) * (n + 1) > store.readable_size(stream)) return false;
  return store.read_record(n, bytes, size, stream) == 1;
}

template <class Record>
bool read_listed(Store& store, int n, Record& record, std::size_t size, Stream stream) {
  std::uint8_t bytes[account_record_size];
  static_assert(account_record_size >= transaction_record_size && account_record_size >= voucher_record_size);
  if (!read_listed(store, n, bytes, size, stream)) return false;
  decode(bytes, record);
  return true;
}

bool read_transaction(Store& store, int n, TransactionRecord& t) {
  return read_listed(store, n, t, transaction_record_size, Stream::transactions);
}

// Sums as the totals are kept: rounded to cents after every addition, a
// non-finite term counted as 0.
struct CentsSum {
  double value = 0.0;
  void add(double amount) { value = add_cents(value, amount); }
};

// The control record as far as the file holds it, the rest zero; `held` is
// how many of its bytes the file holds.
ControlRecord control_as_held(const Store& store, std::size_t& held) {
  std::vector<std::uint8_t> bytes(control_record_size, 0);
  held = static_cast<std::size_t>(
      std::min<std::int64_t>(store.readable_size(Stream::control), static_cast<std::int64_t>(control_record_size)));
  std::copy_n(store.bytes(Stream::control).begin(), held, bytes.begin());
  ControlRecord c;
  decode(bytes.data(), c);
  return c;
}

void list_control(Store& store, const ListRequest& request, std::FILE* out) {
  std::size_t held = 0;
  const ControlRecord c = control_as_held(store, held);
  Cell values[] = {integer_cell(c.account_count),    integer_cell(c.transaction_count), integer_cell(c.posted_count),
                   integer_cell(c.free_account),     integer_cell(c.next_voucher),      word_cell(c.status),
                   hex_cell(c.reserved_14),          integer_cell(c.recovery_flag),     hex_cell(c.reserved_60),
                   integer_cell(c.free_transaction), integer_cell(c.voucher_count),     hex_cell(c.current_date),
                   amount_cell(c.ytd_revenue),       amount_cell(c.month_revenue),      hex_cell(c.reserved_90)};
  // The values above are the header's fields in file order, as the table names them.
  const std::span<const Field> fields = fields_of(RecordKind::control_header);
  Table table({{"field", Align::left}, {"value", Align::left}});
  std::string summary;
  for (std::size_t i = 0; i < std::size(values) && i < fields.size(); ++i) {
    if (fields[i].offset + std::size_t{fields[i].size} > held) {
      summary = "The control file ends at byte " + decimal(static_cast<long long>(held)) + ": the fields from " +
                fields[i].name + " on are missing";
      break;
    }
    table.add({string_cell(fields[i].name), std::move(values[i])});
  }
  table.write(out, request, summary);
}

// Slot `slot` of the accounts file; false past what can be read of it.
bool read_slot(Store& store, int slot, AccountRecord& account) {
  return read_listed(store, slot, account, account_record_size, Stream::accounts);
}

Table account_table() {
  return Table({{"slot", Align::right},
                {"number", Align::left},
                {"number_main", Align::right, true},
                {"number_sub", Align::right, true},
                {"name", Align::left},
                {"type", Align::right},
                {"master", Align::left},
                {"master_number", Align::left},
                {"master_number_main", Align::right, true},
                {"master_number_sub", Align::right, true},
                {"month_balance", Align::right},
                {"ytd_balance", Align::right},
                {"first_transaction", Align::right},
                {"last_transaction", Align::right},
                {"next_detail", Align::right},
                {"prev_detail", Align::right}});
}

std::vector<Cell> account_row(const ListRequest& request, int slot, const AccountRecord& a) {
  return {integer_cell(slot), account_cell(a.number), integer_cell(main_number(a.number)),
          integer_cell(sub_number(a.number)), text_cell(request, a.name), integer_cell(a.type),
          yes_no_cell(is_master(a)), account_cell(a.master_number), integer_cell(main_number(a.master_number)),
          integer_cell(sub_number(a.master_number)), amount_cell(a.month_balance), amount_cell(a.ytd_balance),
          integer_cell(a.first_transaction), integer_cell(a.last_transaction), integer_cell(a.next_detail),
          integer_cell(a.prev_detail)};
}

void list_accounts(Store& store, const ListRequest& request, std::FILE* out) {
  Table table = account_table();
  int details = 0;
  CentsSum month;
  CentsSum ytd;
  AccountRecord a;
  for (int slot = 0; slot < account_slots && read_slot(store, slot, a); ++slot) {
    if (a.number == 0) continue;
    table.add(account_row(request, slot, a));
    // The accounts the ledger balance is made of: the profit-and-loss account
    // repeats the sum of others, a master the sum of its details.
    if (is_master(a) || a.number == store.config.pl_account) continue;
    ++details;
    month.add(a.month_balance);
    ytd.add(a.ytd_balance);
  }
  table.write(out, request,
              "Trial balance of " + count_of(details, "detail account") + ": month " + amount_form(month.value) +
                  ", year to date " + amount_form(ytd.value));
}

Table transaction_table() {
  return Table({{"record", Align::right},
                {"voucher_number", Align::right},
                {"account", Align::left},
                {"account_main", Align::right, true},
                {"account_sub", Align::right, true},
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

std::vector<Cell> transaction_row(const ListRequest& request, int n, const TransactionRecord& t) {
  return {integer_cell(n), integer_cell(t.voucher_number), account_cell(t.account),
          integer_cell(main_number(t.account)), integer_cell(sub_number(t.account)), integer_cell(t.class_),
          yes_no_cell(is_posted(t)), word_cell(t.flags), hex_cell(t.date), text_cell(request, t.reference),
          text_cell(request, t.description), amount_cell(t.amount), integer_cell(t.next_in_account),
          integer_cell(t.prev_in_voucher), integer_cell(t.self), integer_cell(t.next_in_voucher)};
}

void list_transactions(Store& store, const ListRequest& request, std::FILE* out) {
  Table table = transaction_table();
  TransactionRecord t;
  for (int n = 0; read_transaction(store, n, t); ++n) {
    if (t.voucher_number == 0 && !request.all) continue;
    table.add(transaction_row(request, n, t));
  }
  table.write(out, request, "");
}

// Walks the voucher list up to its end record or the end of the file, handing
// each voucher to `visit` until it returns false.
template <class Visit>
void walk_voucher_list(Store& store, Visit&& visit) {
  VoucherRecord v;
  for (int n = 0; read_listed(store, n, v, voucher_record_size, Stream::vouchers) && v.number != 0; ++n)
    if (!visit(n, v)) return;
}

Table voucher_table() {
  return Table({{"record", Align::right},
                {"number", Align::right},
                {"first_transaction", Align::right},
                {"last_transaction", Align::right}});
}

std::vector<Cell> voucher_row(int n, const VoucherRecord& v) {
  return {integer_cell(n), integer_cell(v.number), integer_cell(v.first_transaction), integer_cell(v.last_transaction)};
}

void list_vouchers(Store& store, const ListRequest& request, std::FILE* out) {
  Table table = voucher_table();
  walk_voucher_list(store, [&](int n, const VoucherRecord& v) {
    table.add(voucher_row(n, v));
    return true;
  });
  table.write(out, request, "");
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
    if (!read_transaction(store, n, t)) {
      std::int64_t records = store.whole_records(Stream::transactions, transaction_record_size);
      end = n >= 0 && n < record_number_limit && n < records
                ? "the chain stops at link " + decimal(n) + ", in the part of the file that could not be read"
                                  : "the chain stops at link " + decimal(n) + ", outside the file of " + decimal(records) + " records";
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
    table.add({integer_cell(++position), integer_cell(n), integer_cell(t.voucher_number), amount_cell(t.amount),
               amount_cell(sum.value)});
    n = next;
  }
  table.write(out, request, count_of(position, "transaction") + "; " + end);
}

}  // namespace

std::vector<std::string> listing_warnings(const Store& store) {
  struct Expected {
    Stream stream;
    std::size_t record_size;
    std::int64_t least;  // a shorter file is short
    const char* what;
  };
  const Expected files[] = {
      {Stream::control, control_record_size, static_cast<std::int64_t>(control_record_size),
       message_entry(Message::listing_a_control_record).format},
      {Stream::accounts, account_record_size, static_cast<std::int64_t>(account_slots) * account_record_size,
       message_entry(Message::listing_the_account_slots).format},
      {Stream::transactions, transaction_record_size, 0, nullptr},
      {Stream::vouchers, voucher_record_size, 0, nullptr},
  };
  std::vector<std::string> lines;
  for (const Expected& f : files) {
    std::int64_t size = store.size_on_disk(f.stream);
    std::int64_t readable = store.readable_size(f.stream);
    const std::string held = count_of(size, "byte");
    if (readable < size)
      lines.push_back(message_text(Message::listing_short_read, {store.path(f.stream), held, decimal(readable)}));
    else if (size < f.least)
      lines.push_back(
          message_text(Message::listing_file_short, {store.path(f.stream), held, decimal(f.least), f.what}));
    else if (size % static_cast<std::int64_t>(f.record_size) != 0)
      lines.push_back(message_text(Message::listing_not_whole,
                                   {store.path(f.stream), held, decimal(static_cast<long long>(f.record_size))}));
  }
  // The flag's two bytes end at 60.
  constexpr std::size_t flag_end = 60;
  std::size_t held = 0;
  ControlRecord c = control_as_held(store, held);
  if (held >= flag_end && c.recovery_flag != 0) lines.push_back(message_text(Message::listing_flag_set));
  return lines;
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
      error = message_text(Message::no_such_account, {account_form(request.account)});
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
        error = message_text(Message::no_such_voucher, {std::to_string(request.voucher)});
        return 16;
      }
      list_chain(store, request, out, Chain::voucher, found->first_transaction);
      return 0;
    }
    case ListWhat::changes:
      // Not in the store: the driver lists them from the undo file.
      error = message_text(Message::changes_not_listed);
      return 16;
  }
  return 0;
}

void list_versions(RecordKind kind, int n, std::span<const std::uint8_t* const> versions,
                   std::span<const Field* const> fields, std::FILE* out) {
  // The text form, every text byte outside printable ASCII as \xNN: as an
  // edit by hand takes its values.
  const ListRequest text_form_request;
  switch (kind) {
    case RecordKind::control_header: {
      Table table({{"field", Align::left}, {"value", Align::left}});
      for (const std::uint8_t* record : versions)
        for (const Field* field : fields) table.add({string_cell(field->name), string_cell(field_value_text(*field, record))});
      table.write(out, text_form_request, "");
      return;
    }
    case RecordKind::account: {
      Table table = account_table();
      AccountRecord a;
      for (const std::uint8_t* record : versions) {
        decode(record, a);
        table.add(account_row(text_form_request, n, a));
      }
      table.write(out, text_form_request, "");
      return;
    }
    case RecordKind::transaction: {
      Table table = transaction_table();
      TransactionRecord t;
      for (const std::uint8_t* record : versions) {
        decode(record, t);
        table.add(transaction_row(text_form_request, n, t));
      }
      table.write(out, text_form_request, "");
      return;
    }
    case RecordKind::voucher: {
      Table table = voucher_table();
      VoucherRecord v;
      for (const std::uint8_t* record : versions) {
        decode(record, v);
        table.add(voucher_row(n, v));
      }
      table.write(out, text_form_request, "");
      return;
    }
  }
}

}  // namespace keldrune
