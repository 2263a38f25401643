#include "runtime/runtime.hpp"

#include "runtime/kept_bytes.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/pool_hooks.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace deruzo::runtime {

void abort_at(const char* file, int line, std::string_view message) {
  std::printf("ABORT: %s:%d: %.*s\n", file, line, static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
  __builtin_trap();
}

namespace {

std::int64_t count_physical_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const bool have_mask = sched_getaffinity(0, sizeof(set), &set) == 0;
  std::set<std::pair<std::string, std::string>> cores;
  const long logical = sysconf(_SC_NPROCESSORS_CONF);
  for (long cpu = 0; cpu < logical && cpu < CPU_SETSIZE; ++cpu) {
    if (have_mask && !CPU_ISSET(cpu, &set)) continue;
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::ifstream core(base + "core_id"), package(base + "physical_package_id");
    std::string c, p;
    if (!(core >> c) || !(package >> p)) return 0;  // no topology: fall back below
    cores.emplace(p, c);
  }
  return static_cast<std::int64_t>(cores.size());
}

}  // namespace

std::int64_t physical_core_count() {
  static const std::int64_t count = [] {
    std::int64_t n = count_physical_cores();
    if (n < 1) n = static_cast<std::int64_t>(std::thread::hardware_concurrency());
    return std::max<std::int64_t>(n, 1);
  }();
  return count;
}

namespace {
thread_local int one_worker_depth = 0;
thread_local int block_task_depth = 0;
std::atomic<std::int64_t> pool_tasks{0};
std::atomic<std::int64_t> block_tasks{0};
std::atomic<std::int64_t> scopes_entered{0};
}  // namespace

void one_worker_enter() {
  if (one_worker_depth++ == 0) scopes_entered.fetch_add(1, std::memory_order_relaxed);
}
void count_pool_tasks(std::int64_t n) {
  pool_tasks.fetch_add(n, std::memory_order_relaxed);
  if (block_task_depth > 0) block_tasks.fetch_add(n, std::memory_order_relaxed);
}
BlockTasks::BlockTasks() { ++block_task_depth; }
BlockTasks::~BlockTasks() { --block_task_depth; }
void one_worker_leave() { --one_worker_depth; }
bool one_worker_active() { return one_worker_depth > 0; }

std::int64_t worker_core_count() { return one_worker_depth > 0 ? 1 : physical_core_count(); }

// ---------------------------------------------------------------- kept storage

namespace {

constexpr std::size_t kKeptCapBytes = std::size_t{1} << 30;

std::atomic<std::size_t> kept_count{0};

std::size_t read_kept_cap() {
  const char* text = std::getenv("DERUZO_KEPT_MIB");
  if (text == nullptr) return kKeptCapBytes;
  char* end = nullptr;
  const unsigned long long mib = std::strtoull(text, &end, 10);
  if (end == text || mib >= (kKeptCapBytes >> 20)) return kKeptCapBytes;  // only ever lowers the cap
  return static_cast<std::size_t>(mib) << 20;
}

}  // namespace

std::size_t kept_cap_bytes() {
  static const std::size_t cap = read_kept_cap();
  return cap;
}

