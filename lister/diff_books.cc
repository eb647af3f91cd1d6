/*
 * Compares two images of the four book files and lists each changed field with its text before and
 * after. diff_books goes through the files in order; diff_file cuts them into records of a fixed
 * size, skips equal ones and passes the others to diff_record, or to diff_control, which adds the
 * index entries. Side pairs a record with the number of bytes really there, so records missing or
 * cut short on one side go through the same code. write_diff turns the finished rows into JSON,
 * CSV or aligned text.
 */
#include "lister/diff_books.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "ledger/records.h"
#include "ledger/field_text.h"
#include "lister/csv.h"
#include "lister/list_books.h"

namespace keldrune {
namespace {

// In the same order as the tables in diff_file, which share its index.
const char* const file_names[4] = {"control", "accounts", "transactions", "vouchers"};

// One version of a record: its bytes as far as the file holds them.
struct Side {
  // Null when this version has no such record; `size` is then 0.
  const std::uint8_t* record;
  std::size_t size;
  // How many of the `size` bytes at `offset` this version holds.
  std::size_t held(std::size_t offset, std::size_t length) const {
    // The test comes first because size - offset is unsigned and would wrap. With 10 bytes in the
    // record, a 4-byte stretch at offset 8 has 2 held.
    if (record == nullptr || size <= offset) return 0;
    return std::min(length, size - offset);
  }
};

using ValueText = std::function<std::string(const std::uint8_t* record)>;

// A stretch of a record on one side: its value when held whole, the bytes it
// has when the file ends inside it, nothing when it lies past the end.
std::string shown(const Side& side, std::size_t offset, std::size_t length, const ValueText& text) {
  std::size_t held = side.held(offset, length);
  // `text` gets the start of the record, not of the stretch, and finds the offset itself.
  if (held == length) return text(side.record);
  return held == 0 ? std::string() : hex_form(side.record + offset, held);
}

// Whether the stretch differs: held to a different length, or other bytes.
// `mask`, for a 16-bit word held whole on both sides, picks the bits that count.
bool differs(const Side& a, const Side& b, std::size_t offset, std::size_t length, std::uint16_t mask = 0xFFFF) {
  std::size_t ha = a.held(offset, length);
  std::size_t hb = b.held(offset, length);
  // A stretch cut short on one side counts as changed even if the bytes both sides have agree.
  if (ha != hb) return true;
  // Neither side reaches this stretch, and a record pointer may be null here.
  if (ha == 0) return false;
  if (ha == 2 && length == 2 && mask != 0xFFFF) {
    auto word = [&](const Side& s) { return static_cast<std::uint16_t>(s.record[offset] | s.record[offset + 1] << 8); };
    return ((word(a) ^ word(b)) & mask) != 0;
  }
  return std::memcmp(a.record + offset, b.record + offset, ha) != 0;
}

// The bits of a word that the listing leaves out as a whole but shows through
// its flag bits: only the other bits make the word itself a row.
std::uint16_t unshown_bits(std::span<const Field> fields, const Field& word) {
  // Clears the bits that get rows of their own, so that one changed flag does not also report its
  // word. With listed flags at bits 0 and 3, the mask is 0xFFF6.
  std::uint16_t mask = 0xFFFF;
  if (word.listed || word.kind != FieldKind::word) return mask;
  for (const Field& f : fields)
    if (f.kind == FieldKind::flag_bit && f.offset == word.offset && f.listed && f.bit >= 0 && f.bit < 16)
      mask = static_cast<std::uint16_t>(mask & ~(1u << f.bit));
  return mask;
}

bool flag_bit_of(const Side& s, const Field& f) {
  // The two bytes form a little-endian word, so bit 9 is bit 1 of the second byte. The caller must
  // have made sure that both are held.
  return ((static_cast<unsigned>(s.record[f.offset]) | static_cast<unsigned>(s.record[f.offset + 1]) << 8) >> f.bit &
          1u) != 0;
}

void diff_field(const char* file, std::int64_t record, std::span<const Field> fields, const Field& f,
                const Side& before, const Side& after, std::vector<DiffRow>& rows) {
  // Adds one row at most. The texts are made only after a change is found, and a side that lacks
  // the field leaves its cell empty.
  bool changed;
  std::string was, now;
  if (f.kind == FieldKind::flag_bit) {
    // A bit is there only with its whole word.
    bool in_before = before.held(f.offset, f.size) == f.size;
    bool in_after = after.held(f.offset, f.size) == f.size;
    changed = in_before != in_after || (in_before && flag_bit_of(before, f) != flag_bit_of(after, f));
    if (changed) {
      if (in_before) was = field_value_text(f, before.record);
      if (in_after) now = field_value_text(f, after.record);
    }
  } else {
    bool both_whole = before.held(f.offset, f.size) == f.size && after.held(f.offset, f.size) == f.size;
    // The mask counts only for two whole words; otherwise the held lengths or the raw bytes
    // decide.
    changed = differs(before, after, f.offset, f.size, both_whole ? unshown_bits(fields, f) : 0xFFFF);
    if (changed) {
      auto text = [&](const std::uint8_t* r) { return field_value_text(f, r); };
      was = shown(before, f.offset, f.size, text);
      now = shown(after, f.offset, f.size, text);
    }
  }
  if (changed) rows.push_back({file, record, f.name, std::move(was), std::move(now)});
}

std::int64_t signed_at(const std::uint8_t* p, std::size_t size) {
  std::uint32_t u = 0;
  for (std::size_t i = 0; i < size; ++i) u |= std::uint32_t{p[i]} << (8 * i);
  // Two bytes need the step through 16 bits to keep their sign: FF FF gives -1, where a plain
  // widening would give 65535.
  return size == 2 ? static_cast<std::int16_t>(static_cast<std::uint16_t>(u)) : static_cast<std::int32_t>(u);
}

// The control record: its header, then the changed entries of its indexes.
void diff_control(std::int64_t record, const Side& before, const Side& after, std::vector<DiffRow>& rows) {
  diff_record(file_names[0], record, fields_of(RecordKind::control_header), before.record, before.size, after.record,
              after.size, rows);
  // Index entries are not in the header's field table, so they are compared here as raw bytes,
  // under the same rules for stretches cut short.
  auto entry = [&](const std::string& name, std::size_t offset, std::size_t length, const ValueText& text) {
    if (!differs(before, after, offset, length)) return;
    rows.push_back({file_names[0], record, name, shown(before, offset, length, text), shown(after, offset, length, text)});
  };
  for (std::size_t i = 0; i < static_cast<std::size_t>(account_slots); ++i) {
    std::size_t at = number_index_offset + i * number_index_entry_size;
    // The text is the first four bytes as an account number, a blank and the next two as a signed
    // number; a change in either part gives one row showing both.
    entry("number_index[" + std::to_string(i) + "]", at, number_index_entry_size, [at](const std::uint8_t* r) {
      return account_form(static_cast<std::int32_t>(signed_at(r + at, 4))) + " " + std::to_string(signed_at(r + at + 4, 2));
    });
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(account_slots); ++i) {
    std::size_t at = name_index_offset + i * name_index_entry_size;
    entry("name_index[" + std::to_string(i) + "]", at, name_index_entry_size,
          [at](const std::uint8_t* r) { return std::to_string(signed_at(r + at, 2)); });
  }
}

void diff_file(std::size_t which, std::span<const std::uint8_t> before, std::span<const std::uint8_t> after,
               std::vector<DiffRow>& rows) {
  static const std::size_t sizes[4] = {control_record_size, account_record_size, transaction_record_size,
                                       voucher_record_size};
  static const RecordKind kinds[4] = {RecordKind::control_header, RecordKind::account, RecordKind::transaction,
                                      RecordKind::voucher};
  const std::size_t size = sizes[which];
  // Going by the longer file also reports records that exist on one side only.
  const std::size_t longest = std::max(before.size(), after.size());
  for (std::size_t off = 0; off < longest; off += size) {
    // Past the end of a file the side is null with size 0, and a last record may be short. With
    // records of 100 bytes and a file of 250, the third side holds 50.
    Side b{before.size() > off ? before.data() + off : nullptr, before.size() > off ? std::min(size, before.size() - off) : 0};
    Side a{after.size() > off ? after.data() + off : nullptr, after.size() > off ? std::min(size, after.size() - off) : 0};
    // Here `off` is inside at least one file, so equal sizes are above zero and neither pointer is
    // null.
    if (b.size == a.size && std::memcmp(b.record, a.record, a.size) == 0) continue;
    auto record = static_cast<std::int64_t>(off / size);
    if (which == 0)
      diff_control(record, b, a, rows);
    else
      diff_record(file_names[which], record, fields_of(kinds[which]), b.record, b.size, a.record, a.size, rows);
  }
}

void write_csv_row(std::string& text, const std::vector<std::string>& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) text += ',';
    append_csv_field(text, row[i]);
  }
  text += "\r\n";
}

