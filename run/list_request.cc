/*
 * Turns the words of a listing request into a filled-in request or a one-line error. The first
 * word is looked up in a table, which also settles how many words may follow; an account or
 * voucher argument then goes through one strict decimal parser. Results gather in a copy that
 * replaces the caller's request only at the end, so a refusal changes nothing but the error text.
 */
#include "run/list_request.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

#include "support/account_number.h"
#include "support/messages.h"
#include "support/text.h"

namespace keldrune {
namespace {

const char* const list_choices =
    "control, accounts, transactions, vouchers, journal ACCOUNT, voucher NUMBER or changes";

// Parses all of `text` as a decimal in [low, high]; digits only when low >= 0.
bool parse_number(std::string_view text, long long low, long long high, long long& value) {
  // The digit test keeps out "-0", which from_chars would read as 0 and the range check would let
  // through. The empty test must come first, as text[0] is read next.
  if (text.empty() || (low >= 0 && !(text[0] >= '0' && text[0] <= '9'))) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Stopping short of the end refuses trailing characters, as in "12x"; a value too big for long
  // long shows in ec.
  return ec == std::errc() && ptr == end && value >= low && value <= high;
}

bool parse_account(std::string_view text, std::int32_t& account) {
  std::size_t dot = text.find('.');
  long long main = 0;
  long long sub = 0;
  if (!parse_number(text.substr(0, dot), 0, 9999, main)) return false;
  // The sub-account is a number, not a fraction: "1200.5" and "1200.05" both give sub 5. "1200."
  // fails on its empty part, "1.2.3" on its second dot.
  if (dot != std::string_view::npos && !parse_number(text.substr(dot + 1), 0, 99, sub)) return false;
  account = make_account_number(static_cast<std::int16_t>(main), static_cast<std::int16_t>(sub));
  return true;
}

std::string quoted(const std::string& word) { return "\"" + text_form(word) + "\""; }

}  // namespace

bool list_takes_argument(std::string_view what) { return what == "journal" || what == "voucher"; }

bool parse_list_words(const std::vector<std::string>& words, ListRequest& request, std::string& error) {
  if (words.empty()) {
    error = message_text(Message::list_needs_what_to_list, {list_choices});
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
    error = message_text(Message::unknown_listing, {quoted(what), list_choices});
    return false;
  }
  std::size_t wanted = list_takes_argument(what) ? 2 : 1;
  if (words.size() > wanted) {
    // words[wanted] is the first surplus word: for "control x", wanted is 1 and "x" is named.
    error = message_text(Message::list_no_further_word, {what, quoted(words[wanted])});
    return false;
  }
  ListRequest parsed = request;
  parsed.what = found->what;
  if (parsed.what == ListWhat::journal) {
    if (words.size() < 2) {
      error = message_text(Message::journal_needs_account);
      return false;
    }
    if (!parse_account(words[1], parsed.account)) {
      error = message_text(Message::not_an_account, {quoted(words[1])});
      return false;
    }
  } else if (parsed.what == ListWhat::voucher) {
    long long value = 0;
    if (words.size() < 2) {
      error = message_text(Message::voucher_needs_number);
      return false;
    }
    if (!parse_number(words[1], INT32_MIN, INT32_MAX, value)) {
      error = message_text(Message::not_a_voucher, {quoted(words[1])});
      return false;
    }
    // The range check above makes this narrowing lossless.
    parsed.voucher = static_cast<std::int32_t>(value);
  }
  request = parsed;
  return true;
}

}  // namespace keldrune
