// The report stream (the printed findings) and the `printed` flag. The driver
// owns it; the passes write findings through it.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "ledger/record_file.h"
#include "support/messages.h"

namespace keldrune {

class Report {
 public:
  Report() = default;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report();

  // Creates or empties the report file at `path`, never through a link: a
  // symbolic link (dangling or not) and a file with other names are refused,
  // and so is anything but a regular file. False with the reason in `why`
  // (empty when the system gave none worth telling). The findings are held
  // until `write_out`.
  bool open(const char* path, std::string& why);
  // Whether `open` could open it, without creating or emptying it; false with
  // the reason in `why`.
  static bool could_open(const char* path, std::string& why);
  // Uses a stream the caller opened (tests, the check): findings go to it as
  // they come.
  void attach(std::FILE* stream) { stream_ = stream; }
  std::FILE* stream() const { return stream_; }

  // Writes one finding (or a piece of one) and sets `printed`.
  void finding(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the text of `id` with `values` in its places as one finding, the
  // bytes `finding("%s", ...)` of that text would write, and sets `printed`.
  void finding(Message id, std::initializer_list<std::string_view> values);
  void form_feed();
  // Takes back the form feed that `form_feed` put last in the findings held,
  // if it is there.
  void take_back_form_feed();
  // The findings held so far into the opened file, which is then synced: the
  // report is on disk once this returns true. Nothing to do for an attached
  // stream.
  bool write_out();
  // `write_out` in two halves, for a writer that has other files' syncs to
  // wait for in between: the findings into the file, their write-out begun;
  // then the sync.
  bool write_bytes();
  bool write_sync();
  // The findings held for the report file, as they will stand in it.
  const std::string& held() const { return held_; }
  // Flush, then make the report durable.
  bool sync();

  short printed = 0;
  // The findings made so far, muted ones too: a round tells by it which of
  // its passes found something.
  unsigned long findings = 0;
  // A muted report only sets `printed`: a round in memory that is never
  // written tells whether it found anything, and nothing more.
  bool muted = false;
  // A muted round whose only question is whether it finds anything has its
  // answer at the first finding, which then throws `Found` out of it.
  bool stop_at_first = false;
  struct Found {};

 private:
  std::FILE* stream_ = nullptr;
  std::unique_ptr<RecordFile> file_;
  std::string held_;
  // A finding's text on its way to an attached stream.
  std::string line_;
};

}  // namespace keldrune