bool kept_reserve(std::size_t bytes) {
  const std::size_t cap = kept_cap_bytes();
  std::size_t now = kept_count.load(std::memory_order_relaxed);
  do {
    if (bytes > cap || now > cap - bytes) return false;
  } while (!kept_count.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void kept_release(std::size_t bytes) { kept_count.fetch_sub(bytes, std::memory_order_relaxed); }

std::size_t kept_total_bytes() { return kept_count.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- named globals

namespace {

struct GlobalEntry {
  std::string name;
  void* object;
  void (*release)(void*);
};

struct GlobalStore {
  std::recursive_mutex mutex;  // a creator may itself create another global
  std::vector<GlobalEntry> entries;
  ~GlobalStore() {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->release) it->release(it->object);
    }
  }
};

GlobalStore& store() {
  static GlobalStore s;
  return s;
}

}  // namespace

void* named_global(const char* name, void* (*create)(void*), void* arg, void (*release)(void*)) {
  GlobalStore& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  for (const GlobalEntry& e : s.entries) {
    if (e.name == name) return e.object;
  }
  void* object = create(arg);
  s.entries.push_back({name, object, release});
  return object;
}

// ---------------------------------------------------------------- worker pool

namespace {

// One enqueued range of tasks. Range records are recycled by the pool and never freed while
// it lives, so a worker holding a stale pointer only touches a valid record.
// A claimer reads the task, the count and the generation from one line. Task 0 is the
// submitter's and task i (1 <= i <= owned) is worker i - 1's: each of these is marked on a
// line of its own, where it is claimed and then marked done by the thread that runs it,
// stamped with the range's generation (so a submission resets none of them). A thread that
// runs the same task index range after range finds that line still in its own cache, and
// the threads of a range start and finish without meeting on a shared counter, which would
// pass one line from core to core, one thread after another. The tasks past the marked ones
// have no owner: they are claimed in order through `next` and counted in `done`.
constexpr std::int64_t kMarked = 64;

// A marked task's state: its range's generation times four, plus claimed or done; a mark
// stamped with an older generation is free.
enum : std::uint64_t { kClaimed = 1, kDone = 2 };
struct alignas(64) Mark {
  std::atomic<std::uint64_t> state{0};
};

// A field that a worker holding a stale record may read while the submitter rewrites it for
// the next range: each access is atomic (a plain move on this target), so such a look is a
// stale value, never undefined behaviour. The look is checked again once the record is named.
template <class T>
class Relaxed {
 public:
  Relaxed() = default;
  Relaxed(const Relaxed&) = delete;
  Relaxed& operator=(const Relaxed&) = delete;
  operator T() const { return v_.load(std::memory_order_relaxed); }
  Relaxed& operator=(T v) {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<T> v_{0};
};

struct Range {
  alignas(64) HostFn fn = nullptr;
  void* ctx = nullptr;
  Relaxed<std::int64_t> n;
  Relaxed<std::int64_t> marked;  // tasks [0, marked) are marked: the submitter's and the owned ones
  Relaxed<std::uint64_t> gen;    // this submission's stamp, above every earlier one's
  bool published = false;        // in a slot; otherwise only the submitting thread runs it
  Relaxed<std::uint64_t> start;  // time stamp counter at submission
  Relaxed<std::uint64_t> steal_after;  // ticks from `start` after which an owned task may be taken
  alignas(64) std::atomic<std::int64_t> next{0};
  alignas(64) std::atomic<std::int64_t> done{0};
  // Set while the submitter sleeps on `finished`; a thread that finishes a task then wakes it.
  alignas(64) std::atomic<bool> sleeping{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::array<Mark, kMarked> marks;
};

std::uint64_t stamp(const Range& r, std::uint64_t what) { return r.gen * 4 + what; }

// Sets up the claims of a range of n tasks under a new generation, `workers` of them owned:
// task 0 is the submitter's from the start.
void reset_claims(Range& r, std::int64_t n, std::int64_t workers) {
  r.gen = r.gen + 1;
  r.marked = n < 1 ? 0 : 1 + std::min({n - 1, workers, kMarked - 1});
  if (r.marked > 0) r.marks[0].state.store(stamp(r, kClaimed), std::memory_order_relaxed);
  r.next.store(r.marked, std::memory_order_relaxed);
  r.done.store(0, std::memory_order_relaxed);
  r.sleeping.store(false, std::memory_order_relaxed);
}

bool mark_free(const Range& r, std::int64_t i) {
  return r.marks[static_cast<std::size_t>(i)].state.load(std::memory_order_relaxed) / 4 != r.gen;
}

// An owned task is left to its worker for kStealAfter after submission: it then runs where
// its data was last written, and the other threads do not read its line while it is claimed.
// The claims read the time stamp counter, the cheapest clock; the delay is converted to its
// ticks once, when the pool starts.
constexpr std::chrono::nanoseconds kStealAfter{1000};
bool late(const Range& r) { return __rdtsc() - r.start >= r.steal_after; }

// The first owned task at or after `from` that looked free, once their owners are late;
// else -1. The marks are other threads' lines: all are read first, so that their transfers
// overlap.
std::int64_t free_mark(const Range& r, std::int64_t from) {
  if (!late(r)) return -1;
  std::array<std::uint64_t, kMarked> seen;  // only [from, marked) is written and read
  for (std::int64_t i = from; i < r.marked; ++i)
    seen[static_cast<std::size_t>(i)] = r.marks[static_cast<std::size_t>(i)].state.load(std::memory_order_relaxed);
  for (std::int64_t i = from; i < r.marked; ++i)
    if (seen[static_cast<std::size_t>(i)] / 4 != r.gen) return i;
  return -1;
}

// `prefer` is looked at first: a worker's own task is mostly still free when it looks.
bool has_unclaimed(const Range& r, std::int64_t prefer) {
  if (prefer >= 1 && prefer < r.marked && mark_free(r, prefer)) return true;
  return r.next.load(std::memory_order_relaxed) < r.n || free_mark(r, 1) >= 0;
}

bool claim_mark(Range& r, std::int64_t i) {
  std::atomic<std::uint64_t>& m = r.marks[static_cast<std::size_t>(i)].state;
  std::uint64_t seen = m.load(std::memory_order_relaxed);
  return seen / 4 != r.gen && m.compare_exchange_strong(seen, stamp(r, kClaimed), std::memory_order_relaxed);
}

// Claims a task past the marked ones; -1 once every one is claimed.
std::int64_t claim_next(Range& r) {
  if (r.next.load(std::memory_order_relaxed) >= r.n) return -1;
  const std::int64_t i = r.next.fetch_add(1, std::memory_order_relaxed);
  return i < r.n ? i : -1;
}

// Claims a task: `prefer` first when it is free, then one without an owner, then an owned
// one whose owner is late; -1 when none may be claimed now.
std::int64_t claim(Range& r, std::int64_t prefer) {
  if (prefer >= 1 && prefer < r.marked && claim_mark(r, prefer)) return prefer;
  if (const std::int64_t i = claim_next(r); i >= 0) return i;
  for (std::int64_t i = free_mark(r, 1); i >= 0; i = free_mark(r, i + 1))
    if (claim_mark(r, i)) return i;
  return -1;
}

// True once every task of the range has run (acquiring their writes).
bool all_done(const Range& r) {
  for (std::int64_t i = 0; i < r.marked; ++i)
    if (r.marks[static_cast<std::size_t>(i)].state.load(std::memory_order_acquire) != stamp(r, kDone)) return false;
  return r.done.load(std::memory_order_acquire) == r.n - r.marked;
}

// Runs claimed task i and marks it done, waking a sleeping submitter.
void run_claimed(Range& r, std::int64_t i) {
  r.fn(r.ctx, i);
  if (i < r.marked) {
    r.marks[static_cast<std::size_t>(i)].state.store(stamp(r, kDone), std::memory_order_release);
  } else {
    r.done.fetch_add(1, std::memory_order_release);
  }
  // Sequentially consistent with the submitter's flag and check in Pool::wait: either it
  // sees this task done, or this thread sees it asleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (r.sleeping.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.finished.notify_all();
  }
}

// Claims and runs one task of the range; false once every task has been claimed.
bool run_one(Range& r, std::int64_t prefer = -1) {
  const std::int64_t i = claim(r, prefer);
  if (i < 0) return false;
  run_claimed(r, i);
  return true;
}

// A worker whose own task index is out of a range's count joins it only once the range is
// this old: by then its own helpers are late.
constexpr std::chrono::nanoseconds kJoinAfter{8000};

// Runs a scope under round to nearest with every exception masked and no flag up, then puts
// the thread's whole control and status word back.
class DefaultFloatMode {
 public:
  DefaultFloatMode() : saved_(_mm_getcsr()) { _mm_setcsr(0x1F80u); }
  ~DefaultFloatMode() { _mm_setcsr(saved_); }
  DefaultFloatMode(const DefaultFloatMode&) = delete;
  DefaultFloatMode& operator=(const DefaultFloatMode&) = delete;

 private:
  unsigned saved_;
};

// Time stamp counter ticks per nanosecond, measured against the steady clock over 50 us
// (the counter runs at a constant rate of its host's own). Each reading of the clock is
// bracketed by two of the counter, the narrowest of a few: an interrupt widens one.
// The pool starts inside the first call that needs it, under that caller's mode: the
// arithmetic runs under the default mode and leaves the caller's control bits and status flags
// as they were.
double counter_ticks_per_ns() {
  const DefaultFloatMode mode;
  using Clock = std::chrono::steady_clock;
  struct Reading {
    std::uint64_t ticks;
    Clock::time_point at;
  };
  auto read = [] {
    Reading best{};
    std::uint64_t width = ~std::uint64_t{0};
    for (int i = 0; i < 5; ++i) {
      const std::uint64_t before = __rdtsc();
      const Clock::time_point at = Clock::now();
      const std::uint64_t after = __rdtsc();
      if (after - before < width) {
        width = after - before;
        best = {before + width / 2, at};
      }
    }
    return best;
  };
  const Reading a = read();
  while (Clock::now() - a.at < std::chrono::microseconds(50)) _mm_pause();
  const Reading b = read();
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b.at - a.at).count());
  const double rate = static_cast<double>(static_cast<std::int64_t>(b.ticks - a.ticks)) / ns;
  // A counter that went back (the thread moved to a core whose counter lags) gives no rate.
  return std::isfinite(rate) && rate > 0.0 ? rate : 1.0;
}

// `delay` in counter ticks at `rate` ticks per nanosecond; a negative delay is never over.
std::uint64_t ticks_of(std::chrono::nanoseconds delay, double rate) {
  const DefaultFloatMode mode;
  const double ticks = std::round(static_cast<double>(delay.count()) * rate);
  return delay.count() >= 0 && ticks < 0x1p64 ? static_cast<std::uint64_t>(ticks) : ~std::uint64_t{0};
}

// Futex wait and counted wake on a 32-bit word of this process.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<std::uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// How long an idle thread keeps polling before it sleeps: a parallel call that follows soon
// after the last one then finds its workers awake instead of paying for wake-ups.
constexpr std::chrono::microseconds kSpin{2000};

// How long a poll spins before it yields its core between rounds while a range is in flight:
// on a crowded host a core may hold two of our threads, and the one polling would otherwise
// keep the core for its whole time slice while the other, holding a task of the range, waits
// to run. With nothing else to run the yield returns at once. With no range in flight the
// poll keeps its core: a yield then only hands it to another process.
constexpr std::chrono::microseconds kYieldAfter{100};

// Polls ready() for up to kSpin; between rounds of polls calls between() (which may end the
// wait by returning true) and, once kYieldAfter has passed, yields the core if in_flight().
template <class Ready, class Between, class InFlight>
bool spin_until(Ready ready, Between between, InFlight in_flight,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kSpin) {
  const auto yield_from = std::chrono::steady_clock::now() + kYieldAfter;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      _mm_pause();
    }
    if (between()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ready();
    if (now >= yield_from && in_flight()) sched_yield();
  }
}

