#pragma once
// The one way a task waits for another task of the same parallel call: it spins while the
// wait is young and gives its core away once the wait has gone on (the task it waits for
// may be one that the system has taken off its processor, and wants the core back).
#include <immintrin.h>
#include <sched.h>

#include <cstdint>

namespace deruzo::core {

// Time stamp counter ticks (about 2.5 to 4 per nanosecond) without progress after which a
// spinning task lets other threads run. (Sleeping on a futex instead measured slower on a
// busy machine: the sleeper's core went to another process and its next step started late.)
inline constexpr std::uint64_t kYieldAfterTicks = 600000;

// One wait, polled: pause() between two looks at the awaited state spins for a moment and,
// once the wait has lasted kYieldAfterTicks, yields the core on every 16th poll (yielding on
// every poll measured slower: each yield on a busy machine may hand the core to another
// process for a whole time slice). The clock is read on every 16th poll only.
class SpinWait {
 public:
  SpinWait() : since_(__rdtsc()) {}

  // Ticks since the wait began (or was restarted).
  std::uint64_t waited() const { return __rdtsc() - since_; }

  // A new wait: progress was made.
  void restart() {
    since_ = __rdtsc();
    polls_ = 0;
    yielding_ = false;
  }

  void pause() {
    if ((++polls_ & 15) == 0) {
      if (!yielding_) yielding_ = waited() > kYieldAfterTicks;
      if (yielding_) {
        sched_yield();
        return;
      }
    }
    _mm_pause();
  }

 private:
  std::uint64_t since_;
  unsigned polls_ = 0;
  bool yielding_ = false;
};

// Returns once done() is true, polling it with one SpinWait.
template <class Done>
void spin_until(Done&& done) {
  for (SpinWait wait; !done();) wait.pause();
}

}  // namespace deruzo::core
