#include "core/crowding.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>

#include "core/host_lanes.hpp"
#include "runtime/one_worker.hpp"

namespace deruzo::core {

namespace {

std::atomic<std::int64_t> forced{-1};

// A window's wait in 1/kUnit of its wall time; windows that waited less than kUnit /
// kFloor count nothing, and the sum counts one task from 0.4 of a task on (measured over
// sweeps of n = 2000 on 8 workers: on a quiet host each window waited 0-2 %, a few up to
// 19 %; with one core shared, one or two windows 35-76 %, 0.49-1.5 in all).
// Integers only: this runs inside tasks, under the caller's floating-point mode and flags.
constexpr std::int64_t kUnit = 1024, kFloor = 8;

// The decimal number at text[at], moving at past it; -1 when there is none or it overflows.
std::int64_t read_number(std::string_view text, std::size_t& at) {
  const std::size_t from = at;
  std::int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const std::int64_t digit = text[at] - '0';
    if (value > (INT64_MAX - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  return at > from ? value : -1;
}

}  // namespace

std::int64_t schedstat_wait_ns(std::string_view text) {
  std::size_t at = 0;
  if (read_number(text, at) < 0 || at >= text.size() || text[at] != ' ') return -1;
  ++at;
  const std::int64_t wait = read_number(text, at);
  return wait >= 0 && at < text.size() && text[at] == ' ' ? wait : -1;
}

std::int64_t proc_stat_steal_ticks(std::string_view text) {
  if (!text.starts_with("cpu ")) return -1;
  std::size_t at = 3;
  std::int64_t value = -1;
  for (int field = 0; field < 8; ++field) {
    if (at >= text.size() || text[at] != ' ') return -1;
    while (at < text.size() && text[at] == ' ') ++at;
    value = read_number(text, at);
    if (value < 0) return -1;
  }
  return value;
}

std::int64_t host_lockstep_task_count(std::int64_t tasks) {
  constexpr std::int64_t kSpareFrom = 16;
  if (tasks < kSpareFrom || tasks < runtime::worker_core_count()) return tasks;
  // Read once a process: the count only grows, and a host that has stolen time once will again.
  static const bool steals = [] {
    const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[256];
    const ssize_t got = read(fd, text, sizeof text);
    close(fd);
    return got > 0 && proc_stat_steal_ticks({text, static_cast<std::size_t>(got)}) > 0;
  }();
  return steals ? tasks - 1 : tasks;
}

std::int64_t thread_run_wait_ns() {
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[96];
  const ssize_t got = read(fd, text, sizeof text);
  close(fd);
  if (got <= 0) return -1;
  return schedstat_wait_ns({text, static_cast<std::size_t>(got)});
}

ThreadWaits::ThreadWaits(std::span<const std::int64_t> tids) {
  files_.reserve(tids.size());
  for (const std::int64_t tid : tids) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%lld/schedstat", static_cast<long long>(tid));
    files_.push_back(tid > 0 ? ::open(path, O_RDONLY | O_CLOEXEC) : -1);
  }
}

ThreadWaits::~ThreadWaits() {
  for (const int fd : files_)
    if (fd >= 0) ::close(fd);
}

std::int64_t ThreadWaits::wait_ns(std::int64_t i) const {
  const int fd = files_[static_cast<std::size_t>(i)];
  if (fd < 0) return -1;
  char text[96];
  const ssize_t got = pread(fd, text, sizeof text, 0);
  return got > 0 ? schedstat_wait_ns({text, static_cast<std::size_t>(got)}) : -1;
}

CrowdWatch::CrowdWatch(std::int64_t tasks)
    : tasks_(std::max<std::int64_t>(tasks, 0)),
      windows_(tasks_ > 0 ? std::make_unique<Window[]>(static_cast<std::size_t>(tasks_)) : nullptr) {}

void CrowdWatch::open(std::int64_t task) {
  Window& w = windows_[static_cast<std::size_t>(task)];
  w.thread = static_cast<std::int64_t>(syscall(SYS_gettid));
  w.wait = thread_run_wait_ns();
  w.wall = host_lanes::host_now();
}

void CrowdWatch::close(std::int64_t task) {
  Window& w = windows_[static_cast<std::size_t>(task)];
  if (w.wait < 0) return;
  // Read from here, the opener's wait counts as its own close would have counted it. (When
  // such windows gave no verdict, an eigh of order 2000 with three of 32 cores kept busy
  // lost two to four of its crowded parts' windows a sweep, and ran one to seven sweeps on
  // all its parts, each 1.2-1.5 times as long as a sweep after the shedding, before it shed any.)
  const bool own = w.thread == static_cast<std::int64_t>(syscall(SYS_gettid));
  const std::int64_t wait = own ? thread_run_wait_ns() : ThreadWaits({&w.thread, 1}).wait_ns(0);
  const std::int64_t wall = host_lanes::host_now() - w.wall;
  if (wait >= 0) count(task, wait - w.wait, wall);
  w.wait = -1;
}

void CrowdWatch::count(std::int64_t task, std::int64_t waited, std::int64_t wall) {
  if (waited < 0 || wall <= 0) return;
  const std::int64_t share = std::min(waited * kUnit / wall, kUnit);
  if (share * kFloor > kUnit) windows_[static_cast<std::size_t>(task)].share.store(share, std::memory_order_relaxed);
}

std::int64_t CrowdWatch::take() {
  std::int64_t shares = 0;
  for (std::int64_t t = 0; t < tasks_; ++t)
    shares += windows_[static_cast<std::size_t>(t)].share.exchange(0, std::memory_order_relaxed);
  const std::int64_t k = forced.load(std::memory_order_relaxed);
  return k >= 0 ? std::min(k, tasks_) : (shares + kUnit - kUnit * 4 / 10) / kUnit;
}

void _force_crowded_tasks(std::int64_t k) { forced.store(k, std::memory_order_relaxed); }

}  // namespace deruzo::core