template <class Ready>
bool spin_until(Ready ready) {
  return spin_until(ready, [] { return false; }, [] { return false; });
}

std::atomic<bool> g_forked{false};

// A test's hook into the submissions, with its argument (see set_submit_hook).
using SubmitHook = void (*)(void*);
std::atomic<SubmitHook> submit_hook{nullptr};
void* submit_hook_arg = nullptr;

// One flag per worker, packed 64 to a line of their own: the first 256 inside the pool
// itself, the rest (on larger hosts) in a block of their own.
class Flags {
 public:
  explicit Flags(std::size_t n) {
    if (n > kInline) extra_ = std::make_unique<Line[]>((n - kInline + 63) / 64);
  }
  std::atomic<bool>& operator[](std::size_t i) {
    return i < kInline ? inline_[i / 64].flag[i % 64] : extra_[(i - kInline) / 64].flag[(i - kInline) % 64];
  }

 private:
  static constexpr std::size_t kInline = 256;
  struct alignas(64) Line {
    std::array<std::atomic<bool>, 64> flag{};
  };
  std::array<Line, kInline / 64> inline_{};
  std::unique_ptr<Line[]> extra_;
};

class Pool {
 public:
  static constexpr int kSlots = 256;  // ranges in flight at once; more run on their callers alone