// file, record (right-aligned), field, before, after. No trailing blanks:
// the row ends with its last cell that is not empty.
void write_text_row(std::string& text, const std::vector<std::string>& row, const std::vector<std::size_t>& widths) {
  // The first cell stays even when empty, so `end` never reaches 0.
  std::size_t end = row.size();
  while (end > 1 && row[end - 1].empty()) --end;
  for (std::size_t i = 0; i < end; ++i) {
    if (i > 0) text += "  ";
    // widths[i] must be at least the cell's size, or this wraps around; write_diff measures the
    // header and all rows beforehand.
    std::size_t pad = widths[i] - row[i].size();
    if (i == 1) text.append(pad, ' ');
    text += row[i];
    if (i != 1 && i + 1 < end) text.append(pad, ' ');
  }
  text += "\n";
}

}  // namespace

void diff_record(const char* file, std::int64_t record, std::span<const Field> fields, const std::uint8_t* before,
                 std::size_t before_size, const std::uint8_t* after, std::size_t after_size,
                 std::vector<DiffRow>& rows) {
  // A null record counts as empty, whatever size came with it.
  Side b{before, before == nullptr ? 0 : before_size};
  Side a{after, after == nullptr ? 0 : after_size};
  // The whole field list goes along with each field, because a word has to look up its own flag
  // bits in it.
  for (const Field& f : fields) diff_field(file, record, fields, f, b, a, rows);
}

