#include "run/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace keldrune {

bool Report::open(const char* path) {
  stream_ = std::fopen(path, "w");
  return stream_ != nullptr;
}

void Report::finding(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (stream_ != nullptr) std::vfprintf(stream_, format, args);
  va_end(args);
  printed = 1;
}

void Report::form_feed() {
  if (stream_ != nullptr) std::fputc('\f', stream_);
}

bool Report::flush() { return stream_ == nullptr || std::fflush(stream_) == 0; }

bool Report::sync() {
  if (stream_ == nullptr) return true;
  if (std::fflush(stream_) != 0) return false;
  // A report on a pipe or a terminal cannot be synced and needs not be.
  return ::fsync(fileno(stream_)) == 0 || errno == EINVAL || errno == EROFS;
}

}  // namespace keldrune
