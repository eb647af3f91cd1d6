/*
 * Writes the screen through one C stream and reads single keys from standard input. Off a
 * terminal, progress dots are only counted, and the other output methods put the waiting ones into
 * the stream first, so the order on the screen holds. Waiting for a key on a terminal changes its
 * mode for that one read; the old mode is kept at file level, where the signal handler can reach
 * it too. The free functions at the end build centred text and star-bordered boxes from the
 * console's own calls.
 */
#include "run/console.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/messages.h"
#include "support/run_end.h"

namespace keldrune {
namespace {

// The terminal mode to put back, also from a signal handler.
struct termios saved_mode;
// Set only once saved_mode is filled, so that a handler that comes early never puts back an empty
// mode.
volatile sig_atomic_t mode_saved = 0;

void restore_mode() {
  if (mode_saved) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    mode_saved = 0;
  }
}

// With the default action back in place, the signal raised again ends the process as if it had
// never been caught, but with the terminal restored.
void restore_and_reraise(int sig) {
  restore_mode();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

const int restored_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// One byte from standard input: the byte, -1 at the end of input, or -2 when
// `wait_ms` (not negative) passed without one.
int read_byte(int wait_ms) {
  if (wait_ms >= 0) {
    struct pollfd p {STDIN_FILENO, POLLIN, 0};
    int r;
    // An interrupted wait starts again with the full wait_ms.
    do r = ::poll(&p, 1, wait_ms);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return -2;
  }
  // Unsigned, so that byte 0xFF comes back as 255 and not as the -1 that means end of input.
  unsigned char c;
  ssize_t got;
  do got = ::read(STDIN_FILENO, &c, 1);
  while (got < 0 && errno == EINTR);
  return got == 1 ? c : -1;
}

// After ESC: swallow the rest of a key's escape sequence (CSI, SS3, or the
// Linux console's ESC [ [ x). A lone Esc key sends nothing more.
bool consume_escape_sequence() {
  // The bytes of one key's sequence follow at once, so 50 ms of silence means a lone Esc. For ESC
  // [ 1 5 ~ the loop below drops 1 and 5 and ends at ~ (0x7E), within the range of final bytes.
  int c = read_byte(50);
  if (c < 0) return false;
  if (c == '[') {
    c = read_byte(50);
    if (c == '[') {
      read_byte(50);
      return true;
    }
    while (c >= 0 && !(c >= 0x40 && c <= 0x7E)) c = read_byte(50);
  } else if (c == 'O') {
    read_byte(50);
  }
  return true;
}

[[noreturn]] void no_key() { throw RunEnd(1, message_text(Message::no_key)); }

}  // namespace

bool Console::standard_output_is_terminal() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) && term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

Console Console::on_standard_output() {
  bool terminal = standard_output_is_terminal();
  if (!terminal) std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
  return Console(stdout, terminal);
}

Console::Console(const Console& other)
    : out_(other.out_),
      findings_(other.findings_),
      terminal_(other.terminal_),
      muted_(other.muted_),
      silent_(other.silent_),
      buffered_dots_(other.buffered_dots_),
      last_flush_(other.last_flush_) {
  // The count is not copied: this console starts at zero and the other writes its own dots, so
  // none shows twice.
  other.write_dots();
}

Console& Console::operator=(const Console& other) {
  if (this == &other) return *this;
  // Must come before out_ changes, or the dots counted here would land in the other console's
  // stream.
  write_dots();
  other.write_dots();
  out_ = other.out_;
  findings_ = other.findings_;
  terminal_ = other.terminal_;
  muted_ = other.muted_;
  silent_ = other.silent_;
  buffered_dots_ = other.buffered_dots_;
  last_flush_ = other.last_flush_;
  return *this;
}

Console::~Console() { write_dots(); }

void Console::write_waiting_dots() const {
  static const std::string dots(4096, '.');
  // Goes out in pieces of at most 4096: 10000 dots take writes of 4096, 4096 and 1808.
  while (waiting_dots_ > 0) {
    const std::size_t n = std::min(waiting_dots_, dots.size());
    std::fwrite(dots.data(), 1, n, out_);
    waiting_dots_ -= n;
  }
}

void Console::put_char(int ch) {
  write_dots();
  if (out_ != nullptr) std::fputc(ch & 0xFF, out_);
}

void Console::repeat_char(int n, int ch) {
  write_dots();
  if (out_ == nullptr) return;
  for (int i = 0; i < n; ++i) std::fputc(ch & 0xFF, out_);
  // The characters appear from the cursor on; the cursor stays where it was.
  if (terminal_ && n > 0) std::fprintf(out_, "\x1b[%dD", n);
}

