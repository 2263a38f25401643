#include "runtime/runtime.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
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

void* alloc_aligned(std::size_t bytes, std::size_t align) {
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, align, bytes == 0 ? 1 : bytes) != 0 || p == nullptr) {
    DERUZO_ABORT("alloc failed: returned a null pointer");
  }
  return p;
}

void free_aligned(void* p) { std::free(p); }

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

bool named_global_exists(const char* name) {
  GlobalStore& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  for (const GlobalEntry& e : s.entries) {
    if (e.name == name) return true;
  }
  return false;
}

// ---------------------------------------------------------------- worker pool

namespace {

struct Range {
  HostFn fn;
  void* ctx;
  std::int64_t n;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
};

// Claims and runs one task of the range; false once every task has been claimed.
bool run_one(Range& r) {
  const std::int64_t i = r.next.fetch_add(1, std::memory_order_relaxed);
  if (i >= r.n) return false;
  r.fn(r.ctx, i);
  if (r.done.fetch_add(1, std::memory_order_acq_rel) + 1 == r.n) {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.finished.notify_all();
  }
  return true;
}

class Pool {
 public:
  explicit Pool(std::int64_t workers) {
    for (std::int64_t t = 0; t < workers; ++t) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  void submit(const std::shared_ptr<Range>& r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(r);
    }
    if (r->n > 1) wake_.notify_all();
  }

  void wait(const std::shared_ptr<Range>& r) {
    while (run_one(*r)) {
    }
    retire(r);
    std::unique_lock<std::mutex> lock(r->mutex);
    r->finished.wait(lock, [&] { return r->done.load(std::memory_order_acquire) == r->n; });
  }

 private:
  void retire(const std::shared_ptr<Range>& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), r);
    if (it != queue_.end()) queue_.erase(it);
  }

  void work() {
    for (;;) {
      std::shared_ptr<Range> r;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        r = queue_.front();
      }
      while (run_one(*r)) {
      }
      retire(r);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Range>> queue_;
  bool stop_ = false;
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
  auto r = std::make_shared<Range>();
  r->fn = fn;
  r->ctx = ctx;
  r->n = n < 0 ? 0 : n;
  pending_ = r;
  runtime_global().pool.submit(r);
  return true;
}

bool CpuContext::synchronize() {
  if (!pending_) return true;
  runtime_global().pool.wait(std::static_pointer_cast<Range>(pending_));
  pending_.reset();
  return true;
}

}  // namespace deruzo::runtime
