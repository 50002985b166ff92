// Crash tests' child processes: the child is the test binary started afresh
// (fork, then exec, so that no lock or thread pool of earlier tests is
// inherited half-held) with its arguments in an environment variable; it
// reports each step as a line on a pipe ("R" once its database is open,
// "E ..." on an error), and the parent kills it with SIGKILL at a moment of
// its choosing and reads everything it said. Test-only.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace zv::testing {

inline void say(int fd, const std::string& line) {
  const std::string msg = line + "\n";
  (void)!::write(fd, msg.data(), msg.size());
}

// A running child and the read end of its pipe; pid -1 when it could not
// be started.
struct ChildProcess {
  pid_t pid = -1;
  int read_fd = -1;
};

// Starts this binary again with `env` set to arg(write end of the pipe).
inline ChildProcess spawn_self(const char* env, const std::function<std::string(int)>& arg) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv(env, arg(fds[1]).c_str(), 1);
    char* const argv[] = {const_cast<char*>("crash-child"), nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// How long a child may say nothing before the parent gives up on it: far
// beyond any step of the crash tests on a loaded machine, far below the
// test runner's own limit, so that a hung child fails its test with the
// place it hung at rather than stopping the whole run.
inline constexpr int kChildSilenceMs = 180'000;

// Every thread of process `pid`: its name, state, the kernel function it
// sleeps in and the system call it is in (number and first argument), one
// line each; the kernel's stack too where it is readable.
inline std::string thread_states(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  std::string out;
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return "no threads of " + std::to_string(pid) + " to show\n";
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = base + "/" + e->d_name;
    std::string stat = slurp(t + "/stat");
    const size_t close_paren = stat.rfind(')');
    const char state = close_paren != std::string::npos && close_paren + 2 < stat.size()
                           ? stat[close_paren + 2] : '?';
    std::string syscall = slurp(t + "/syscall");
    if (const size_t sp = syscall.find(' ', syscall.find(' ') + 1); sp != std::string::npos)
      syscall.resize(sp);
    out += "  thread " + std::string(e->d_name) + " \"" + slurp(t + "/comm") + "\" state " + state +
           " wchan " + slurp(t + "/wchan") + " syscall " + syscall + "\n";
    const std::string stack = slurp(t + "/stack");
    if (!stack.empty()) out += stack + "\n";
  }
  ::closedir(dir);
  return out;
}

// Reads what the child said next: the bytes read, 0 at its end, -1 on an
// error or when it said nothing for `silence_ms`. A silent child's threads
// are shown on stderr, as the test's failure will not show them.
inline ssize_t read_child(const ChildProcess& c, char* buf, size_t size,
                          int silence_ms = kChildSilenceMs) {
  pollfd p{c.read_fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, silence_ms)) < 0 && errno == EINTR) {
  }
  if (ready == 0) {
    std::fprintf(stderr, "child %d said nothing for %d ms; its threads:\n%s", static_cast<int>(c.pid),
                 silence_ms, thread_states(c.pid).c_str());
    // Their stacks too, where a debugger is at hand.
    const std::string gdb = "timeout 60 gdb -p " + std::to_string(c.pid) +
                            " -batch -nx -ex 'thread apply all bt' 1>&2";
    (void)!std::system(gdb.c_str());
    return -1;
  }
  if (ready < 0) return -1;
  return ::read(c.read_fd, buf, size);
}

// The line a reader adds when the child fell silent: an error line, so that
// every test that checks for one fails on it.
inline constexpr const char* kChildSilentLine = "E the child fell silent\n";

// Reads the child's lines until "R" (its database is open), an error line or
// the end.
inline std::string read_until_ready(const ChildProcess& c) {
  std::string out;
  char buf[4096];
  while (out.find("R\n") == std::string::npos && out.find("E ") == std::string::npos) {
    const ssize_t r = read_child(c, buf, sizeof(buf));
    if (r < 0) out += kChildSilentLine;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Kills the child with SIGKILL, waits for it and appends the rest of what it
// said to `out`; returns the wait status.
inline int kill_and_collect(ChildProcess& c, std::string& out) {
  ::kill(c.pid, SIGKILL);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  char buf[65536];
  for (ssize_t r; (r = ::read(c.read_fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(r));
  ::close(c.read_fd);
  c = {};
  return status;
}

}  // namespace zv::testing
