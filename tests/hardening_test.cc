// What another program, a second keldrune or a hostile file can do to a run
// on real files: a report through a link, raw control bytes from a path, a
// lock on a renamed kconfig.dat, an edit past what the store loads, a write
// into the books between a kill and the rollback, a file cut while a repair
// waits at its prompt, a report write that fails or is killed, a read-only
// copy checked by an unprivileged user, a path to one of keldrune's own files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ledger/undo_file.h"
#include "support/messages.h"
#include "testkit/ledger_builder.h"
#include "tests/run_harness.h"

namespace keldrune::testing {
namespace {

namespace fs = std::filesystem;

const std::string books_changed = "The books were changed by another program during this run; nothing was written\n";
const std::string changed_after =
    "keldrune: the books were changed after the interrupted repair; nothing was rolled back\n";

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sample books with one more account, so that every file is written.
Ledger books() {
  Ledger b = sample_books();
  b.accounts[20].number = acct(7000);
  return b;
}

// Sound files under their usual names, with kconfig.dat naming the
// transactions file `stored`.
void write_books_naming_transactions(const std::string& dir, const std::string& stored) {
  books().write(dir);
  Ledger named = books();
  set_text(named.paths.transactions_path, stored);
  std::vector<std::uint8_t> config = to_bytes(named.config), paths(path_block_size);
  encode(named.paths, paths.data());
  config.insert(config.end(), paths.begin(), paths.end());
  write_file(dir + "/kconfig.dat", config);
}

// A repair started with a pipe for its keys, held at its prompt until
// `finish` sends them.
class PromptedRun {
 public:
  explicit PromptedRun(const std::string& dir) {
    int keys[2];
    if (::pipe(keys) != 0) throw std::runtime_error("pipe failed");
    out_ = scratch_ / "stdout";
    err_ = scratch_ / "stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(keys[0], 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close(keys[1]);
      ::unsetenv("TERM");
      ::alarm(60);
      ::execl(program_path(), program_path(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(keys[0]);
    keys_ = keys[1];
    // Until the prompt is on the screen: the books are loaded by then.
    for (int i = 0; i < 2000 && slurp(out_).find("Press <Enter>") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(slurp(out_).find("Press <Enter>"), std::string::npos) << slurp(err_);
  }
  ~PromptedRun() {
    if (pid_ > 0) finish("q");
  }
  RunResult finish(const std::string& keys) {
    RunResult r;
    if (::write(keys_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "write";
    ::close(keys_);
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = slurp(out_);
    r.err = slurp(err_);
    return r;
  }

 private:
  TempDir scratch_;
  std::string out_, err_;
  pid_t pid_ = -1;
  int keys_ = -1;
};

// keldrune.prn as a link, dangling or not, or as a second name of a file:
// the repair stops at the printer and the file behind it is never touched;
// a check runs and says why a repair would stop.
TEST(Hardening, TheReportIsNeverWrittenThroughALink) {
  const struct {
    const char* what;
    const char* told;
    void (*make)(const std::string& prn, const std::string& outside);
  } cases[] = {
      {"a symbolic link", "keldrune.prn is a symbolic link",
       [](const std::string& prn, const std::string& outside) { fs::create_symlink(outside, prn); }},
      {"a dangling link", "keldrune.prn is a symbolic link",
       [](const std::string& prn, const std::string& outside) {
         fs::remove(outside);
         fs::create_symlink(outside, prn);
       }},
      {"a hard link", "keldrune.prn has other names (hard links)",
       [](const std::string& prn, const std::string& outside) { fs::create_hard_link(outside, prn); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, elsewhere;
    books().write(dir.path());
    const std::string outside = elsewhere / "precious.txt";
    write_file(outside, {'k', 'e', 'e', 'p'});
    c.make(dir / "keldrune.prn", outside);
    const bool existed = fs::exists(outside);
    const LedgerFiles before = read_files(dir.path());
    RunResult r = run_keldrune(dir.path(), "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nCan't open The printer\n" +
                         message_text(Message::printer_cant_open, {fs::canonical(dir.path()).string(), c.told}) + "\n" +
                         message_text(Message::remove_report_link) + "\n");
    EXPECT_TRUE(read_files(dir.path()) == before);
    EXPECT_EQ(fs::exists(outside), existed);
    if (existed) {
      EXPECT_EQ(slurp(outside), "keep");
    }
    EXPECT_TRUE(fs::is_symlink(dir / "keldrune.prn") || fs::hard_link_count(outside) == 2);

    RunResult check = run_keldrune(dir.path(), "", {"--check"});
    EXPECT_EQ(check.status, 4) << check.err;
    EXPECT_TRUE(check.out.ends_with(".\nkeldrune: the repair could not create keldrune.prn here: " +
                                    std::string(c.told) + "\n"))
        << check.out;
    EXPECT_EQ(fs::exists(outside), existed);
  }
}

// A path in kconfig.dat (or in an undo file) holding escape sequences reaches
// no terminal raw, in any mode.
TEST(Hardening, BytesFromAFileAreEscapedInEveryMessage) {
  const std::string hostile = "K\x1b]0;owned\x07\x1b[2J.DAT";
  const std::string shown = "K\\x1b]0;owned\\x07\\x1b[2J.DAT";
  TempDir dir;
  write_books_naming_transactions(dir.path(), hostile);
  const struct {
    std::vector<std::string> args;
    int status;
  } modes[] = {{{}, 1}, {{"--check"}, 8}, {{"--list", "transactions"}, 8}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.args.empty() ? "repair" : m.args[0]);
    RunResult r = run_keldrune(dir.path(), "\n", m.args);
    EXPECT_EQ(r.status, m.status);
    EXPECT_TRUE(r.err.starts_with("\nCan't open " + shown + "\nkeldrune: ")) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }

  // An undo file that names such a path, for --undo and for the rollback.
  TempDir undo_dir;
  books().write(undo_dir.path());
  UndoFile undo;
  const char* names[4] = {"KCTRL.DAT", "KACCTS.DAT", "KTRANS.DAT", "KVOUCH.DAT"};
  for (std::size_t i = 0; i < 4; ++i) {
    undo.files[i].path = undo_dir / names[i];
    undo.files[i].size_before = undo.files[i].size_after = undo.files[i].checked_size =
        file_size(undo_dir / names[i]);
  }
  undo.files[2].path = undo_dir / hostile;
  write_file(undo_dir / "keldrune.undo", encode_undo(undo));
  const std::string told = "keldrune.undo names " + undo_dir.path() + "/" + shown +
                           ", which is not a ledger file of these books; nothing was changed\n";
  for (const auto& [args, status] : {std::pair<std::vector<std::string>, int>{{"--undo"}, 8}, {{"--yes"}, 1}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = run_keldrune(undo_dir.path(), "", args);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, told);
  }
}

// A second repair is refused however the first one's kconfig.dat or ledger
// files were replaced while it waits at its prompt.
TEST(Hardening, TheLockHoldsWhenTheFilesAreReplaced) {
  for (const char* replaced : {"kconfig.dat", "KTRANS.DAT"}) {
    SCOPED_TRACE(replaced);
    TempDir dir;
    books().write(dir.path());
    const LedgerFiles before = read_files(dir.path());
    PromptedRun first(dir.path());
    // cp, then mv over the name.
    fs::copy_file(dir / replaced, dir / "k.tmp");
    fs::rename(dir / "k.tmp", dir / replaced);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--check"}}) {
      RunResult second = run_keldrune(dir.path(), "\n", args);
      EXPECT_EQ(second.status, args.empty() ? 1 : 8);
      EXPECT_EQ(second.err, "The books are in use by another keldrune\n");
    }
    EXPECT_TRUE(read_files(dir.path()) == before);
    RunResult r = first.finish("\n");
    if (std::string(replaced) == "kconfig.dat") {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      // The name now leads to another file than the one read.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, books_changed);
      EXPECT_TRUE(read_files(dir.path()) == before);
      EXPECT_FALSE(fs::exists(dir / "keldrune.undo"));
    }
  }
}

// A file cut or changed by another program while the repair waits at its
// prompt: nothing is written from the image loaded before.
TEST(Hardening, NoWriteFromAStaleImage) {
  const struct {
    const char* what;
    void (*change)(const std::string& dir);
  } cases[] = {
      {"transactions cut", [](const std::string& d) { fs::resize_file(d + "/KTRANS.DAT", 4874); }},
      {"accounts grown", [](const std::string& d) {
         std::vector<std::uint8_t> a = read_file(d + "/KACCTS.DAT");
         a.push_back(0);
         write_file(d + "/KACCTS.DAT", a);
       }},
      {"a voucher byte changed in place", [](const std::string& d) {
         std::vector<std::uint8_t> v = read_file(d + "/KVOUCH.DAT");
         v[1] ^= 0x20;
         int fd = ::open((d + "/KVOUCH.DAT").c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, v.data(), 2, 0), 2);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    books().write(dir.path());
    PromptedRun run(dir.path());
    c.change(dir.path());
    const LedgerFiles changed = read_files(dir.path());
    RunResult r = run.finish("\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, books_changed);
    EXPECT_TRUE(read_files(dir.path()) == changed);
    EXPECT_FALSE(fs::exists(dir / "keldrune.undo"));
    EXPECT_FALSE(fs::exists(dir / "keldrune.undo.new"));
  }
}

// The undo file vouches for each whole file: an edit past the 2,560 bytes of
// the control file that the store loads is seen by --undo.
TEST(Hardening, UndoSeesAnEditPastWhatWasLoaded) {
  TempDir dir;
  books().write(dir.path());
  std::vector<std::uint8_t> control = read_file(dir / "KCTRL.DAT");
  control.resize(control.size() + 3000, 0x11);
  write_file(dir / "KCTRL.DAT", control);
  ASSERT_EQ(run_keldrune(dir.path(), "", {"--yes"}).status, 0);
  std::vector<std::uint8_t> repaired = read_file(dir / "KCTRL.DAT");
  ASSERT_EQ(repaired.size(), control.size());
  repaired.back() = 0x22;
  write_file(dir / "KCTRL.DAT", repaired);
  const LedgerFiles edited = read_files(dir.path());
  RunResult r = run_keldrune(dir.path(), "", {"--undo"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "The books have changed since the last repair; nothing was undone\n");
  EXPECT_TRUE(read_files(dir.path()) == edited);
  // Put back as the repair left it, the undo goes through, tail and all.
  repaired.back() = 0x11;
  write_file(dir / "KCTRL.DAT", repaired);
  RunResult undone = run_keldrune(dir.path(), "", {"--undo"});
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(read_file(dir / "KCTRL.DAT"), control);
}

// Killed before any ledger byte changed, then the control record written by
// another program: the next run, a check and an undo all refuse to roll back
// over it, and change nothing.
TEST(Hardening, NoRollbackOverWorkDoneAfterTheKill) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir fresh;
  books().write(fresh.path());
  const LedgerFiles original = read_files(fresh.path());
  ASSERT_EQ(run_keldrune(fresh.path(), "", {"--yes"}).status, 0);
  const LedgerFiles once = read_files(fresh.path());
  std::size_t at = 0;
  while (at < original.control.size() && original.control[at] == once.control[at]) ++at;
  ASSERT_LT(at, original.control.size());

  bool tried = false;
  for (int n = 1; n <= 12 && !tried; ++n) {
    TempDir dir;
    books().write(dir.path());
    RunResult killed =
        run_keldrune(dir.path(), "", {"--yes"},
                     {"strace", "-f", "-o", "/dev/null", "-P", dir / "KACCTS.DAT", "-e", "trace=pwrite64", "-e",
                      "inject=pwrite64:signal=SIGKILL:when=" + std::to_string(n)});
    if (killed.status == 0 || !(read_files(dir.path()) == original) || !fs::exists(dir / "keldrune.undo")) continue;
    tried = true;
    std::vector<std::uint8_t> control = read_file(dir / "KCTRL.DAT");
    control[at] = static_cast<std::uint8_t>(original.control[at] ^ once.control[at] ^ 0xFF);
    if (control[at] == original.control[at] || control[at] == once.control[at]) control[at] ^= 0x01;
    write_file(dir / "KCTRL.DAT", control);
    const LedgerFiles edited = read_files(dir.path());
    for (const auto& [args, status] : {std::pair<std::vector<std::string>, int>{{"--yes"}, 1}, {{"--check"}, 8},
                                       {{"--undo"}, 8}}) {
      SCOPED_TRACE(args[0]);
      RunResult r = run_keldrune(dir.path(), "", args);
      EXPECT_EQ(r.status, status);
      EXPECT_TRUE(r.err.starts_with(changed_after)) << r.err;
      EXPECT_TRUE(read_files(dir.path()) == edited);
      EXPECT_TRUE(fs::exists(dir / "keldrune.undo"));
    }
  }
  EXPECT_TRUE(tried) << "no kill fell between the undo file and the first ledger write";
}

// The report is written with the books: killed or failing at any of its
// writes, the books are as they were, and the next run repairs and reports.
TEST(Hardening, TheReportIsPartOfTheAllOrNothingWrite) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  TempDir fresh;
  books().write(fresh.path());
  const LedgerFiles original = read_files(fresh.path());
  RunResult clean = run_keldrune(fresh.path(), "", {"--yes"});
  ASSERT_EQ(clean.status, 0);
  ASSERT_FALSE(clean.report.empty());
  const LedgerFiles once = read_files(fresh.path());
  const std::string report = clean.report;

  int faults = 0;
  // The report's writes: its findings and its sync. (It was emptied when it
  // was opened, so no cut follows the findings: the file ends with them.)
  for (const auto& [call, when] : {std::pair<const char*, int>{"pwrite64", 1}, {"fsync", 1}}) {
    for (const char* fault : {"signal=SIGKILL", "error=ENOSPC"}) {
      SCOPED_TRACE(std::string(call) + " " + fault);
      TempDir dir;
      books().write(dir.path());
      RunResult r = run_keldrune(dir.path(), "", {"--yes"},
                                 {"strace", "-f", "-o", "/dev/null", "-P", dir / "keldrune.prn", "-e",
                                  std::string("trace=") + call, "-e",
                                  std::string("inject=") + call + ":" + fault + ":when=" + std::to_string(when)});
      ASSERT_NE(r.status, 0) << "the fault missed the report";
      ++faults;
      if (std::string(fault) == "error=ENOSPC") {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with("while attempting to run Couldn't write the report\n"
                                    "Please contact Brindlewick about this problem\n"
                                    "The books are as they were before this run\n"))
            << r.err;
        EXPECT_TRUE(read_files(dir.path()) == original);
        EXPECT_FALSE(fs::exists(dir / "keldrune.undo"));
      } else {
        // Killed: the undo file is not marked, and the next run rolls back.
        EXPECT_TRUE(fs::exists(dir / "keldrune.undo"));
      }
      RunResult next = run_keldrune(dir.path(), "", {"--yes"});
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_EQ(next.err, std::string(fault) == "error=ENOSPC" ? "" : "An interrupted repair was undone\n");
      EXPECT_TRUE(read_files(dir.path()) == once);
      EXPECT_EQ(next.report, report);
    }
  }
  EXPECT_EQ(faults, 4);
}

// A check needs no writable directory: on a read-only copy, as a user who
// may only read it, it shows its findings and their status.
TEST(Hardening, ACheckRunsOnAReadOnlyCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (std::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  books().write(dir.path());
  RunResult as_root = run_keldrune(dir.path(), "", {"--check"});
  for (const auto& entry : fs::directory_iterator(dir.path()))
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const LedgerFiles before = read_files(dir.path());
  RunResult r = run_keldrune(dir.path(), "", {"--check"},
                             {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, as_root.out + "keldrune: the repair could not create keldrune.prn here: Permission denied\n");
  EXPECT_TRUE(read_files(dir.path()) == before);
  EXPECT_FALSE(fs::exists(dir / "keldrune.prn"));
}

// A ledger path that leads to one of keldrune's own files, in any case, by a
// link or as a second name, ends the run before the prompt, nothing read or
// written.
TEST(Hardening, KeldrunesOwnFilesAreNeverLedgerFiles) {
  const struct {
    const char* what;
    const char* stored;
    void (*make)(const std::string& dir);
  } cases[] = {
      {"the undo file", "KELDRUNE.UNDO",
       [](const std::string& d) { fs::copy_file(d + "/KTRANS.DAT", d + "/keldrune.undo"); }},
      {"the report, by a DOS path", "C:\\GL\\Keldrune.Prn",
       [](const std::string& d) { fs::copy_file(d + "/KTRANS.DAT", d + "/keldrune.prn"); }},
      {"the log, through a link", "TLINK.DAT",
       [](const std::string& d) {
         fs::copy_file(d + "/KTRANS.DAT", d + "/keldrune.log");
         fs::create_symlink("keldrune.log", d + "/TLINK.DAT");
       }},
      {"the report, before there is one", "keldrune.PRN", [](const std::string&) {}},
      {"the undo file's temporary, as a second name", "KTRANS.DAT",
       [](const std::string& d) { fs::create_hard_link(d + "/KTRANS.DAT", d + "/keldrune.undo.new"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_books_naming_transactions(dir.path(), c.stored);
    c.make(dir.path());
    const std::string shown = std::string(c.stored) == "C:\\GL\\Keldrune.Prn" ? "C:\\\\GL\\\\Keldrune.Prn" : c.stored;
    const LedgerFiles before = read_files(dir.path());
    for (const auto& [args, status] : {std::pair<std::vector<std::string>, int>{{}, 1}, {{"--check"}, 8}}) {
      RunResult r = run_keldrune(dir.path(), "\n", args);
      EXPECT_EQ(r.status, status);
      EXPECT_TRUE(r.err.starts_with("\nCan't open " + shown + "\n" + message_text(Message::own_file, {shown}) + "\n"))
          << r.err;
      EXPECT_EQ(r.out.find("Press <Enter>"), std::string::npos);
      EXPECT_TRUE(read_files(dir.path()) == before);
    }
  }
}

}  // namespace
}  // namespace keldrune::testing
