#pragma once
// What the kernel tells of a child of this process: whether it is still ours
// to reap (running or a zombie), and which pipe ends this process holds.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace sorvik::test_support {

// True while `pid` is a child of this process not yet reaped; the look
// reaps nothing.
inline bool unreaped_child(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 ||
         errno != ECHILD;
}

// True once `pid`, a child of this process, has ended and is not reaped yet
// (a zombie); the look reaps nothing.
inline bool ended_unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The pipes ("pipe:[inode]") among process `pid`'s descriptors.
inline std::set<std::string> pipes_of(const std::string& pid) {
  std::set<std::string> pipes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) pipes.insert(target.string());
  }
  return pipes;
}

inline std::set<std::string> pipes_of(pid_t pid) {
  return pipes_of(std::to_string(pid));
}

// How many of this process's descriptors are ends of `pipes`.
inline std::size_t ends_held(const std::set<std::string>& pipes) {
  std::size_t held = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && pipes.contains(target.string())) ++held;
  }
  return held;
}

}  // namespace sorvik::test_support
