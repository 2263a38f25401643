#pragma once
// Which tasks of a long stepped call shared their core with another process. A task whose
// core is shared waits for it, runnable, about half of the time; one next to a thread that
// only yields waits almost not at all. The kernel counts that wait per thread
// (/proc/thread-self/schedstat), so a call can see, after a window of its steps, how many
// of its tasks the host crowded, and run its next steps on that many fewer, each then on a
// core of its own.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace deruzo::core {

// The calling thread's nanoseconds spent runnable but waiting for a CPU, or -1 when the
// system does not say.
std::int64_t thread_run_wait_ns();

// The wait of a schedstat text ("ns on a CPU, ns runnable and waiting, time slices", in
// decimal, spaced): the second number, or -1 unless the text starts with two numbers each
// followed by a space.
std::int64_t schedstat_wait_ns(std::string_view text);

// The run waits of a fixed set of this process's threads, read from any thread; each file
// stays open between reads, so a read is one system call per thread.
class ThreadWaits {
 public:
  // Thread ids < 1 are kept as threads whose wait the system does not say.
  explicit ThreadWaits(std::span<const std::int64_t> tids);
  ~ThreadWaits();
  ThreadWaits(const ThreadWaits&) = delete;
  ThreadWaits& operator=(const ThreadWaits&) = delete;

  std::int64_t size() const { return static_cast<std::int64_t>(files_.size()); }
  // Thread i's nanoseconds runnable but waiting for a CPU so far, or -1 when the system
  // does not say.
  std::int64_t wait_ns(std::int64_t i) const;

 private:
  std::vector<int> files_;
};

// The windows of up to `tasks` tasks, one window open per task at a time. open(t) and
// close(t) are called by the thread that runs task t's share, at the window's start and end.
// A window measures the thread that opened it: one closed on another thread (the pool gave
// task t's last share to a thread that was free, most often because t's own was crowded)
// reads the opener's wait from its schedstat file. Windows of different tasks touch no
// common line.
class CrowdWatch {
 public:
  explicit CrowdWatch(std::int64_t tasks);

  void open(std::int64_t task);
  void close(std::int64_t task);
  // A window of task's measured elsewhere (on any thread): `waited` of its `wall`
  // nanoseconds spent waiting for a CPU, counted as close() counts its own; nothing when
  // either is negative or the wall is 0.
  void count(std::int64_t task, std::int64_t waited, std::int64_t wall);

  // How many tasks' worth of time the windows closed since the last take() waited for a
  // CPU: the sum over those windows of wait / wall, leaving out windows that waited only a
  // little, in whole tasks, the last counted from 0.4 of one on; and forgets them. 0 where
  // the wait cannot be read.
  // (One process spinning on one core of eight crowded four of eight tasks by 12-50 %
  // between them in one sweep, as the system moved the tasks about: a count of the tasks
  // above a share would have dropped too many.)
  std::int64_t take();

  // The tasks for the steps after the windows taken: `now` less those take() finds crowded,
  // never fewer than half of `most`, the call's first count.
  std::int64_t fewer(std::int64_t now, std::int64_t most) { return std::max(now - take(), (most + 1) / 2); }
  // As fewer(), and one task more off where any were found, for steps that wait for every
  // task: a core left free takes the other processes' bursts, and the tasks found one sweep
  // at a time (the system moves them about) are off a sweep sooner. (A guest whose host
  // takes a vCPU away for 100 ms once all its vCPUs are busy stalls every such step.)
  std::int64_t fewer_with_room(std::int64_t now, std::int64_t most) {
    const std::int64_t found = take();
    return std::max(now - found - (found > 0 ? 1 : 0), (most + 1) / 2);
  }

 private:
  struct alignas(64) Window {
    std::int64_t thread = 0, wall = 0, wait = -1;
    std::atomic<std::int64_t> share{0};  // of the last window closed, in 1/1024 of its wall time
  };
  std::int64_t tasks_;
  std::unique_ptr<Window[]> windows_;
};

// The ticks a /proc/stat text's first line ("cpu" and then user, nice, system, idle, iowait,
// irq, softirq and steal ticks, in decimal, spaced) counts as stolen: the eighth number, or
// -1 unless the text starts so.
std::int64_t proc_stat_steal_ticks(std::string_view text);

// The tasks of a call whose every step waits for all of them: `tasks` less one where they
// fill every core, are 16 or more, and the system has counted time stolen from its CPUs
// since it booted (a guest whose host runs other work on its cores). Such a host may take a
// vCPU away for a time slice once all are busy, and every step then waits for the task it
// held; with a core left free, it takes that one (on a 32-vCPU guest, an eigh of order 2000
// took a median 0.48 s on 31 parts against 0.57 s on 32 in five alternating runs a side,
// and a kernel PCA fit of 2000 rows 0.51 s against 0.58 s in three). A host that never
// steals keeps every core.
std::int64_t host_lockstep_task_count(std::int64_t tasks);

// For tests: with k >= 0, every take() gives min(k, tasks) instead of what it measured;
// k < 0 measures again.
void _force_crowded_tasks(std::int64_t k);

}  // namespace deruzo::core
