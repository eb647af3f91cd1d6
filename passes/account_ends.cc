/*
 * Ends a run that cannot go on because of an account: a number held twice, or a configured account
 * that is missing or unsuitable. Each function builds a finding and a remedy from the
 * configuration and the books in memory, then passes both to the call that ends the run.
 */
#include "passes/account_ends.h"

#include <algorithm>
#include <string>

#include "ledger/store.h"
#include "support/messages.h"
#include "support/run_end.h"
#include "support/text.h"

namespace keldrune {
namespace {

// An account number as findings print it, without the padding.
std::string number_text(std::int32_t number) {
  std::string text = account_text(number);
  // For all-blank text the search gives npos, which substr would reject with an exception; the cap
  // turns that into an empty result.
  return text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

std::string name_in_slot(const Store& store, int slot) {
  const ByteImage& held = store.bytes(Stream::accounts);
  // A negative slot wraps to a huge offset here, but the next test rejects it before use. Slot 2
  // needs three whole records in the image, otherwise the name is empty.
  std::size_t at = static_cast<std::size_t>(slot) * account_record_size;
  if (slot < 0 || at + account_record_size > held.size()) return "";
  AccountRecord account;
  decode(held.data() + at, account);
  return text_form(text_of(account.name));
}

}  // namespace

// Both slots and names are given, since the shared number cannot tell the accounts apart.
void end_on_duplicate_number(const Store& store, std::int32_t number, int held_by, int slot) {
  lost_key(message_text(Message::duplicate_number, {std::to_string(held_by), std::to_string(slot), number_text(number),
                                                    name_in_slot(store, held_by), name_in_slot(store, slot)}),
           message_text(Message::renumber_account));
}

void end_without_difference_account(const Store& store) {
  std::int32_t number = store.config.difference_account;
  // Zero means no account is configured. The code below relies on end_run not returning.
  if (number == 0) end_run(message_text(Message::difference_unnamed), message_text(Message::name_difference_account));
  // The number index holds every valid account by now.
  bool master = false;
  // The cap keeps a larger stored count from carrying the scan past account_slots entries.
  for (int i = 0; i < std::min<int>(store.control.account_count, account_slots); ++i) {
    const NumberIndexEntry& e = store.control.number_index[static_cast<std::size_t>(i)];
    if (e.number != number) continue;
    const ByteImage& held = store.bytes(Stream::accounts);
    std::size_t at = static_cast<std::size_t>(e.record) * account_record_size;
    // An entry pointing outside the image is not decoded, so it leaves master unchanged.
    if (e.record >= 0 && at + account_record_size <= held.size()) {
      AccountRecord account;
      decode(held.data() + at, account);
      master = is_master(account);
    }
  }
  end_run(message_text(master ? Message::difference_master : Message::difference_missing, {number_text(number)}),
          message_text(Message::create_account, {number_text(number)}));
}

void end_without_pl_account(const Store& store, Message message) {
  std::int32_t number = store.config.pl_account;
  fatal_error(message, message_text(Message::pl_missing, {number_text(number)}),
              message_text(Message::create_account, {number_text(number)}));
}

}  // namespace keldrune
