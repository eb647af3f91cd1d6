#include "lister/set_field.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "ledger/field_text.h"
#include "ledger/records.h"
#include "lister/list_books.h"
#include "support/messages.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

// The status of a mode that could not do what it was asked.
constexpr int status_not_set = 8;

// "1 record", "2 records".
std::string records_count(std::int64_t n) {
  return message_text(n == 1 ? Message::one_record : Message::records, {std::to_string(n)});
}

}  // namespace

int set_fields(Store& store, const SetRequest& request, const SetIo& io) {
  const RecordWhat& what = what_of(request.kind);
  std::vector<std::uint8_t> before(what.size);
  if (store.read_record(request.record, before.data(), before.size(), what.stream) == 0) {
    // Never appended: a record past the end would make the file longer than
    // the books say it is.
    std::fprintf(stderr, "%s\n",
                 message_text(Message::set_no_record, {text_form(store.path(what.stream)),
                                                       records_count(store.whole_records(what.stream, what.size)),
                                                       what.word, std::to_string(request.record)})
                     .c_str());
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
    std::fprintf(stderr, "%s\n", message_text(Message::set_not_shown).c_str());
    return status_not_set;
  }
  if (after == before) {
    std::fprintf(io.out, "%s\n", message_text(Message::set_already_held).c_str());
    return 0;
  }
  if (io.ask) {
    std::fputs(message_text(Message::set_prompt).c_str(), io.out);
    int key = 0;
    try {
      key = io.read_key();
    } catch (const RunEnd&) {
      std::fputs("\n", io.out);
      std::fflush(io.out);
      std::fprintf(stderr, "%s\n", message_text(Message::set_no_answer).c_str());
      return status_not_set;
    }
    std::fputs("\n", io.out);
    if (key != 'y' && key != 'Y') {
      std::fprintf(io.out, "%s\n", message_text(Message::set_not_written).c_str());
      return 0;
    }
  }
  // The whole record goes back; the write-back puts on disk only the bytes
  // that differ from the file, which are the named fields'.
  if (store.write_record(request.record, after.data(), after.size(), what.stream) == 0) {
    std::fprintf(stderr, "%s\n", message_text(Message::set_not_changed, {what.word}).c_str());
    return status_not_set;
  }
  if (std::optional<std::string> failed = io.write_back(store)) {
    std::fflush(io.out);
    std::fputs(failed->c_str(), stderr);
    return status_not_set;
  }
  // The one place a change made by hand is done: a log of the changes made to
  // the books would note this one here.
  std::fprintf(io.out, "%s\n", message_text(Message::set_written).c_str());
  return 0;
}

}  // namespace keldrune
