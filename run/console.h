// The screen and the keyboard. Terminal or pipe is decided once, when the
// console is made; nothing else in the program asks. Every write goes to one
// output stream (standard output in a run), so headings, dots, the prompt and
// screen findings keep their order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace keldrune {

class Console {
 public:
  // A terminal: standard output is a tty and TERM is set and not "dumb".
  static bool standard_output_is_terminal();
  // The console on standard output: decides once whether it is a terminal;
  // off a terminal the output is fully buffered.
  static Console on_standard_output();
  // No screen at all: whatever would go to it is dropped before it is
  // formatted, as nobody would see it; `findings` still takes the findings.
  static Console without_screen(std::FILE* findings) { return Console(nullptr, false, findings); }

  // `findings` takes the findings that go to the screen (`print`); by
  // default the screen itself. With no `out`, there is no screen.
  Console(std::FILE* out, bool terminal, std::FILE* findings = nullptr)
      : out_(out),
        findings_(findings != nullptr ? findings : out),
        terminal_(terminal),
        silent_(out == nullptr),
        buffered_dots_(!terminal && out != nullptr) {}

  bool terminal() const { return terminal_; }
  // From here on every write is dropped before it is formatted: a round that
  // nobody sees costs no output.
  void mute() {
    write_dots();
    muted_ = silent_ = true;
    buffered_dots_ = false;
  }
  bool muted() const { return muted_; }

  void put_char(int ch);
  void repeat_char(int n, int ch);
  void new_line();
  void put_text(const char* text);
  void put_line(const char* text);
  void clear_screen();
  void set_cursor(int row, int column);
  void beep();

  // One progress dot; on a terminal the dots are shown at least every 50 ms.
  // Passes write one for nearly every record they read: off a terminal it is
  // counted, and the dots go into the stream in one piece before anything
  // else does; muted or without a screen it costs one test.
  void dot() {
    if (buffered_dots_)
      ++waiting_dots_;
    else if (!silent_)
      dot_shown();
  }
  // Plain text on the output stream, "\n" left as it is: the prompt and the
  // findings that go to the screen instead of the report.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void flush();

  // Waits for one key and gives its character code; 0 for a key that sends an
  // escape sequence. At the end of input the run ends (RunEnd, status 1).
  int read_key();

  // A copy starts where the console copied left off: the dots it counted are
  // written first, and so are a console's own when it is assigned or ends.
  Console(const Console& other);
  Console& operator=(const Console& other);
  ~Console();

 private:
  std::FILE* out_;
  std::FILE* findings_;
  bool terminal_;
  bool muted_ = false;
  bool silent_;  // muted or without a screen: no dot is shown
  // Neither muted nor a terminal, and a screen: a dot only waits, counted.
  bool buffered_dots_;
  mutable std::size_t waiting_dots_ = 0;
  void dot_shown();
  // The dots counted so far, into the stream.
  void write_dots() const {
    if (waiting_dots_ != 0) write_waiting_dots();
  }
  void write_waiting_dots() const;
  std::chrono::steady_clock::time_point last_flush_{};
};

int to_lower(int ch);
int visible_width(const char* text);
int count_char(const char* text, int ch);
int max_width(const char* const* lines);
void centre_line(Console& console, int width, const char* text);
void star_row(Console& console, int margin, int w);
void print_box(Console& console, int width, const char* const* lines);
void print_banner(Console& console, const char* const* lines);

}  // namespace keldrune
