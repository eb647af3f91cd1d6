// Times whole recovery runs against the floor of merely copying the books,
// side by side in one call. For each ledger directory (kconfig.dat and the
// four ledger files it names), after one warm-up of each, it alternates
//   A: a fresh copy of kconfig.dat and the four files into a scratch
//      directory, then the program there with Enter on its standard input and
//      its output thrown away, timed as one wall time;
//   B: a copy of the same four files into another scratch directory, each
//      synced to disk,
// so that a change in the machine's load falls on both alike; then, the same
// way, alternates
//   C: `PROGRAM --check` on a copy made before the clock starts (a check
//      changes nothing, so each round finds the same books);
//   D: the read floor: cat reading kconfig.dat and the four files once each.
// It prints, per ledger, the medians of A and B, the median of the ratios A/B
// of each pair, the median of the ratios C/D, the peak resident memory of the
// program and its exit status.
//
//   whole_runs [-n ROUNDS] [-t SECONDS] [-d SCRATCH] PROGRAM NAME=DIR...
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ledger/records.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "whole_runs: %s\n", what.c_str());
  std::exit(2);
}

std::vector<std::uint8_t> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One buffer for every copy, small so that the driver's own memory, which a
// forked child starts with, stays small beside the program's.
std::vector<char>& copy_buffer() {
  static std::vector<char> buffer(256 * 1024);
  return buffer;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies `from` to the new file `to`; with `sync`, fsyncs it before closing.
void copy_file(const fs::path& from, const fs::path& to, bool sync) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die("cannot open " + from.string() + ": " + std::strerror(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) die("cannot create " + to.string() + ": " + std::strerror(errno));
  std::vector<char>& buffer = copy_buffer();
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("cannot read " + from.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) die("cannot write " + to.string());
  }
  if (sync && ::fsync(out) != 0) die("cannot sync " + to.string() + ": " + std::strerror(errno));
  ::close(in);
  if (::close(out) != 0) die("cannot close " + to.string());
}

// Untimed: every round starts from an empty directory.
void empty_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) die("cannot make " + dir.string() + ": " + ec.message());
}

struct Ledger {
  std::string name;
  fs::path dir;
  std::vector<std::string> files;  // the four ledger files kconfig.dat names
  int accounts = 0;                // slots holding an account number
  std::size_t transactions = 0;    // records in the files
  std::size_t vouchers = 0;
};

template <class R>
std::vector<R> records_of(const fs::path& path, std::size_t size) {
  std::vector<std::uint8_t> bytes = read_whole(path);
  std::vector<R> out(bytes.size() / size);
  for (std::size_t i = 0; i < out.size(); ++i) keldrune::decode(bytes.data() + i * size, out[i]);
  return out;
}

Ledger describe(const std::string& name, const fs::path& dir) {
  Ledger ledger{name, dir, {}, 0, 0, 0};
  std::vector<std::uint8_t> config = read_whole(dir / "kconfig.dat");
  if (config.size() < keldrune::config_record_size + keldrune::path_block_size)
    die((dir / "kconfig.dat").string() + " is too short");
  keldrune::PathBlock paths;
  keldrune::decode(config.data() + keldrune::config_record_size, paths);
  for (const auto* field : {&paths.control_path, &paths.accounts_path, &paths.transactions_path, &paths.vouchers_path}) {
    std::string file(keldrune::text_of(*field));
    // The benchmark's ledgers name plain files beside kconfig.dat.
    if (file.empty() || file.find('/') != std::string::npos || file.find('\\') != std::string::npos ||
        !fs::is_regular_file(dir / file))
      die((dir / "kconfig.dat").string() + " names " + file + ", which is not a file beside it");
    ledger.files.push_back(file);
  }
  for (const auto& a : records_of<keldrune::AccountRecord>(dir / ledger.files[1], keldrune::account_record_size))
    if (a.number != 0) ++ledger.accounts;
  ledger.transactions = fs::file_size(dir / ledger.files[2]) / keldrune::transaction_record_size;
  ledger.vouchers = fs::file_size(dir / ledger.files[3]) / keldrune::voucher_record_size;
  return ledger;
}