void Console::new_line() {
  put_char(13);
  put_char(10);
}

void Console::put_text(const char* text) {
  if (muted_ || out_ == nullptr) return;
  std::uint16_t column = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\t') {
      // At least one space, then on to a multiple of 8: after "ab" a tab gives six.
      do {
        put_char(' ');
        ++column;
      } while (column % 8 != 0);
    } else if (*p == '\n') {
      put_char(13);
      put_char(10);
      ++column;
    } else {
      put_char(static_cast<unsigned char>(*p));
      ++column;
    }
  }
}

void Console::put_line(const char* text) {
  if (muted_) return;
  put_text(text);
  new_line();
}

void Console::clear_screen() {
  write_dots();
  if (out_ == nullptr) return;
  if (terminal_) std::fputs("\x1b[2J", out_);
  set_cursor(1, 1);
}

void Console::set_cursor(int row, int column) {
  write_dots();
  if (terminal_ && out_ != nullptr) std::fprintf(out_, "\x1b[%d;%dH", row, column);
}

void Console::beep() { put_char(7); }

void Console::dot_shown() {
  putc_unlocked('.', out_);
  if (!terminal_) return;
  // A flush per dot would cost a write per record; every 50 ms still shows
  // the run moving.
  auto now = std::chrono::steady_clock::now();
  if (now - last_flush_ >= std::chrono::milliseconds(50)) {
    std::fflush(out_);
    last_flush_ = now;
  }
}

void Console::print(const char* format, ...) {
  write_dots();
  if (muted_ || findings_ == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(findings_, format, args);
  va_end(args);
}

void Console::flush() {
  write_dots();
  if (out_ != nullptr) std::fflush(out_);
}

int Console::read_key() {
  bool raw = terminal_ && ::isatty(STDIN_FILENO);
  if (!raw) {
    flush();
    int c = read_byte(-1);
    if (c < 0) no_key();
    // Piped input ends a line with 10; callers get 13, as from the Enter key of a terminal.
    return c == 10 ? 13 : c;
  }

  struct termios mode;
  // When the mode can't be read nothing is changed, and the key is read as the terminal delivers
  // it.
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) raw = false;
  if (raw) {
    saved_mode = mode;
    mode_saved = 1;
    for (int sig : restored_signals) ::signal(sig, restore_and_reraise);
    // Without ICANON a key arrives without waiting for Enter; without ICRNL Enter arrives as 13.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  }
  // Raw before the prompt shows: a key pressed the moment it appears must not
  // be echoed.
  flush();
  int c = read_byte(-1);
  int key = c;
  if (c == 27 && consume_escape_sequence()) key = 0;
  if (c == 10) key = 13;
  // Before no_key can throw, so that the run's end never leaves the terminal without echo.
  restore_mode();
  for (int sig : restored_signals) ::signal(sig, SIG_DFL);
  if (c < 0) no_key();
  return key;
}

int to_lower(int ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; }

int visible_width(const char* text) {
  // A newline takes no column: "ab\n" has width 2.
  return static_cast<int>(std::strlen(text)) - count_char(text, '\n');
}

int count_char(const char* text, int ch) {
  int n = 0;
  for (const char* p = text; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) == ch) ++n;
  return n;
}

int max_width(const char* const* lines) {
  int w = 0;
  for (const char* const* line = lines; *line != nullptr; ++line)
    if (visible_width(*line) > w) w = visible_width(*line);
  return w;
}

void centre_line(Console& console, int width, const char* text) {
  // A text of 20 in a width of 80 gets 30 spaces; one wider than the width gets none.
  for (int i = (width - visible_width(text)) / 2; i > 0; --i) console.put_char(' ');
  console.put_line(text);
}

void star_row(Console& console, int margin, int w) {
  for (int i = 0; i < margin; ++i) console.put_char(' ');
  console.repeat_char(w, '*');
  console.new_line();
}

void print_box(Console& console, int width, const char* const* lines) {
  int w = max_width(lines);
  // The star rows are as wide as the widest line, while each line is centred by its own width.
  int margin = (width - w) / 2;
  star_row(console, margin, w);
  for (const char* const* line = lines; *line != nullptr; ++line) centre_line(console, width, *line);
  star_row(console, margin, w);
  console.new_line();
}

void print_banner(Console& console, const char* const* lines) { print_box(console, 80, lines); }

}  // namespace keldrune
