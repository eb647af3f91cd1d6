#include "lister/set_field.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "ledger/records.h"
#include "lister/field_text.h"
#include "lister/list_books.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

// The status of a mode that could not do what it was asked.
constexpr int status_not_set = 8;

const char* const set_choices = "control, account, transaction or voucher";

struct RecordWhat {
  const char* word;
  RecordKind kind;
  Stream stream;
  std::size_t size;
  int last;  // the highest RECORD
  const char* record_words;  // what RECORD is, for a message
  const char* record_name;   // the record, for a message
};

// A transaction or voucher record number is a short; past 32766 the store
// reaches no record.
const RecordWhat record_whats[] = {
    {"control", RecordKind::control_header, Stream::control, control_record_size, 0, "0", "the control record"},
    {"account", RecordKind::account, Stream::accounts, account_record_size, account_slots - 1,
     "a slot from 0 to 299", "an account record"},
    {"transaction", RecordKind::transaction, Stream::transactions, transaction_record_size, record_number_limit - 1,
     "a record number from 0 to 32766", "a transaction record"},
    {"voucher", RecordKind::voucher, Stream::vouchers, voucher_record_size, record_number_limit - 1,
     "a record number from 0 to 32766", "a voucher record"},
};

const RecordWhat& what_of(RecordKind kind) {
  for (const RecordWhat& w : record_whats)
    if (w.kind == kind) return w;
  return record_whats[0];
}

std::string quoted(std::string_view word) { return "\"" + text_form(word) + "\""; }

bool settable(const Field& field) { return field.listed; }

std::string settable_names(RecordKind kind) {
  std::string names;
  for (const Field& f : fields_of(kind)) {
    if (!settable(f)) continue;
    if (!names.empty()) names += ", ";
    names += f.name;
  }
  return names;
}

bool overlap(const Field& a, const Field& b) {
  return a.offset < b.offset + b.size && b.offset < a.offset + a.size;
}

// "1 record", "2 records".
std::string records_count(std::int64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

bool is_field_assignment(const std::string& word) {
  return !word.empty() && word[0] != '-' && word.find('=') != std::string::npos;
}

bool parse_set_words(const std::vector<std::string>& words, SetRequest& request, std::string& error) {
  if (words.empty()) {
    error = std::string("--set needs WHAT RECORD FIELD=VALUE; WHAT is ") + set_choices;
    return false;
  }
  const auto* what = std::find_if(std::begin(record_whats), std::end(record_whats),
                                  [&](const RecordWhat& w) { return words[0] == w.word; });
  if (what == std::end(record_whats)) {
    error = "Unknown record " + quoted(words[0]) + "; --set takes " + set_choices;
    return false;
  }
  std::string with = std::string("--set ") + what->word;
  if (words.size() < 2) {
    error = with + " needs a RECORD: " + what->record_words;
    return false;
  }
  int record = 0;
  const std::string& r = words[1];
  auto [ptr, ec] = std::from_chars(r.data(), r.data() + r.size(), record);
  if (r.empty() || r[0] == '-' || ec != std::errc() || ptr != r.data() + r.size() || record > what->last) {
    error = "Not a record of --set " + std::string(what->word) + ": " + quoted(r) + "; RECORD is " +
            what->record_words;
    return false;
  }
  if (words.size() < 3) {
    error = with + " " + r + " needs FIELD=VALUE; the fields that can be set: " + settable_names(what->kind);
    return false;
  }
  SetRequest parsed;
  parsed.kind = what->kind;
  parsed.record = record;
  std::vector<std::uint8_t> scratch(what->size, 0);
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::size_t equals = word.find('=');
    if (equals == std::string::npos) {
      error = "Not FIELD=VALUE: " + quoted(word);
      return false;
    }
    std::string name = word.substr(0, equals);
    const Field* field = find_field(what->kind, name);
    if (field == nullptr || !settable(*field)) {
      error = (field == nullptr ? "No field " + quoted(name) + " in " : quoted(name) + " cannot be set in ") +
              what->record_name +
              "; the fields that can: " + settable_names(what->kind);
      return false;
    }
    for (const FieldAssignment& a : parsed.assignments) {
      if (a.field == field) {
        error = quoted(name) + " is named twice";
        return false;
      }
      if (overlap(*a.field, *field)) {
        error = quoted(a.field->name) + " and " + quoted(name) + " are the same bytes: name one of them";
        return false;
      }
    }
    std::string value = word.substr(equals + 1);
    std::string why;
    if (!parse_field_value(*field, value, scratch.data(), why)) {
      error = name + ": " + why;
      return false;
    }
    parsed.assignments.push_back({field, value});
  }
  // File order, as the listing shows the control record's fields.
  std::sort(parsed.assignments.begin(), parsed.assignments.end(),
            [](const FieldAssignment& a, const FieldAssignment& b) { return a.field < b.field; });
  request = parsed;
  return true;
}

int set_fields(Store& store, const SetRequest& request, const SetIo& io) {
  const RecordWhat& what = what_of(request.kind);
  std::vector<std::uint8_t> before(what.size);
  if (store.read_record(request.record, before.data(), before.size(), what.stream) == 0) {
    // Never appended: a record past the end would make the file longer than
    // the books say it is.
    std::fprintf(stderr, "keldrune: %s holds %s; there is no %s %d, nothing was written\n",
                 text_form(store.path(what.stream)).c_str(),
                 records_count(store.whole_records(what.stream, what.size)).c_str(), what.word, request.record);
    return status_not_set;
  }
  std::vector<std::uint8_t> after = before;
  std::vector<const Field*> fields;
  for (const FieldAssignment& a : request.assignments) {
    std::string error;
    // Checked when the command line was read: it parses.
    parse_field_value(*a.field, a.value, after.data(), error);
    fields.push_back(a.field);
  }
  const std::uint8_t* versions[] = {before.data(), after.data()};
  list_versions(request.kind, request.record, versions, fields, io.out);
  // A change nobody could see is not made.
  if (std::fflush(io.out) != 0) {
    std::fputs("keldrune: the change could not be shown; nothing was written\n", stderr);
    return status_not_set;
  }
  if (after == before) {
    std::fputs("keldrune: the record already holds these values; nothing was written\n", io.out);
    return 0;
  }
  if (io.ask) {
    std::fputs("Write this change? [y/N]", io.out);
    int key = 0;
    try {
      key = io.read_key();
    } catch (const RunEnd&) {
      std::fputs("\n", io.out);
      std::fflush(io.out);
      std::fputs("keldrune: no answer was read; nothing was written\n", stderr);
      return status_not_set;
    }
    std::fputs("\n", io.out);
    if (key != 'y' && key != 'Y') {
      std::fputs("keldrune: nothing was written\n", io.out);
      return 0;
    }
  }
  // The whole record goes back; the write-back puts on disk only the bytes
  // that differ from the file, which are the named fields'.
  if (store.write_record(request.record, after.data(), after.size(), what.stream) == 0) {
    std::fprintf(stderr, "keldrune: the %s could not be changed; nothing was written\n", what.word);
    return status_not_set;
  }
  if (std::optional<std::string> failed = io.write_back(store)) {
    std::fflush(io.out);
    std::fputs(failed->c_str(), stderr);
    return status_not_set;
  }
  // The one place a change made by hand is done: a log of the changes made to
  // the books would note this one here.
  std::fputs("keldrune: written; keldrune --undo takes it back\n", io.out);
  return 0;
}

}  // namespace keldrune
