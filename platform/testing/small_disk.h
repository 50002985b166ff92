// A disk too small for what a test writes. The test body runs in a forked
// child over a tmpfs of a few hundred KiB mounted in a mount namespace of
// its own (nobody else sees it, and it vanishes with the child); where the
// sandbox allows no mount, a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored)
// on an ordinary directory stands in. Either way writes past the limit fail,
// and the parent learns whether the code under test reported that or died
// (a write into an unreserved mapped page on a full tmpfs raises SIGBUS).
// The child is forked, not started afresh: bodies must not rely on threads
// or locks of earlier tests. Test-only.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "platform/testing/temp_dir.h"

namespace zv::testing {

// How a body ended: `died` names a signal that killed the child, `problems`
// is what the body reported (empty when all its checks held), `disk` says
// which limit it ran under.
struct SmallDiskOutcome {
  std::string died;
  std::string problems;
  std::string disk;
};

namespace small_disk_detail {

inline bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A private mount namespace (as root, or as this user mapped to root in a
// user namespace of its own) with a tmpfs of `bytes` over `dir`.
inline bool mount_tmpfs(const std::string& dir, uint64_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    (void)write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string opts = "size=" + std::to_string(bytes);
  return ::mount("zv-small-disk", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t r; (r = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(r));
  return out;
}

}  // namespace small_disk_detail

// Runs body(dir) in a child where `dir` holds at most `bytes`; the body
// returns its failed checks as text, empty when all held.
inline SmallDiskOutcome run_on_small_disk(uint64_t bytes,
                                          const std::function<std::string(const std::string&)>& body) {
  TempDir dir;
  int fds[2];
  if (::pipe(fds) != 0) return {"", "pipe failed", ""};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {"", "fork failed", ""};
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string disk = "tmpfs";
    if (!small_disk_detail::mount_tmpfs(dir.path(), bytes)) {
      disk = "file size limit";
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    }
    const std::string out = disk + "\n" + body(dir.path());
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string said = small_disk_detail::read_all(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  SmallDiskOutcome o;
  const size_t nl = said.find('\n');
  o.disk = said.substr(0, nl);
  if (nl != std::string::npos) o.problems = said.substr(nl + 1);
  if (WIFSIGNALED(status)) {
    o.died = std::string("killed by ") + ::strsignal(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    o.problems += "child exited with " + std::to_string(WEXITSTATUS(status));
  }
  return o;
}

}  // namespace zv::testing
