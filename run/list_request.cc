#include "run/list_request.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

#include "support/account_number.h"
#include "support/text.h"

namespace keldrune {
namespace {

const char* const list_choices =
    "control, accounts, transactions, vouchers, journal ACCOUNT, voucher NUMBER or changes";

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

}  // namespace keldrune