BookImages loaded_books(const Store& store) {
  BookImages images;
  // The stream's value is the index diff_file takes as `which`, so the streams must keep the order
  // of file_names.
  for (Stream s : all_streams) images.files[static_cast<std::size_t>(s)] = store.loaded(s);
  return images;
}

BookImages final_books(const Store& store) {
  BookImages images;
  for (Stream s : all_streams) images.files[static_cast<std::size_t>(s)] = store.bytes(s);
  return images;
}

std::vector<DiffRow> diff_books(const BookImages& before, const BookImages& after) {
  // Rows come out by file, then by record, then in the order of the field table; equal books give
  // an empty list.
  std::vector<DiffRow> rows;
  for (std::size_t k = 0; k < 4; ++k) diff_file(k, before.files[k], after.files[k], rows);
  return rows;
}

nlohmann::json diff_json(const std::vector<DiffRow>& rows) {
  // Made as an array from the start, so that no rows gives [] and not null.
  nlohmann::json array = nlohmann::json::array();
  for (const DiffRow& r : rows)
    array.push_back({{"file", r.file}, {"record", r.record}, {"field", r.field}, {"before", r.before}, {"after", r.after}});
  return array;
}

void write_diff(const std::vector<DiffRow>& rows, DiffForm form, std::FILE* out) {
  // The whole output is built in memory and written with one call. Without rows, CSV and text
  // still show their header.
  std::string text;
  const std::vector<std::string> header = {"file", "record", "field", "before", "after"};
  auto cells = [](const DiffRow& r) {
    return std::vector<std::string>{r.file, std::to_string(r.record), r.field, r.before, r.after};
  };
  switch (form) {
    case DiffForm::json: text = diff_json(rows).dump(2) + "\n"; break;
    case DiffForm::csv:
      write_csv_row(text, header);
      for (const DiffRow& r : rows) write_csv_row(text, cells(r));
      break;
    case DiffForm::text: {
      std::vector<std::size_t> widths;
      for (const std::string& h : header) widths.push_back(h.size());
      for (const DiffRow& r : rows) {
        std::vector<std::string> c = cells(r);
        // The widest cell sets the column: a row from "transactions" makes the first one 12 wide,
        // so "file" is followed by 8 blanks of padding and the 2 between columns.
        for (std::size_t i = 0; i < c.size(); ++i) widths[i] = std::max(widths[i], c[i].size());
      }
      write_text_row(text, header, widths);
      for (const DiffRow& r : rows) write_text_row(text, cells(r), widths);
      break;
    }
  }
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace keldrune
