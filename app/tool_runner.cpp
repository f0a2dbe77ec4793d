#include "app/tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/cloud_auth.h"
#include "app/commands/transfer.h"
#include "app/errors.h"
#include "app/process_guard.h"
#include "core/backup/output.h"
#include "core/file_io.h"

extern char** environ;

namespace zv::app {

namespace bk = core::backup;
using Steady = std::chrono::steady_clock;

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

constexpr std::string_view kOptionFilePrefix = "zorvantis-";

// The folder of option files: made 0700 when missing, and refused unless it
// is a folder of this user's (not a link) that nobody else can enter.
core::Status private_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Error::storage(
        fmt::format("Cannot write a temporary file: {}", system_text(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return core::Error::storage(fmt::format(
        "Cannot write a temporary file: {} is not a private folder of this user.", dir));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return core::Error::storage(
        fmt::format("Cannot write a temporary file: {}", system_text(errno)));
  }
  return {};
}

// A file only this user can read, created fresh, removed when dropped. Its
// name carries our process id, so that leftovers of a process that died can
// be told from the live files of another instance.
class PrivateFile {
 public:
  static core::Result<PrivateFile> write(const std::string& dir, std::string_view content) {
    ZV_TRY(private_folder(dir));
    std::random_device rd;
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = fmt::format("{}/{}{}-", dir, kOptionFilePrefix, ::getpid());
      for (int i = 0; i < 6; ++i) name += kChars[rd() % (sizeof kChars - 1)];
      const int fd =
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0)
        return core::Error::storage(
            fmt::format("Cannot write a temporary file: {}", system_text(errno)));
      PrivateFile f;
      f.path_ = name;
      std::size_t done = 0;
      while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const int err = errno;
          ::close(fd);
          return core::Error::storage(
              fmt::format("Cannot write a temporary file: {}", system_text(err)));
        }
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      return f;
    }
    return core::Error::storage("Cannot write a temporary file: no free name");
  }
  PrivateFile() = default;
  PrivateFile(PrivateFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateFile& operator=(PrivateFile&& o) noexcept {
    std::swap(path_, o.path_);
    return *this;
  }
  ~PrivateFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// The environment is built, not filtered: nothing of ours (PGPASSWORD,
// PGOPTIONS, MYSQL_TCP_PORT ...) steers the tool, and HOME is an empty folder
// of ours, so ~/.pgpass or ~/.my.cnf are never read.
std::vector<std::string> build_tool_environment(
    const std::vector<std::pair<std::string, std::string>>& extra, const std::string& home,
    const std::optional<std::vector<std::string>>& base) {
  std::vector<std::string_view> entries;
  if (base) {
    entries.assign(base->begin(), base->end());
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  }
  std::vector<std::pair<std::string, std::string>> env;
  for (std::string_view entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (name == "PATH" || name == "LANG" || name == "TZ" || name.starts_with("LC_")) {
      env.emplace_back(name, entry.substr(eq + 1));
    }
  }
  if (!home.empty()) env.emplace_back("HOME", home);
  for (const auto& [name, value] : extra) {
    std::erase_if(env, [&name](const auto& p) { return p.first == name; });
    env.emplace_back(name, value);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

core::Result<std::string> private_tool_home(const std::string& private_dir) {
  const std::string home = private_dir + "/home";
  ZV_TRY(private_folder(private_dir));
  ZV_TRY(private_folder(home));
  return home;
}

namespace {

// Every descriptor above standard error but `keep` and `also` (each -1 for
// none).
void close_above_stderr(int keep, int also = -1) {
  int kept[2] = {keep, also};
  if (kept[0] > kept[1]) std::swap(kept[0], kept[1]);
  // close_range when the kernel has it; else each descriptor up to the limit.
  unsigned from = 3;
  bool ranges = true;
  for (const int k : kept) {
    if (k < static_cast<int>(from)) continue;
    const auto at = static_cast<unsigned>(k);
    if (at > from) ranges = ranges && ::syscall(SYS_close_range, from, at - 1, 0U) == 0;
    from = at + 1;
  }
  if (ranges && ::syscall(SYS_close_range, from, ~0U, 0U) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
    if (fd != keep && fd != also) ::close(fd);
  }
}

// Removes the folder `name` in `parent` with the files in it (one level, as
// the work folders hold), through descriptors and without following a link.
void remove_folder_at(int parent, const char* name) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return;
  fd.release();  // the listing owns it now
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view n = entry->d_name;
      if (n != "." && n != "..") ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

namespace {

// remove_leftover_tool_files, once per folder and process.
void sweep_once(const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> swept;  // Guarded by mu.
  std::lock_guard lock(mu);
  if (swept.insert(dir).second) remove_leftover_tool_files(dir);
}

}  // namespace

void remove_leftover_tool_files(const std::string& dir) {
  // By descriptor: a link put in the folder's place, or a folder another user
  // can write, would otherwise have us delete files elsewhere.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return;
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return;
  fd.release();  // the listing owns it now
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kOptionFilePrefix)) continue;
    const std::string_view rest = name.substr(kOptionFilePrefix.size());
    pid_t owner = 0;
    const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
    // A file of a process that is gone (or of no process at all) is a leftover.
    const bool live = err == std::errc() && end != rest.data() && *end == '-' && owner > 0 &&
                      (::kill(owner, 0) == 0 || errno == EPERM);
    if (live) continue;
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) != 0 && errno == EISDIR) {
      remove_folder_at(::dirfd(listing), entry->d_name);
    }
  }
}

