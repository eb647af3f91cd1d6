#include "ledger/changes.h"

#include <algorithm>
#include <cstring>

namespace keldrune {
namespace {

// Records that differ, or that stand in one of the two versions only.
int changed_records(const Store& store, Stream stream, std::size_t size) {
  const std::vector<std::uint8_t>& now = store.bytes(stream);
  const std::vector<std::uint8_t>& was = store.loaded(stream);
  std::size_t longest = std::max(now.size(), was.size());
  int n = 0;
  for (std::size_t off = 0; off < longest; off += size) {
    std::size_t a = std::min(size, now.size() > off ? now.size() - off : 0);
    std::size_t b = std::min(size, was.size() > off ? was.size() - off : 0);
    if (a != b || std::memcmp(now.data() + off, was.data() + off, a) != 0) ++n;
  }
  return n;
}

std::string records(int n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? " record" : " records");
}

}  // namespace

Changes count_changes(const Store& store) {
  Changes c;
  c.accounts = changed_records(store, Stream::accounts, account_record_size);
  c.transactions = changed_records(store, Stream::transactions, transaction_record_size);
  c.vouchers = changed_records(store, Stream::vouchers, voucher_record_size);
  const std::vector<std::uint8_t>& now = store.bytes(Stream::control);
  const std::vector<std::uint8_t>& was = store.loaded(Stream::control);
  c.control = now != was;
  if (c.control && now.size() == was.size()) {
    // The recovery flag is the two bytes at 58.
    std::vector<std::uint8_t> flagless = now;
    for (std::size_t i = 58; i < 60 && i < flagless.size(); ++i) flagless[i] = was[i];
    c.only_the_flag = flagless == was;
  }
  return c;
}

std::string describe(const Changes& c) {
  if (!c.anything_but_the_flag())
    return c.control ? "The repair would change no record; it would only clear the recovery flag."
                     : "The repair would change nothing.";
  std::string line = "The repair would change " + records(c.accounts, "account") + ", " +
                     records(c.transactions, "transaction") + ", " + records(c.vouchers, "voucher");
  if (c.control) line += c.only_the_flag ? " and clear the recovery flag" : " and the control record";
  return line + ".";
}

}  // namespace keldrune
