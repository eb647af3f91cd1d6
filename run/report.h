// The report stream (the printed findings) and the `printed` flag. The driver
// owns it; the passes write findings through it.
#pragma once

#include <cstdio>

namespace keldrune {

class Report {
 public:
  // Opens `path` for writing in text mode; false when it cannot be opened.
  bool open(const char* path);
  // Whether `open` could open it, without creating or emptying it.
  static bool could_open(const char* path);
  // Uses a stream the caller opened (tests).
  void attach(std::FILE* stream) { stream_ = stream; }
  std::FILE* stream() const { return stream_; }

  // Writes one finding (or a piece of one) and sets `printed`.
  void finding(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void form_feed();
  // Flush, then make the report durable.
  bool sync();

  short printed = 0;

 private:
  std::FILE* stream_ = nullptr;
};

}  // namespace keldrune