core::Result<PrivateWorkFolder> PrivateWorkFolder::make(const std::string& private_dir) {
  ZV_TRY(private_folder(private_dir));
  // A copy left by a run that died can be as large as a dump: it goes first.
  sweep_once(private_dir);
  std::string name = fmt::format("{}/{}{}-XXXXXX", private_dir, kOptionFilePrefix, ::getpid());
  // mkdtemp makes it 0700 under a fresh name, never an existing one.
  if (::mkdtemp(name.data()) == nullptr) {
    return core::Error::storage(
        fmt::format("Cannot write a temporary file: {}", system_text(errno)));
  }
  PrivateWorkFolder folder;
  folder.path_ = std::move(name);
  return folder;
}

PrivateWorkFolder::PrivateWorkFolder(PrivateWorkFolder&& o) noexcept
    : path_(std::exchange(o.path_, {})) {}

PrivateWorkFolder& PrivateWorkFolder::operator=(PrivateWorkFolder&& o) noexcept {
  std::swap(path_, o.path_);
  return *this;
}

PrivateWorkFolder::~PrivateWorkFolder() {
  if (path_.empty()) return;
  const auto slash = path_.rfind('/');
  UniqueFd parent(::open(path_.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) remove_folder_at(parent.get(), path_.substr(slash + 1).c_str());
}

std::string tool_private_dir(const char* runtime, const std::string& fallback) {
  if (runtime == nullptr || runtime[0] != '/') return fallback;
  struct stat st {};
  // As the XDG rules ask of it: this user's own folder that only they can enter.
  if (::lstat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700)
    return fallback;
  return std::string(runtime) + "/com.zorvantis.app";
}

namespace {

// Feeds the tool's standard input from a file (through the restricted-script
// filter when asked), in its own thread: reading a file never blocks for
// long, and writing waits on the pipe or the stop descriptor, never on a
// tool that stopped reading.
class Feeder {
 public:
  Feeder(int input_fd, int pipe_fd, pid_t tool, const ToolCommand& command)
      : input_fd_(input_fd),
        pipe_fd_(pipe_fd),
        tool_(tool),
        command_(command),
        stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Ours alone: the tool's end of the pipe is another open file.
    ::fcntl(pipe_fd_.load(), F_SETFL, ::fcntl(pipe_fd_.load(), F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() { stop(); }
  /// Ends the thread and closes the pipe. Idempotent.
  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    const std::uint64_t one = 1;
    if (stop_fd_.get() >= 0) (void)!::write(stop_fd_.get(), &one, sizeof one);
    thread_.join();
    if (const int fd = pipe_fd_.exchange(-1); fd >= 0) ::close(fd);
  }
  std::uint64_t fed() const { return fed_.load(); }

 private:
  void run() {
    std::string buf(65536, '\0');
    std::optional<bk::RestrictFeed> restrict;
    if (command_.restrict_key) restrict.emplace(*command_.restrict_key);
    std::string filtered;
    while (!stop_.load()) {
      const ssize_t n = ::read(input_fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Closing the input would run an unfinished last statement: the tool is ended instead.
        ::kill(-tool_, SIGKILL);
        return;
      }
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      if (restrict) {
        filtered.clear();
        if (n == 0) {
          restrict->finish(filtered);
        } else {
          restrict->feed(chunk, filtered);
        }
        chunk = filtered;
      }
      if (!write_all(chunk)) return;
      if (n == 0) {
        // The whole file went in: the end of input lets the tool finish.
        ::close(pipe_fd_.exchange(-1));
        return;
      }
      fed_.fetch_add(static_cast<std::uint64_t>(n));
    }
  }
  bool write_all(std::string_view bytes) {
    const int fd = pipe_fd_.load();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd_.get(), POLLIN, 0}};
        // Without a stop descriptor the flag is looked at now and then.
        const int n = ::poll(p, 2, stop_fd_.get() >= 0 ? -1 : 100);
        if (stop_.load() || (n > 0 && p[1].revents != 0)) return false;
        continue;
      }
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  int input_fd_;
  std::atomic<int> pipe_fd_;
  pid_t tool_;
  const ToolCommand& command_;
  UniqueFd stop_fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> fed_{0};
  std::thread thread_;
};

// Standard error, cut into lines that are masked, capped and filed.
class LineReader {
 public:
  LineReader(bk::ToolOutput& output, bk::Family family,
             const std::optional<std::vector<std::string>>& secrets)
      : output_(output), family_(family), secrets_(secrets) {}
  /// Reads what `fd` has; false at its end (or on a read error).
  bool read_from(int fd) {
    char buf[8192];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
      // A line longer than the cap keeps its head; the rest is dropped up to its end.
      if (line_.size() < kMaxKeptLineBytes + 4 || buf[i] == '\n') line_.push_back(buf[i]);
      if (buf[i] == '\n') file();
    }
    return true;
  }
  /// Files a last line that had no line end.
  void finish() {
    if (!line_.empty()) file();
  }

 private:
  void file() {
    std::string text = mask_tool_line(decode_utf8_lossy(line_), secrets_);
    if (text.size() > kMaxKeptLineBytes) text.resize(kMaxKeptLineBytes);
    bk::classify_tool_line(output_, family_, text);
    line_.clear();
  }
  bk::ToolOutput& output_;
  bk::Family family_;
  const std::optional<std::vector<std::string>>& secrets_;
  std::string line_;
};

}  // namespace

