#include "run/report.h"

#include "ledger/disk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "support/messages.h"

namespace keldrune {
namespace {

// Why a report could not be opened over what `st` describes; empty when it
// can be.
std::string refusal(const char* path, const FileInfo& st) {
  if (st.link) return message_text(Message::symbolic_link, {path});
  if (!st.regular) return message_text(Message::not_a_regular_file, {path});
  // Emptying it would empty the file under its other names too.
  if (st.links > 1) return message_text(Message::hard_links, {path});
  return {};
}

}  // namespace

Report::~Report() = default;

bool Report::open(const char* path, std::string& why) {
  why.clear();
  // Only a regular file of one name, or none yet: a FIFO would hold the run
  // for ever, a device is no report, and a link would be written through.
  FileInfo st;
  if (disk().lstat(path, st) && !(why = refusal(path, st)).empty()) {
    // Only a link is worth a word: the rest ends as it always has.
    if (!st.link && !st.regular) why.clear();
    return false;
  }
  std::unique_ptr<RecordFile> file = disk().open(path, create_or_open_for_writing);
  if (!file) {
    if (errno == ELOOP) why = message_text(Message::symbolic_link, {path});
    return false;
  }
  // The file opened may not be the one looked at a moment ago; it is emptied
  // only once it is known to be a report's.
  if (!file->info(st) || !(why = refusal(path, st)).empty() || !file->set_waiting() || !file->resize(0)) {
    if (!st.regular) why.clear();
    return false;
  }
  file_ = std::move(file);
  return true;
}

bool Report::could_open(const char* path, std::string& why) {
  why.clear();
  FileInfo st;
  if (disk().lstat(path, st)) {
    if (!(why = refusal(path, st)).empty()) return false;
    if (disk().can_write(path)) return true;
  } else if (errno == ENOENT) {
    if (disk().can_write(".")) return true;
  }
  why = std::strerror(errno);
  return false;
}

void Report::finding(const char* format, ...) {
  printed = 1;
  ++findings;
  if (muted) {
    if (stop_at_first) throw Found{};
    return;
  }
  va_list args;
  va_start(args, format);
  if (stream_ != nullptr) {
    std::vfprintf(stream_, format, args);
  } else if (file_) {
    // Most findings are one short line: formatted once, into a buffer here.
    char line[256];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(line, sizeof line, format, again);
    va_end(again);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
      held_.append(line, static_cast<std::size_t>(n));
    } else if (n > 0) {
      std::size_t at = held_.size();
      held_.resize(at + static_cast<std::size_t>(n) + 1);
      std::vsnprintf(held_.data() + at, static_cast<std::size_t>(n) + 1, format, args);
      held_.resize(at + static_cast<std::size_t>(n));
    }
  }
  va_end(args);
}

void Report::finding(Message id, std::initializer_list<std::string_view> values) {
  printed = 1;
  ++findings;
  if (muted) {
    if (stop_at_first) throw Found{};
    return;
  }
  // The text goes as "%s" would take it: up to a NUL, should a value hold one.
  if (stream_ != nullptr) {
    line_.clear();
    append_message_text(line_, id, values);
    std::fwrite(line_.data(), 1, std::min(line_.find('\0'), line_.size()), stream_);
  } else if (file_) {
    const std::size_t at = held_.size();
    append_message_text(held_, id, values);
    if (const std::size_t nul = held_.find('\0', at); nul != std::string::npos) held_.resize(nul);
  }
}

void Report::form_feed() {
  if (muted) return;
  if (stream_ != nullptr)
    std::fputc('\f', stream_);
  else if (file_)
    held_ += '\f';
}

void Report::take_back_form_feed() {
  if (file_ && !held_.empty() && held_.back() == '\f') held_.pop_back();
}

bool Report::write_out() { return write_bytes() && write_sync(); }

bool Report::write_bytes() {
  if (!file_) return true;
  auto size = static_cast<std::int64_t>(held_.size());
  // Whatever stands past the findings is not theirs. The file was emptied
  // when it was opened, so mostly it ends where they do already.
  return file_->write_at(0, reinterpret_cast<const std::uint8_t*>(held_.data()), held_.size()) &&
         (file_->length() == size || file_->resize(size));
}

bool Report::write_sync() { return !file_ || file_->sync(); }

bool Report::sync() {
  if (stream_ == nullptr) return write_out();
  if (std::fflush(stream_) != 0) return false;
  // A report on a pipe or a terminal cannot be synced and needs not be.
  return ::fsync(fileno(stream_)) == 0 || errno == EINVAL || errno == EROFS;
}

}  // namespace keldrune