struct Outcome {
  int status = 0;            // wait4's status word
  bool timed_out = false;
  long max_rss_kib = 0;
  double seconds = 0.0;      // copy plus run
};

std::string status_text(const Outcome& o) {
  if (o.timed_out) return "timeout";
  if (WIFEXITED(o.status)) return std::to_string(WEXITSTATUS(o.status));
  if (WIFSIGNALED(o.status)) return "signal " + std::to_string(WTERMSIG(o.status));
  return "?";
}

void on_child(int) {}

// Runs `program` in `dir` with "\n" on standard input; output to the two
// paths. A run that outlasts `timeout` seconds is killed.
Outcome run_program(const fs::path& program, const char* option, const fs::path& dir, const char* out_path,
                    const char* err_path, double timeout, Clock::time_point started) {
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) die("pipe failed");
  if (!write_all(input[1], "\n", 1)) die("cannot write to the pipe");
  ::close(input[1]);

  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::chdir(dir.c_str()) != 0 || out < 0 || err < 0 || ::dup2(input[0], 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0)
      ::_exit(126);
    ::execl(program.c_str(), program.c_str(), option, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);

  Outcome o;
  rusage usage{};
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  auto deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  for (;;) {
    pid_t r = ::wait4(pid, &o.status, WNOHANG, &usage);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) die("wait4 failed");
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      ::kill(pid, SIGKILL);
      while (::wait4(pid, &o.status, 0, &usage) < 0 && errno == EINTR) {
      }
      o.timed_out = true;
      break;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::sigtimedwait(&child, nullptr, &wait);
  }
  o.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  o.max_rss_kib = usage.ru_maxrss;  // kilobytes on Linux
  return o;
}

// A: the fresh copy and the run, as one wall time.
Outcome whole_run(const Ledger& ledger, const fs::path& program, const fs::path& scratch, const char* out_path,
                  const char* err_path, double timeout) {
  empty_dir(scratch);
  Clock::time_point started = Clock::now();
  copy_file(ledger.dir / "kconfig.dat", scratch / "kconfig.dat", false);
  for (const std::string& f : ledger.files) copy_file(ledger.dir / f, scratch / f, false);
  return run_program(program, nullptr, scratch, out_path, err_path, timeout, started);
}

// C: the check, on books copied before the clock starts.
Outcome check_run(const fs::path& program, const fs::path& scratch, double timeout) {
  return run_program(program, "--check", scratch, "/dev/null", "/dev/null", timeout, Clock::now());
}

