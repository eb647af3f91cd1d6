/*
 * Builds a small sound set of books and spoils its four files on disk by chance. The damage
 * depends on nothing but the files' bytes and the generator's state, so the same state on the same
 * books gives the same damage again. Each step reads a file, changes it and writes it back, so
 * later damage builds on earlier damage.
 */
#include "tests/random_damage.h"

#include <cstdint>
#include <vector>

#include "testkit/sample_chart.h"

namespace keldrune::testing {

Ledger small_books() {
  Ledger books;
  books.add_standard_accounts();
  add_short_chart(books);
  for (int v = 1; v <= 3; ++v) books.add_voucher(v);
  books.add_transaction(1, acct(1000, 1), 100.0);
  books.add_transaction(1, acct(4000), -100.0);
  books.add_free_transaction();
  books.add_transaction(2, acct(5000), 30.5);
  books.add_transaction(2, acct(1000, 2), -30.5, false);
  books.add_transaction(3, acct(1000, 1), 7.25);
  books.add_transaction(3, acct(4000), -7.25);
  books.control.posted_count = 4;
  books.make_sound();
  return books;
}

void damage_randomly(const std::string& dir, std::mt19937& random) {
  const char* files[] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};
  int damages = 1 + static_cast<int>(random() % 12);
  for (int d = 0; d < damages; ++d) {
    std::string path = dir + "/" + files[random() % 4];
    std::vector<std::uint8_t> bytes = read_file(path);
    // An emptied file has no byte to pick, and the modulo below would divide by zero.
    if (bytes.empty()) continue;
    std::size_t at = random() % bytes.size();
    switch (random() % 8) {
      case 0: bytes.resize(at); break;  // cut short
      case 1:                           // a -1 link
        bytes[at] = 0xFF;
        if (at + 1 < bytes.size()) bytes[at + 1] = 0xFF;
        break;
      case 2: bytes[at] = static_cast<std::uint8_t>(random() % 8); break;  // a small record number
      default: bytes[at] = static_cast<std::uint8_t>(random()); break;
    }
    write_file(path, bytes);
  }
}

}  // namespace keldrune::testing
