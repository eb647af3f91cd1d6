// Finding on Linux the files that the configuration names in DOS form.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldrune {

// The name in `directory` that matches `name` with ASCII case folded: the
// exact name when it is there, else the first match in byte order.
std::optional<std::string> find_name(const std::string& directory, std::string_view name);
// For each of `names`, what `find_name` gives it, from one listing of
// `directory`.
std::vector<std::optional<std::string>> find_names(const std::string& directory,
                                                   std::span<const std::string_view> names);

// The path to open for a ledger path as stored in the configuration: the path
// itself when something exists there; else its DOS form mapped ('\' to '/',
// a drive letter dropped, each component matched by `find_name`, from the root
// when the path starts there); else its last component in the current
// directory. Nothing when none of these exists.
std::optional<std::string> resolve_ledger_path(std::string_view stored);

}  // namespace keldrune