// D: the read floor: a process (cat) that reads the five files once, so that
// starting a process weighs on both sides alike.
double read_floor(const Ledger& ledger) {
  std::vector<std::string> paths{"cat", (ledger.dir / "kconfig.dat").string()};
  for (const std::string& f : ledger.files) paths.push_back((ledger.dir / f).string());
  std::vector<char*> argv;
  for (std::string& p : paths) argv.push_back(p.data());
  argv.push_back(nullptr);
  Clock::time_point started = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int out = ::open("/dev/null", O_WRONLY);
    if (out < 0 || ::dup2(out, 1) < 0) ::_exit(126);
    ::execvp("cat", argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) die("waitpid failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cat could not read the books");
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// B: the copy floor.
double copy_floor(const Ledger& ledger, const fs::path& scratch) {
  empty_dir(scratch);
  Clock::time_point started = Clock::now();
  for (const std::string& f : ledger.files) copy_file(ledger.dir / f, scratch / f, true);
  return std::chrono::duration<double>(Clock::now() - started).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The lines of a captured output that hold more than progress dots.
std::vector<std::string> text_lines(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\f')) line.pop_back();
    if (line.find_first_not_of(". ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// What a run that failed said last: its last screen line, then its errors.
std::string last_words(const fs::path& out, const fs::path& err) {
  std::vector<std::string> screen = text_lines(out);
  std::string words = screen.empty() ? "" : screen.back();
  for (const std::string& line : text_lines(err)) words += (words.empty() ? "" : " / ") + line;
  return words;
}

int report_lines(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \f\r") != std::string::npos) ++n;
  return n;
}

// The driver's anonymous memory, which a forked child holds until it
// execs: the kernel counts it into the child's peak. -1 when unknown.
long anonymous_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

std::string format_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

struct Row {
  Ledger ledger;
  std::string status;
  int report = 0;
  std::string message;  // the last words of a run that did not end with 0
  std::optional<double> run_ms, floor_ms, ratio;
  std::optional<double> check_ms, read_ms, check_ratio;
  double max_rss_mib = 0.0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: whole_runs [-n ROUNDS] [-t SECONDS] [-d SCRATCH] PROGRAM NAME=DIR...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  double timeout = 300.0;
  std::optional<fs::path> scratch_arg;
  int a = 1;
  for (; a < argc && argv[a][0] == '-'; ++a) {
    std::string flag = argv[a];
    if (a + 1 >= argc) usage();
    if (flag == "-n")
      rounds = std::atoi(argv[++a]);
    else if (flag == "-t")
      timeout = std::atof(argv[++a]);
    else if (flag == "-d")
      scratch_arg = argv[++a];
    else
      usage();
  }
  if (rounds < 1 || timeout <= 0.0 || argc - a < 2) usage();
  fs::path program = fs::absolute(argv[a++]);
  if (::access(program.c_str(), X_OK) != 0) die(program.string() + " is not a program");

  std::vector<Ledger> ledgers;
  for (; a < argc; ++a) {
    std::string arg = argv[a];
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) usage();
    ledgers.push_back(describe(arg.substr(0, eq), fs::absolute(arg.substr(eq + 1))));
  }

  fs::path scratch;
  if (scratch_arg) {
    scratch = fs::absolute(*scratch_arg);
  } else {
    std::string pattern = (fs::temp_directory_path() / "whole-runs.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a scratch directory");
    scratch = pattern;
  }
  const fs::path run_dir = scratch / "run";
  const fs::path copy_dir = scratch / "copy";
  const std::string out = (scratch / "warm-up.out").string();
  const std::string err = (scratch / "warm-up.err").string();

  // SIGCHLD held back and waited for, so a run's end is seen at once and a
  // run past the timeout can be killed.
  struct sigaction action {};
  action.sa_handler = on_child;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);

  std::printf("Whole runs of %s, %d round%s after one warm-up, in %s\n", program.c_str(), rounds,
              rounds == 1 ? "" : "s", scratch.c_str());
  std::printf("run: fresh copy of the books + the run; floor: copy of the four files + fsync each; ratio: median of run/floor\n");
  std::printf("check: --check on a copy; read: cat of the five files; check ratio: median of check/read\n\n");
  std::printf("%-18s %8s %12s %8s %7s %7s %11s %10s %8s %8s %9s %8s %8s\n", "ledger", "accounts", "transactions",
              "vouchers", "status", "report", "run ms", "floor ms", "ratio", "max RSS", "check ms", "read ms", "ratio");
  std::fflush(stdout);

  std::vector<Row> rows;
  copy_buffer();
  long inherited_kib = anonymous_kib();
  for (const Ledger& ledger : ledgers) {
    Row row{ledger, "", 0, "", {}, {}, {}, {}, {}, {}, 0.0};
    std::printf("%-18s %8d %12zu %8zu ", ledger.name.c_str(), ledger.accounts, ledger.transactions, ledger.vouchers);
    std::fflush(stdout);

    Outcome warm = whole_run(ledger, program, run_dir, out.c_str(), err.c_str(), timeout);
    row.status = status_text(warm);
    row.report = report_lines(run_dir / "keldrune.prn");
    if (warm.timed_out || !WIFEXITED(warm.status) || WEXITSTATUS(warm.status) != 0) {
      row.message = last_words(out, err);
      if (warm.timed_out) row.message = "killed after " + format_seconds(timeout) + ", at: " + row.message;
    }
    long max_rss = warm.max_rss_kib;
    bool timed_out = warm.timed_out;
    if (!timed_out) copy_floor(ledger, copy_dir);

    std::vector<double> runs, floors, ratios;
    for (int r = 0; r < rounds && !timed_out; ++r) {
      Outcome o = whole_run(ledger, program, run_dir, "/dev/null", "/dev/null", timeout);
      double f = copy_floor(ledger, copy_dir);
      if (o.timed_out) {
        timed_out = true;
        row.message = "killed after " + format_seconds(timeout) + " in round " + std::to_string(r + 1);
      }
      if (status_text(o) != status_text(warm)) row.status = status_text(warm) + "/" + status_text(o);
      max_rss = std::max(max_rss, o.max_rss_kib);
      runs.push_back(o.seconds);
      floors.push_back(f);
      ratios.push_back(o.seconds / f);
    }
    std::vector<double> checks, reads, check_ratios;
    if (!timed_out) {
      empty_dir(run_dir);
      copy_file(ledger.dir / "kconfig.dat", run_dir / "kconfig.dat", false);
      for (const std::string& f : ledger.files) copy_file(ledger.dir / f, run_dir / f, false);
      check_run(program, run_dir, timeout);
      read_floor(ledger);
    }
    for (int r = 0; r < rounds && !timed_out; ++r) {
      Outcome o = check_run(program, run_dir, timeout);
      double f = read_floor(ledger);
      if (o.timed_out) {
        timed_out = true;
        row.message = "--check killed after " + format_seconds(timeout) + " in round " + std::to_string(r + 1);
      }
      max_rss = std::max(max_rss, o.max_rss_kib);
      checks.push_back(o.seconds);
      reads.push_back(f);
      check_ratios.push_back(o.seconds / f);
    }
    row.max_rss_mib = static_cast<double>(max_rss) / 1024.0;
    if (!timed_out) {
      row.run_ms = median(runs) * 1e3;
      row.floor_ms = median(floors) * 1e3;
      row.ratio = median(ratios);
      row.check_ms = median(checks) * 1e3;
      row.read_ms = median(reads) * 1e3;
      row.check_ratio = median(check_ratios);
      std::printf("%7s %7d %11.1f %10.1f %7.1fx %4.1f MiB %9.1f %8.2f %7.1fx\n", row.status.c_str(), row.report,
                  *row.run_ms, *row.floor_ms, *row.ratio, row.max_rss_mib, *row.check_ms, *row.read_ms,
                  *row.check_ratio);
    } else {
      row.status = "timeout";
      std::printf("%7s %7s %11s %10s %8s %4.1f MiB\n", row.status.c_str(), "-", "-", "-", "-", row.max_rss_mib);
    }
    std::fflush(stdout);
    rows.push_back(row);
  }

  std::printf("\n");
  for (const Row& row : rows)
    if (!row.message.empty() || row.status != "0")
      std::printf("%s ended with status %s: %s\n", row.ledger.name.c_str(), row.status.c_str(),
                  row.message.empty() ? "(no message)" : row.message.c_str());
  // Cost against size: each ledger beside its tenth-size copy.
  for (const Row& big : rows)
    for (const Row& tenth : rows) {
      if (tenth.ledger.name != big.ledger.name + "-tenth" || !big.run_ms || !tenth.run_ms) continue;
      std::printf("linearity: %s holds %.2fx the transactions of %s; its run takes %.1fx as long, its floor %.1fx\n",
                  big.ledger.name.c_str(),
                  static_cast<double>(big.ledger.transactions) / static_cast<double>(tenth.ledger.transactions),
                  tenth.ledger.name.c_str(), *big.run_ms / *tenth.run_ms, *big.floor_ms / *tenth.floor_ms);
    }
  if (inherited_kib >= 0)
    std::printf("max RSS is the peak of the run's process; it counts the %.1f MiB of the driver's own memory that the\n"
                "process holds from the fork until it starts the program.\n",
                static_cast<double>(inherited_kib) / 1024.0);
  std::error_code ec;
  fs::remove_all(run_dir, ec);
  fs::remove_all(copy_dir, ec);
  fs::remove(out, ec);
  fs::remove(err, ec);
  if (!scratch_arg) fs::remove(scratch, ec);
  return 0;
}
