/*
 * Builds a child's environment from a fixed list of names plus names the caller adds, starts the
 * child with posix_spawnp, and waits for it. ChildEnvironment's result can be passed as
 * StartChild's env, and StartChild's pid is what WaitChild reaps. Named matches names against the
 * lists and Reason formats every failure text.
 */
#include "pkg/helper/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace helper {
namespace {

// What every child gets.
constexpr std::string_view kEveryChild[] = {
    "PATH", "HOME", "LANG", "LANGUAGE", "LC_*",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
#endif
};

// A pattern ending in "*" matches by prefix, so "LC_*" matches LC_TIME; any other pattern must
// match the whole name, so "PATH" does not match "PATHX".
bool Named(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (n.ends_with('*') ? name.starts_with(n.substr(0, n.size() - 1)) : name == n) return true;
  }
  return false;
}

std::string Reason(std::string_view what, std::string_view program, int err) {
  return std::string(what) + " " + std::string(program) + ": " + std::strerror(err);
}

}  // namespace

std::vector<std::string> ChildEnvironment(std::span<const std::string_view> more) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    // The TL_ check runs before both lists, so a TL_ name is dropped even when more names it or a
    // pattern covers it.
    if (name.starts_with("TL_")) continue;
    if (Named(name, kEveryChild) || Named(name, more)) out.emplace_back(entry);
  }
  return out;
}

base::Result<pid_t> StartChild(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, ChildStreams streams) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int target = 0;
  // The given streams are dup'd onto descriptors 0, 1 and 2 in that order; -1 leaves that
  // descriptor as inherited.
  for (int fd : {streams.in, streams.out, streams.err}) {
    if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, target);
    ++target;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // An empty mask and SIGPIPE at its default mean a child writing to a closed pipe ends as usual
  // even if the spawning thread blocks signals or the server ignores SIGPIPE.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno, so rc goes to Reason, e.g.
  // "start /x: No such file or directory".
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(Reason("start", program, rc));
  return pid;
}

base::Result<int> WaitChild(pid_t pid, std::string_view program) {
  int status = 0;
  // A waitpid interrupted by a signal is retried; any other error is reported.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(Reason("wait", program, errno));
  }
  return status;
}

}  // namespace helper
