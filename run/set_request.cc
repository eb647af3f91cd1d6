/*
 * Turns the words after --set into a SetRequest without opening a ledger file. The table of record
 * kinds drives the checks: the first word picks a row, and that row supplies the highest record
 * number, the buffer size and the wording of messages. Words are checked left to right and the
 * first one refused ends the parse with its message. The caller's request is assigned only once
 * everything has passed.
 */
#include "run/set_request.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

#include "ledger/field_text.h"
#include "ledger/records.h"
#include "support/messages.h"
#include "support/text.h"

namespace keldrune {
namespace {

// Must name the same words as the first column of record_whats, which is what parse_set_words
// compares against.
const char* const set_choices = "control, account, transaction or voucher";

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

// Goes through text_form so that a control byte typed on the command line reaches the message
// escaped.
std::string quoted(std::string_view word) { return "\"" + text_form(word) + "\""; }

// Both the check in parse_set_words and the list in settable_names ask this, so a message offers
// exactly the fields that are accepted.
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

// Treats each field as a half-open byte range, so neighbours do not clash: offset 4 size 4 and
// offset 8 size 2 give 4 < 10 but not 8 < 8, hence false.
bool overlap(const Field& a, const Field& b) {
  return a.offset < b.offset + b.size && b.offset < a.offset + a.size;
}

}  // namespace

// A kind without a row gets the control record's row, so a new kind needs its own row here.
const RecordWhat& what_of(RecordKind kind) {
  for (const RecordWhat& w : record_whats)
    if (w.kind == kind) return w;
  return record_whats[0];
}

// A leading '-' marks an option, even one containing '='. The name is not checked here: "=5"
// passes and is left to parse_set_words.
bool is_field_assignment(const std::string& word) {
  return !word.empty() && word[0] != '-' && word.find('=') != std::string::npos;
}

bool parse_set_words(const std::vector<std::string>& words, SetRequest& request, std::string& error) {
  if (words.empty()) {
    error = message_text(Message::set_needs_what, {set_choices});
    return false;
  }
  const auto* what = std::find_if(std::begin(record_whats), std::end(record_whats),
                                  [&](const RecordWhat& w) { return words[0] == w.word; });
  if (what == std::end(record_whats)) {
    error = message_text(Message::unknown_record, {quoted(words[0]), set_choices});
    return false;
  }
  if (words.size() < 2) {
    error = message_text(Message::set_needs_record, {what->word, what->record_words});
    return false;
  }
  int record = 0;
  const std::string& r = words[1];
  auto [ptr, ec] = std::from_chars(r.data(), r.data() + r.size(), record);
  // from_chars stops at the first non-digit, so "12x" is caught by the end pointer. "-0" would
  // parse as 0, hence the separate test for the sign. An overflowing number leaves record at 0,
  // which only ec reveals.
  if (r.empty() || r[0] == '-' || ec != std::errc() || ptr != r.data() + r.size() || record > what->last) {
    error = message_text(Message::not_a_record, {what->word, quoted(r), what->record_words});
    return false;
  }
  if (words.size() < 3) {
    error = message_text(Message::set_needs_assignment, {what->word, r, settable_names(what->kind)});
    return false;
  }
  SetRequest parsed;
  parsed.kind = what->kind;
  parsed.record = record;
  // Parsed values land in this throwaway record; only success or the reason for failure is kept
  // from it.
  std::vector<std::uint8_t> scratch(what->size, 0);
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    // The first '=' splits the word, so a value may contain more of them: "a=b=c" is field "a"
    // with value "b=c".
    std::size_t equals = word.find('=');
    if (equals == std::string::npos) {
      error = message_text(Message::not_an_assignment, {quoted(word)});
      return false;
    }
    std::string name = word.substr(0, equals);
    const Field* field = find_field(what->kind, name);
    if (field == nullptr || !settable(*field)) {
      error = message_text(field == nullptr ? Message::no_such_field : Message::field_not_settable,
                           {quoted(name), what->record_name, settable_names(what->kind)});
      return false;
    }
    // The same field is tested first, since it also overlaps itself and would otherwise get the
    // less precise message.
    for (const FieldAssignment& a : parsed.assignments) {
      if (a.field == field) {
        error = message_text(Message::field_twice, {quoted(name)});
        return false;
      }
      if (overlap(*a.field, *field)) {
        error = message_text(Message::fields_overlap, {quoted(a.field->name), quoted(name)});
        return false;
      }
    }
    std::string value = word.substr(equals + 1);
    std::string why;
    if (!parse_field_value(*field, value, scratch.data(), why)) {
      error = message_text(Message::named_reason, {name, why});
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

}  // namespace keldrune