core::Result<ToolOutcome> run_tool(const std::string& program, const std::string& label,
                                   const ToolCommand& command, const TransferJob& job,
                                   const std::optional<std::string>& password,
                                   const RunnerSettings& settings, core::UserFile* input_file) {
  ZV_TRY(job.check());
  // A tool that exits without reading all its input must not end us with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  ZV_ASSIGN_OR_RETURN(const std::string home, private_tool_home(settings.private_dir));
  // Option files of an earlier run that died with its tool go before the first
  // tool of this one that uses the folder, once it is known to be ours.
  sweep_once(settings.private_dir);
  PrivateFile option_file;
  std::vector<std::string> args = {program};
  if (command.option_file) {
    ZV_ASSIGN_OR_RETURN(option_file,
                        PrivateFile::write(settings.private_dir, command.option_file->second));
    args.push_back(command.option_file->first + option_file.path());
  }
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<std::pair<std::string, std::string>> extra = command.env;
  PrivateFile passfile;
  if (command.passfile) {
    ZV_ASSIGN_OR_RETURN(passfile, PrivateFile::write(settings.private_dir, *command.passfile));
    extra.emplace_back("PGPASSFILE", passfile.path());
  }
  std::vector<std::string> env = build_tool_environment(extra, home, settings.base_environment);

  int input_fd = -1;
  std::uint64_t total_bytes = 0;
  bool have_total = false;
  if (command.stdin_file) {
    core::UserFile opened;
    if (input_file == nullptr) {
      // A FIFO would block this thread where no cancel reaches it; a device would never end.
      ZV_ASSIGN_OR_RETURN(opened, core::open_user_file(*command.stdin_file));
      input_file = &opened;
    }
    total_bytes = static_cast<std::uint64_t>(input_file->info.st_size);
    have_total = true;
    input_fd = input_file->fd.release();
  }
  // A seekable input is the tool's own standard input; else it is fed through a pipe.
  const bool direct_input = input_fd >= 0 && command.stdin_seekable;
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (input_fd >= 0 && !direct_input && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    const int err = errno;
    if (input_fd >= 0) ::close(input_fd);
    return core::Error::storage(fmt::format("Cannot start {}: {}", program, system_text(err)));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int exec_pipe[2] = {-1, -1};
  (void)::pipe2(exec_pipe, O_CLOEXEC);

  const pid_t pid = spawn_child([&] {
    // The child: only async-signal-safe calls until exec.
    child_dies_with_parent();
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    // What a tool writes (a backup, a directory backup's files) is this user's alone.
    ::umask(077);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(direct_input ? input_fd : in_pipe[0] >= 0 ? in_pipe[0] : devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(err_pipe[1], 2);
    // Nothing of ours above standard error reaches the tool but the folder
    // it is handed by number; the exec pipe closes on exec.
    if (settings.inherited_fd > 2) ::fcntl(settings.inherited_fd, F_SETFD, 0);
    close_above_stderr(exec_pipe[1], settings.inherited_fd);
    ::execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    (void)::write(exec_pipe[1], &err, sizeof err);
  });
  ::close(err_pipe[1]);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  ::close(exec_pipe[1]);
  if (pid < 0) {
    const int err = -pid;
    ::close(err_pipe[0]);
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    if (input_fd >= 0) ::close(input_fd);
    ::close(exec_pipe[0]);
    return core::Error::storage(fmt::format("Cannot start {}: {}", program, system_text(err)));
  }
  remember_child(pid, ChildKind::tool_group);
  int exec_err = 0;
  const bool exec_failed = ::read(exec_pipe[0], &exec_err, sizeof exec_err) == sizeof exec_err;
  ::close(exec_pipe[0]);
  if (exec_failed) {
    forget_child(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(err_pipe[0]);
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    if (input_fd >= 0) ::close(input_fd);
    return core::Error::storage(fmt::format("Cannot start {}: {}", program, system_text(exec_err)));
  }

  const std::optional<std::vector<std::string>> secrets = tool_output_secrets(password);
  bk::ToolOutput output;
  LineReader reader(output, command.family, secrets);
  UniqueFd err_read(err_pipe[0]);
  UniqueFd input(input_fd);
  std::optional<Feeder> feeder;
  if (input_fd >= 0 && !direct_input) feeder.emplace(input_fd, in_pipe[1], pid, command);
  auto measure = [&]() -> std::uint64_t {
    if (command.progress_path) return bk::output_size(*command.progress_path);
    if (direct_input) {
      // The tool's standard input shares our descriptor's offset: how far it has read.
      const off_t at = ::lseek(input.get(), 0, SEEK_CUR);
      return at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
    return feeder ? feeder->fed() : 0;
  };

  // One thread sleeps on the tool's end, its standard error and a cancel's
  // wake-up together; it wakes on its own only for the progress ticks.
  ChildWatch child(pid);
  pollfd err[1] = {{err_read.get(), POLLIN, 0}};
  bool cancelled = false;
  Steady::time_point next_tick = Steady::now();
  for (;;) {
    if (Steady::now() >= next_tick) {
      if (job.cancelled()) {
        cancelled = true;
        break;
      }
      core::TransferProgress p;
      p.rows = output.objects;
      if (!output.detail.empty()) p.detail = output.detail;
      p.bytes = measure();
      if (have_total) p.total_bytes = total_bytes;
      job.report(p);
      next_tick += kToolTick;
    }
    const ChildWatch::Wake w = child.wait(err, next_tick);
    if (w.ready && !reader.read_from(err[0].fd)) err[0].fd = -1;
    if (w.exited) break;
    if (w.woken && job.cancelled()) {
      cancelled = true;
      break;
    }
  }
  if (cancelled) {
    // The unreaped tool keeps its group id ours while the group is killed.
    ::kill(pid, SIGKILL);
    kill_group_and_wait(pid, kGroupEndWait);
  }
  // Standard input closes early only when the whole file went in; otherwise it
  // stays open until the tool has ended: psql and mysql run an unfinished last
  // statement at the end of their input.
  if (feeder) feeder->stop();
  input.reset();
  if (!cancelled && err[0].fd >= 0) {
    // A leftover child of the tool may hold standard error: it gets a grace, then its group goes.
    const auto grace_end = Steady::now() + settings.straggler_grace;
    while (err[0].fd >= 0) {
      const ChildWatch::Wake w = child.wait(err, grace_end);
      if (w.timed_out) break;
      if (w.ready && !reader.read_from(err[0].fd)) err[0].fd = -1;
    }
    if (err[0].fd >= 0) kill_group_and_wait(pid, kGroupEndWait);
  }
  reader.finish();
  forget_child(pid);
  const ChildExit exit = child.reap();
  // At shutdown the flag is set and then the group killed from outside: a
  // tool that did not finish on its own was cancelled, not failed.
  if (!cancelled && job.cancelled() && !exit.ok()) cancelled = true;

  if (cancelled) return core::Error::cancelled("Cancelled.");
  const std::int32_t code = exit.shell_code();
  if (code != 0) {
    core::Error failure = bk::tool_failure_error(label, code, output);
    if (command.stdin_file) {
      const std::vector<std::string> lines(output.tail.begin(), output.tail.end());
      if (auto refused = bk::refused_command_error(command.family, lines)) {
        refused->detail = failure.detail;
        return *refused;
      }
    }
    return failure;
  }
  ToolOutcome outcome;
  outcome.objects = output.objects;
  outcome.bytes = measure();
  outcome.tool = label;
  outcome.warnings = command.warnings;
  outcome.warnings.insert(outcome.warnings.end(), output.warnings.begin(), output.warnings.end());
  return outcome;
}

}  // namespace zv::app
