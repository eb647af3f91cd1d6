#include "ledger/changes.h"

#include <algorithm>
#include <cstring>

#include "support/messages.h"

namespace keldrune {
namespace {

std::string records(int n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? " record" : " records");
}

int changed_in(const Store& store, Stream stream, std::size_t size) {
  // Mostly only records written in place can differ: counted without an image.
  if (std::optional<int> n = store.records_changed_in_place(stream)) return *n;
  const ByteImage& now = store.bytes(stream);
  // A file nothing changed is served from what was loaded itself.
  if (&now == &store.loaded(stream)) return 0;
  return changed_records(now, store.loaded(stream), size);
}

}  // namespace

int changed_records(std::span<const std::uint8_t> now, std::span<const std::uint8_t> was, std::size_t size) {
  std::size_t longest = std::max(now.size(), was.size());
  int n = 0;
  for (std::size_t off = 0; off < longest; off += size) {
    std::size_t a = std::min(size, now.size() > off ? now.size() - off : 0);
    std::size_t b = std::min(size, was.size() > off ? was.size() - off : 0);
    if (a != b || std::memcmp(now.data() + off, was.data() + off, a) != 0) ++n;
  }
  return n;
}

Changes count_changes(const Store& store) {
  Changes c;
  c.accounts = changed_in(store, Stream::accounts, account_record_size);
  c.transactions = changed_in(store, Stream::transactions, transaction_record_size);
  c.vouchers = changed_in(store, Stream::vouchers, voucher_record_size);
  const ByteImage& now = store.bytes(Stream::control);
  const ByteImage& was = store.loaded(Stream::control);
  c.control = now != was;
  // The recovery flag is the two bytes at 58.
  for (std::size_t i = 58; i < 60; ++i)
    if ((i < now.size()) != (i < was.size()) || (i < now.size() && now[i] != was[i])) c.recovery_flag = true;
  if (c.control && now.size() == was.size()) {
    // The recovery flag is the two bytes at 58.
    ByteImage flagless = now;
    for (std::size_t i = 58; i < 60 && i < flagless.size(); ++i) flagless[i] = was[i];
    c.only_the_flag = flagless == was;
  }
  return c;
}

std::string describe(const Changes& c) {
  if (!c.anything_but_the_flag())
    return message_text(c.control ? Message::check_only_the_flag : Message::check_nothing);
  // One list, "and" before its last item; clearing the flag is a second verb.
  const std::string accounts = records(c.accounts, "account"), transactions = records(c.transactions, "transaction"),
                    vouchers = records(c.vouchers, "voucher");
  if (c.control && !c.only_the_flag)
    return message_text(Message::check_with_control, {accounts, transactions, vouchers});
  return message_text(c.control ? Message::check_records_and_flag : Message::check_records,
                      {accounts, transactions, vouchers});
}

}  // namespace keldrune
