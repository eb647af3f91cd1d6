// The prompt key read on a real terminal: one raw key, no Enter needed, an
// escape sequence taken as one key, and the terminal mode put back even when
// the user interrupts.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/run_harness.h"
#include "testkit/ledger_builder.h"

namespace keldrune::testing {
namespace {

struct PtyRun {
  int wstatus = 0;
  std::string screen;
  tcflag_t lflag_waiting = 0;  // the terminal's local modes while the key is awaited
  tcflag_t lflag_after = 0;    // and once the program is gone
};

// Reads what the program shows until `until` appears or the program ends.
void read_screen(int fd, std::string& screen, const std::string& until) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!until.empty() && screen.find(until) != std::string::npos) return;
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;  // EIO once the program has closed its side
    screen.append(buf, static_cast<std::size_t>(n));
  }
}

PtyRun run_on_terminal(const std::string& dir, const std::string& keys) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("TERM", "xterm", 1);
    ::alarm(60);
    ::execl(program_path(), program_path(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  PtyRun r;
  read_screen(master, r.screen, "or <q> to Quit");
  // The mode is switched before the prompt shows: a key typed the moment it
  // appears is read raw and never echoed.
  struct termios mode {};
  if (::tcgetattr(master, &mode) != 0) ADD_FAILURE() << "tcgetattr";
  r.lflag_waiting = mode.c_lflag;
  EXPECT_FALSE(mode.c_lflag & (ICANON | ECHO)) << "the prompt showed before the terminal was raw";
  if (::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "write";
  read_screen(master, r.screen, "");
  ::waitpid(pid, &r.wstatus, 0);
  mode = {};
  if (::tcgetattr(master, &mode) == 0) r.lflag_after = mode.c_lflag;
  ::close(master);
  return r;
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    Ledger books;
    books.add_standard_accounts();
    books.make_sound();
    books.write(dir.path());
  }
  TempDir dir;
};

TEST_F(Terminal, QQuitsWithoutEnter) {
  PtyRun r = run_on_terminal(dir.path(), "q");
  ASSERT_TRUE(WIFEXITED(r.wstatus));
  EXPECT_EQ(WEXITSTATUS(r.wstatus), 0);
  EXPECT_EQ(r.screen.rfind("\x1b[2J\x1b[1;1H", 0), 0u);  // cleared and homed first
  EXPECT_FALSE(std::filesystem::exists(dir / "keldrune.prn"));
  // The prompt's line is ended, so the shell's prompt starts on its own line.
  std::size_t prompt = r.screen.rfind("or <q> to Quit");
  ASSERT_NE(prompt, std::string::npos);
  EXPECT_NE(r.screen.find('\n', prompt), std::string::npos) << r.screen.substr(prompt);
  EXPECT_TRUE(r.lflag_after & ICANON);
  EXPECT_TRUE(r.lflag_after & ECHO);
}

TEST_F(Terminal, AFunctionKeyIsOneKeyThatGoesOn) {
  // F1 as xterm sends it; nothing of it is echoed.
  PtyRun r = run_on_terminal(dir.path(), "\x1bOP");
  ASSERT_TRUE(WIFEXITED(r.wstatus));
  EXPECT_EQ(WEXITSTATUS(r.wstatus), 0);
  EXPECT_NE(r.screen.find("Recovery complete: nothing to report"), std::string::npos);
  EXPECT_EQ(r.screen.find("OP"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "keldrune.prn"));
  EXPECT_TRUE(r.lflag_after & ICANON);
  EXPECT_TRUE(r.lflag_after & ECHO);
}

TEST_F(Terminal, InterruptAtThePromptRestoresTheMode) {
  const LedgerFiles before = read_files(dir.path());
  PtyRun r = run_on_terminal(dir.path(), "\x03");
  ASSERT_TRUE(WIFSIGNALED(r.wstatus));
  EXPECT_EQ(WTERMSIG(r.wstatus), SIGINT);
  EXPECT_FALSE(r.lflag_waiting & (ICANON | ECHO));
  EXPECT_TRUE(r.lflag_after & ICANON);
  EXPECT_TRUE(r.lflag_after & ECHO);
  EXPECT_TRUE(read_files(dir.path()) == before);
}

}  // namespace
}  // namespace keldrune::testing
