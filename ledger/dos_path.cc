/*
 * Finds an existing file for a stored DOS path by listing directories and comparing names with
 * ASCII case folded. resolve_ledger_path tries the path untouched, then walks its mapped form
 * through find_name, one component at a time, and last looks for the final component in the
 * current directory. find_name is a one-name call of find_names, so both choose alike.
 */
#include "ledger/dos_path.h"

#include "ledger/disk.h"

namespace keldrune {
namespace {

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Follows links, so a dangling one counts as absent; a directory or a FIFO counts as present.
bool exists(const std::string& path) {
  FileInfo st;
  return disk().stat(path, st);
}

// Empty pieces are dropped: "/a//b/" gives "a" and "b".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

std::optional<std::string> find_name(const std::string& directory, std::string_view name) {
  return find_names(directory, {&name, 1})[0];
}

std::vector<std::optional<std::string>> find_names(const std::string& directory,
                                                   std::span<const std::string_view> names) {
  std::vector<std::optional<std::string>> best(names.size());
  std::vector<bool> exact(names.size(), false);
  // Counts the names still without an exact match; empty ones never get one, so they are taken off
  // first or the listing could not stop early.
  std::size_t left = names.size();
  for (std::string_view name : names)
    if (name.empty()) --left;
  if (left == 0) return best;
  disk().list_directory(directory, [&](std::string_view candidate) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (exact[i] || names[i].empty()) continue;
      if (candidate == names[i]) {
        best[i] = std::string(candidate);
        exact[i] = true;
        --left;
      } else if (same_folded(candidate, names[i]) && (!best[i] || candidate < std::string_view(*best[i]))) {
        best[i] = std::string(candidate);
      }
    }
    // Once every name is there as it is, no other can take its place.
    return left > 0;
  });
  return best;
}

std::optional<std::string> resolve_ledger_path(std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  std::string as_stored(stored);
  if (exists(as_stored)) return as_stored;

  std::string dos(stored);
  for (char& c : dos)
    if (c == '\\') c = '/';
  if (dos.size() >= 2 && dos[1] == ':' && ((dos[0] >= 'A' && dos[0] <= 'Z') || (dos[0] >= 'a' && dos[0] <= 'z')))
    dos.erase(0, 2);
  bool from_root = !dos.empty() && dos[0] == '/';
  std::vector<std::string> parts = components(dos);
  if (parts.empty()) return std::nullopt;

  // The root starts as "" so that adding "/tmp" gives "/tmp"; a relative walk starts at "." and
  // loses its "./" again at the end.
  std::string walked = from_root ? "" : ".";
  bool found = true;
  for (const std::string& part : parts) {
    // The one match is final: a sibling that differs only in case is not tried when a later
    // component fails.
    std::optional<std::string> match = find_name(walked.empty() ? "/" : walked, part);
    if (!match) {
      found = false;
      break;
    }
    walked += "/" + *match;
  }
  if (found) return from_root ? walked : walked.substr(2);

  std::optional<std::string> local = find_name(".", parts.back());
  if (local) return *local;
  return std::nullopt;
}

}  // namespace keldrune