  explicit Pool(std::int64_t workers)
      : workers_(static_cast<std::size_t>(workers)),
        states_(std::make_unique<WorkerState[]>(static_cast<std::size_t>(workers))),
        asleep_(static_cast<std::size_t>(workers)),
        wanted_(static_cast<std::size_t>(workers)),
        ticks_per_ns_(counter_ticks_per_ns()),
        steal_ticks_(ticks_of(kStealAfter, ticks_per_ns_)),
        join_ticks_(ticks_of(kJoinAfter, ticks_per_ns_)) {
    // Set in a child made by fork(); a flag rather than a getpid() per range, which is a
    // system call.
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, [] { g_forked.store(true, std::memory_order_relaxed); });
      return true;
    }();
    (void)registered;
    for (std::int64_t t = 0; t < workers; ++t) threads_.emplace_back([this, t] { work(t); });
  }
  ~Pool() {
    stop_.store(true);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    for (std::size_t t = 0; t < threads_.size(); ++t) wake(static_cast<std::int64_t>(t));
    // A forked child has none of the workers (fork copies only the calling thread), so
    // there is nobody to join there.
    const bool forked = in_forked_child();
    for (std::thread& t : threads_) {
      if (forked || t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  // Sets the steal delay of the ranges submitted from now on; returns the one before.
  std::chrono::nanoseconds set_steal_delay(std::chrono::nanoseconds delay) {
    std::lock_guard<std::mutex> lock(records_mutex_);
    const std::chrono::nanoseconds before = steal_delay_;
    steal_delay_ = delay;
    steal_ticks_.store(ticks_of(delay, ticks_per_ns_), std::memory_order_relaxed);
    return before;
  }

  bool asleep(std::int64_t t) {
    return t >= 0 && t < static_cast<std::int64_t>(workers_) &&
           asleep_[static_cast<std::size_t>(t)].load(std::memory_order_seq_cst);
  }

  // The kernel's ids of workers 0 .. most - 1 (0 for one not started yet), into out; how many.
  std::int64_t thread_ids(std::int64_t* out, std::int64_t most) const {
    if (in_forked_child()) return 0;
    const std::int64_t n = std::min<std::int64_t>(std::max<std::int64_t>(most, 0), static_cast<std::int64_t>(workers_));
    for (std::int64_t t = 0; t < n; ++t) out[t] = states_[static_cast<std::size_t>(t)].tid.load(std::memory_order_acquire);
    return n;
  }

  // True in a child made by fork(): it has none of the workers, and the pool's records, slots
  // and counts are a snapshot that other threads of the parent may have held mid-update.
  bool in_forked_child() const { return g_forked.load(std::memory_order_relaxed); }

  Range* submit(HostFn fn, void* ctx, std::int64_t n) {
    Range* r = acquire_record();
    r->fn = fn;
    r->ctx = ctx;
    r->n = n;
    r->start = __rdtsc();
    r->steal_after = steal_ticks_.load(std::memory_order_relaxed);
    reset_claims(*r, n, static_cast<std::int64_t>(threads_.size()));
    // Of the sleeping workers, those whose task index the range has are woken, each on its
    // own word. A wake is a system call of a microsecond or more: while one of those workers
    // is awake, this thread only marks the sleepers wanted, and the awake workers wake them as
    // they look at the ranges, a few each, before their own tasks. The marks are set before
    // the range is published: a worker that finds the range then finds them too, and passes
    // them on before its task (which may be a whole phased call). With every one of them
    // asleep there is nobody to pass it on: all are woken here.
    const std::int64_t called = std::min<std::int64_t>(n - 1, static_cast<std::int64_t>(threads_.size()));
    bool any_awake = false;
    std::int64_t sleepers = 0;
    for (std::int64_t t = 0; t < called; ++t) {
      if (asleep_[static_cast<std::size_t>(t)].load(std::memory_order_relaxed)) {
        ++sleepers;
      } else {
        any_awake = true;
      }
    }
    if (sleepers > 0 && any_awake) {
      if (const SubmitHook hook = submit_hook.load(std::memory_order_acquire)) hook(submit_hook_arg);
      // A worker counted awake above may have fallen asleep since and be marked here like
      // any sleeper, and the wakes below leave every marked sleeper to the awake: only the
      // workers this look finds awake count, or with none left nobody would pass the wakes
      // on. With none, every sleeper is woken below.
      any_awake = false;
      for (std::int64_t t = 0; t < called; ++t) {
        if (asleep_[static_cast<std::size_t>(t)].load(std::memory_order_relaxed)) {
          wanted_[static_cast<std::size_t>(t)].store(true, std::memory_order_relaxed);
        } else {
          any_awake = true;
        }
      }
    }
    // With every slot taken the caller runs the whole range itself. Waiting for a slot
    // instead could wait forever: the slots may all hold ranges whose tasks are themselves
    // waiting for one.
    r->published = publish(r);
    if (!r->published) {
      r->steal_after = 0;  // no worker sees it: the caller takes the owned tasks at once
      return r;
    }
    // Sequentially consistent with the sleep flags read below and in work(): a worker that
    // counts itself asleep either sees this epoch or is seen here.
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    // Spinning workers see the new epoch. A sleeper is woken here when none was awake, or
    // when it is not marked (it fell asleep since the look), unless it has been woken since
    // it fell asleep.
    for (std::int64_t t = 0; t < called; ++t)
      if (asleep_[static_cast<std::size_t>(t)].load(std::memory_order_seq_cst) &&
          (!any_awake || !wanted_[static_cast<std::size_t>(t)].load(std::memory_order_relaxed)))
        wake_sleeper(t);
    return r;
  }

  // Runs the range's remaining tasks on this thread, waits for the others, recycles it.
  void wait(Range* r) {
    if (r->n > 0) run_claimed(*r, 0);
    // Runs the tasks without an owner, then walks the marks in order, running each free one
    // once its owner is late. While the walk waits on a task that runs elsewhere, it runs a
    // later free one whose owner is late, the last first: the workers start one after
    // another, the last latest. Once a look finds none free, none can be again (a mark
    // only goes from free to claimed to done), so it looks no more. True once every task
    // has run.
    std::int64_t cursor = 1;
    bool none_free = false;
    auto run_later = [&] {
      if (none_free || !late(*r)) return false;
      for (std::int64_t i = r->marked - 1; i > cursor; --i) {
        if (claim_mark(*r, i)) {
          run_claimed(*r, i);
          return true;
        }
      }
      none_free = true;
      return false;
    };
    auto finished = [&] {
      for (std::int64_t i = claim_next(*r); i >= 0; i = claim_next(*r)) run_claimed(*r, i);
      while (cursor < r->marked) {
        const std::uint64_t v = r->marks[static_cast<std::size_t>(cursor)].state.load(std::memory_order_acquire);
        if (v == stamp(*r, kDone)) {
          ++cursor;
        } else if (v / 4 != r->gen && late(*r) && claim_mark(*r, cursor)) {
          run_claimed(*r, cursor);
        } else if (!run_later()) {
          return false;
        }
      }
      return all_done(*r);
    };
    // A range still running kJoinAfter after submission is long enough for the sleepers it
    // left wanted to matter: this thread wakes any that no worker has woken yet.
    bool passed = false;
    auto pass_late = [&] {
      if (!passed && __rdtsc() - r->start >= join_ticks_) {
        passed = true;
        pass_wakes();
      }
      return false;
    };
    if (!spin_until(finished, pass_late, [] { return true; })) {
      // Every task still free is run here (their owners are late by now); then only tasks
      // that other threads run are left to wait for. No task runs under the lock, which a
      // finishing task takes to wake this thread.
      while (run_one(*r)) {
      }
      std::unique_lock<std::mutex> lock(r->mutex);
      r->sleeping.store(true, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      r->finished.wait(lock, [&] { return all_done(*r); });
    }
    if (r->published) {
      unpublish(r);
      // No worker is still inside the record once none names it (each names it before it
      // looks at the slot again, which no longer holds it).
      for (std::size_t w = 0; w < threads_.size(); ++w)
        while (states_[w].inside.load(std::memory_order_seq_cst) == r) _mm_pause();
    }
    release_record(r);
  }

 private:
  Range* acquire_record() {
    std::lock_guard<std::mutex> lock(records_mutex_);
    if (free_.empty()) {
      records_.push_back(std::make_unique<Range>());
      return records_.back().get();
    }
    Range* r = free_.back();
    free_.pop_back();
    return r;
  }

  void release_record(Range* r) {
    std::lock_guard<std::mutex> lock(records_mutex_);
    free_.push_back(r);
  }

  // Puts the range in a free slot; false when every slot is taken.
  bool publish(Range* r) {
    for (auto& slot : slots_) {
      Range* expected = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(expected, r, std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  }

  void unpublish(Range* r) {
    for (auto& slot : slots_) {
      Range* expected = r;
      if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) return;
    }
  }

  // Helps the published ranges that still have unclaimed tasks; true if any task ran. Worker
  // t asks first for task t + 1 (the submitter runs task 0), so a range of n tasks draws the
  // first n - 1 idle workers, not every spinning one onto its counters, and repeated ranges
  // of one shape find each part of their data where it was last written. A range without a
  // task for t is joined when `eager` (a woken worker) or once it has waited kJoinAfter.
  // `called` is set when a range has a task for t, run by t or not; `pending` when any range
  // is in flight.
  bool help(std::int64_t t, bool eager, bool* called = nullptr, bool* pending = nullptr) {
    pass_wakes();
    bool ran = false;
    for (auto& slot : slots_) {
      Range* r = slot.load(std::memory_order_acquire);
      if (r == nullptr) continue;
      if (pending) *pending = true;
      if (called && t + 1 < r->n) *called = true;
      // Read-only looks first: the record's fields are stable while it sits in the slot, and
      // a stale look only skips or wastes one announcement.
      if (!has_unclaimed(*r, t + 1)) continue;
      if (!eager && t + 1 >= r->n && __rdtsc() - r->start < join_ticks_) continue;
      // The wakes of its submission, marked before it was published: this worker's task may
      // be a whole phased call, and the range may not wait for them while it names the record.
      pass_wakes();
      // Name the record, then re-check the slot; the submitter clears the slot, then waits
      // until no worker names it. Both sides are sequentially consistent, so neither check can
      // miss the other. Each worker names it on its own line.
      std::atomic<Range*>& inside = states_[static_cast<std::size_t>(t)].inside;
      inside.store(r, std::memory_order_seq_cst);
      if (slot.load(std::memory_order_seq_cst) == r) {
        if (run_one(*r, t + 1)) {
          ran = true;
          while (run_one(*r)) {
          }
        }
      }
      inside.store(nullptr, std::memory_order_release);
    }
    return ran;
  }

  // Wakes the workers a submission left wanted, each claimed by one thread.
  void pass_wakes() {
    for (std::size_t c = 0; c < workers_; ++c) {
      if (wanted_[c].load(std::memory_order_relaxed) && wanted_[c].exchange(false, std::memory_order_acq_rel))
        wake_sleeper(static_cast<std::int64_t>(c));
    }
  }

  // Wakes sleeping t unless another thread has woken it since it fell asleep: a sleeper that
  // the system is slow to run stays asleep by its flag meanwhile, and each range submitted
  // then would pass it another wake, a system call on an awake worker's way to its own task.
  void wake_sleeper(std::int64_t t) {
    if (!states_[static_cast<std::size_t>(t)].woken.exchange(true, std::memory_order_seq_cst)) wake(t);
  }

  void wake(std::int64_t t) {
    WorkerState& w = states_[static_cast<std::size_t>(t)];
    w.word.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(w.word, 1);
  }

  void work(std::int64_t t) {
    WorkerState& self = states_[static_cast<std::size_t>(t)];
    self.tid.store(static_cast<std::int64_t>(syscall(SYS_gettid)), std::memory_order_release);
    std::uint32_t seen = epoch_.load(std::memory_order_acquire);
    bool eager = true;  // a fresh or woken worker was called for: it joins any range at once
    auto last_task = std::chrono::steady_clock::now();
    for (;;) {
      if (stop_.load(std::memory_order_acquire)) return;
      const std::uint32_t now = epoch_.load(std::memory_order_acquire);
      bool called = false;
      const bool ran = help(t, eager, &called);
      eager = false;
      // A worker that ranges call on keeps polling, even when others ran its task first.
      if (ran || called) last_task = std::chrono::steady_clock::now();
      if (ran || now != seen) {
        seen = now;
        continue;
      }
      auto changed = [&] { return epoch_.load(std::memory_order_acquire) != seen; };
      // Between polls, join ranges whose tasks are still unclaimed. A worker polls until
      // kSpin after its last task, not after the last range: one that the ranges in flight
      // do not call on gives its core back instead of polling while they keep coming.
      bool pending = false;
      const auto look = [&] {
        pending = false;
        return help(t, false, nullptr, &pending);
      };
      if (spin_until(changed, look, [&] { return pending; }, last_task + kSpin)) continue;
      // Asleep until a range with a task for t wakes it. Both sides are sequentially
      // consistent: the submitter sees the flag, or this thread sees the new epoch.
      const std::uint32_t word = self.word.load(std::memory_order_seq_cst);
      // After the word is read: a wake that finds the flag clear moves the word past `word`.
      self.woken.store(false, std::memory_order_seq_cst);
      asleep_[static_cast<std::size_t>(t)].store(true, std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) == seen) {
        while (self.word.load(std::memory_order_acquire) == word && !stop_.load(std::memory_order_acquire)) {
          futex_wait(self.word, word);
        }
        eager = true;
        last_task = std::chrono::steady_clock::now();  // woken: it polls for kSpin again
      }
      asleep_[static_cast<std::size_t>(t)].store(false, std::memory_order_relaxed);
      pass_wakes();
    }
  }

  const std::size_t workers_;  // threads_ grows while the first workers already run
  // Per worker, on a line of its own: the word it sleeps on, whether its sleep has had its
  // wake (set by the first waker, cleared as it falls asleep), and the range record it is
  // inside (null when none); and its kernel thread id, set as it starts.
  struct alignas(64) WorkerState {
    std::atomic<std::uint32_t> word{0};
    std::atomic<bool> woken{false};
    std::atomic<Range*> inside{nullptr};
    std::atomic<std::int64_t> tid{0};
  };
  std::unique_ptr<WorkerState[]> states_;
  // The workers' sleep flags side by side: a submission reads them all, and a flag changes
  // only when its worker falls asleep or wakes, so they stay in the submitter's cache where
  // the per-worker lines (written each range by `inside`) would each come from another core.
  Flags asleep_;
  // Sleepers a submission wants woken and has not woken itself; on lines apart from the
  // sleep flags, since these are written at every passed wake.
  Flags wanted_;
  // Read at each submission and by the idle workers; beside states_, on a line that only a
  // test's set_steal_delay writes.
  const double ticks_per_ns_;
  std::atomic<std::uint64_t> steal_ticks_;
  const std::uint64_t join_ticks_;

  // The epoch shares its line with the first slots: a submission writes one line that the
  // idle workers read, and they find the range in the line that told them to look.
  alignas(64) std::atomic<std::uint32_t> epoch_{0};  // 32 bits, so waiting on it is a plain futex
  std::array<std::atomic<Range*>, kSlots> slots_{};
  std::atomic<bool> stop_{false};
  // On a line of its own: the workers read stop_ and the slots all the time, and a submitter
  // locking a mutex on their line would take it from every one of them, twice a range.
  alignas(64) std::mutex records_mutex_;
  std::vector<std::unique_ptr<Range>> records_;
  std::chrono::nanoseconds steal_delay_ = kStealAfter;  // as last set, under records_mutex_
  std::vector<Range*> free_;
  std::vector<std::thread> threads_;
};

struct RuntimeGlobal {
  // The thread that waits also runs tasks, so one worker fewer than cores keeps
  // every core busy without oversubscribing.
  Pool pool{std::max<std::int64_t>(physical_core_count() - 1, 1)};
};

std::atomic<RuntimeGlobal*> g_runtime{nullptr};

RuntimeGlobal& runtime_global() {
  RuntimeGlobal* r = g_runtime.load(std::memory_order_acquire);
  if (r) return *r;
  void* p = named_global(
      "Runtime",
      [](void*) -> void* {
        auto* created = new RuntimeGlobal();
        g_runtime.store(created, std::memory_order_release);
        return created;
      },
      nullptr,
      [](void* object) {
        g_runtime.store(nullptr, std::memory_order_release);
        delete static_cast<RuntimeGlobal*>(object);
      });
  return *static_cast<RuntimeGlobal*>(p);
}

}  // namespace

bool cpu_device_current() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

void ensure_runtime() { runtime_global(); }

CpuContext::CpuContext() = default;

CpuContext::~CpuContext() {
  if (pending_) synchronize();
}

bool CpuContext::enqueue_range(HostFn fn, void* ctx, std::int64_t n) {
  if (pending_) return false;
  Pool& pool = runtime_global().pool;
  if (pool.in_forked_child()) {
    // Touch none of the inherited pool state: the calling thread runs the range now.
    for (std::int64_t i = 0; i < n; ++i) fn(ctx, i);
    return true;
  }
  pending_ = pool.submit(fn, ctx, n < 0 ? 0 : n);
  return true;
}

std::int64_t cpu_worker_thread_ids(std::int64_t* out, std::int64_t most) {
  return runtime_global().pool.thread_ids(out, most);
}

std::int64_t set_steal_delay_ns(std::int64_t ns) {
  return runtime_global().pool.set_steal_delay(std::chrono::nanoseconds(ns)).count();
}

void set_submit_hook(void (*hook)(void*), void* arg) {
  if (hook != nullptr) submit_hook_arg = arg;
  submit_hook.store(hook, std::memory_order_release);
}

bool worker_asleep(std::int64_t t) { return runtime_global().pool.asleep(t); }

bool CpuContext::synchronize() {
  if (!pending_) return true;
  runtime_global().pool.wait(static_cast<Range*>(pending_));
  pending_ = nullptr;
  return true;
}

}  // namespace deruzo::runtime

extern "C" std::int64_t deruzo_runtime_pool_tasks() {
  return deruzo::runtime::pool_tasks.load(std::memory_order_relaxed);
}
extern "C" std::int64_t deruzo_runtime_block_tasks() {
  return deruzo::runtime::block_tasks.load(std::memory_order_relaxed);
}
extern "C" std::int64_t deruzo_runtime_scopes_entered() {
  return deruzo::runtime::scopes_entered.load(std::memory_order_relaxed);
}
