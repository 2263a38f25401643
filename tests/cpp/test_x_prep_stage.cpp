// The interpreter's stage runner: chunking, inline paths and once-only whole units.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "x_prep/host/program.hpp"

namespace prog = deruzo::x_prep::host::program;

namespace {

// Records which thread ran each item, in the order the items ran per thread.
struct Recording {
  // Guards calls while workers append. The tests read and reset calls without the lock, which
  // relies on run_stage returning only after its items are done.
  static inline std::mutex mu;
  static inline std::vector<std::pair<std::thread::id, std::int64_t>> calls;
  static constexpr bool whole = false;
  // Entries from different threads mix in the order they take the lock, but those of one thread
  // keep the order in which it ran them.
  static void run(std::int64_t i, float*, const std::int32_t*) {
    std::lock_guard<std::mutex> lock(mu);
    calls.emplace_back(std::this_thread::get_id(), i);
  }
  static void reset() { calls.clear(); }
};

// Only the flag is hidden by a new value. run, reset and the static calls list are the base's own,
// so results are read through Recording::calls.
struct WholeRecording : Recording {
  static constexpr bool whole = true;
};

// Sets the worker count for one scope, so it must be alive before the plan or stage that should
// see it. The destructor removes the variable and does not bring back an earlier value.
class Threads {
 public:
  explicit Threads(const char* value) { setenv("DERUZO_CPU_THREADS", value, 1); }
  ~Threads() { unsetenv("DERUZO_CPU_THREADS"); }
};

// Items per thread, as the contiguous runs each thread executed.
std::vector<std::vector<std::int64_t>> runs_by_thread() {
  std::vector<std::pair<std::thread::id, std::vector<std::int64_t>>> by;
  for (auto& [tid, i] : Recording::calls) {
    auto it = std::find_if(by.begin(), by.end(), [&](auto& e) { return e.first == tid; });
    if (it == by.end()) {
      by.push_back({tid, {}});
      // push_back may move the elements and invalidate the iterator, so it is taken afresh.
      it = by.end() - 1;
    }
    it->second.push_back(i);
  }
  std::vector<std::vector<std::int64_t>> out;
  for (auto& e : by) out.push_back(e.second);
  return out;
}

}  // namespace

TEST(XPrepStage, PlanMatchesRequestedWorkers) {
  struct Case {
    const char* threads;
    std::int64_t items, tasks, chunk;
  };
  // In these cases the chunk is items over tasks, rounded up. 5 items on 4 tasks give 2, and 2000
  // requested workers are held to 1024 tasks, where 100000 / 1024 is about 97.7 and becomes 98.
  // Fewer items than workers give one task per item.
  for (const Case c : {Case{"4", 5, 4, 2}, Case{"2000", 100000, 1024, 98}, Case{"3", 2, 2, 1}, Case{"1", 50, 1, 50},
                       Case{"8", 3, 3, 1}}) {
    Threads t(c.threads);
    const auto plan = prog::stage_plan(c.items);
    EXPECT_EQ(plan.tasks, c.tasks) << c.threads << " " << c.items;
    EXPECT_EQ(plan.chunk, c.chunk) << c.threads << " " << c.items;
  }
}

TEST(XPrepStage, FiveItemsOnFourWorkersRunInContiguousChunks) {
  Threads t("4");
  Recording::reset();
  prog::run_stage<Recording>(5, nullptr, nullptr);
  // A fatal check, since the loops below mean little if items are missing or doubled.
  ASSERT_EQ(Recording::calls.size(), 5u);
  std::vector<int> seen(5, 0);
  for (auto& [tid, i] : Recording::calls) ++seen[i];
  EXPECT_EQ(seen, std::vector<int>(5, 1));
  // Each chunk [0,2), [2,4), [4,5) runs in item order on one thread; a thread may take
  // several chunks, so check that each chunk's items are in order within its thread.
  for (const auto& run : runs_by_thread()) {
    // Equal quotients by the chunk size mean the same chunk: items 0 and 1 give 0, items 2 and 3
    // give 1, and item 4 gives 2. Neighbours from different chunks are not compared.
    for (std::size_t k = 1; k < run.size(); ++k)
      if (run[k] / 2 == run[k - 1] / 2) {
        EXPECT_EQ(run[k], run[k - 1] + 1);
      }
  }
}

TEST(XPrepStage, ManyItemsEachRunOnce) {
  Threads t("2000");
  Recording::reset();
  prog::run_stage<Recording>(100000, nullptr, nullptr);
  ASSERT_EQ(Recording::calls.size(), 100000u);
  std::vector<int> seen(100000, 0);
  for (auto& [tid, i] : Recording::calls) ++seen[i];
  // Counting the entries equal to 1 catches both a lost and a repeated item, which the total alone
  // would miss if they cancelled out.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 100000);
  // Within a chunk of 98 the items run in order on one thread.
  for (const auto& run : runs_by_thread())
    for (std::size_t k = 1; k < run.size(); ++k)
      if (run[k] / 98 == run[k - 1] / 98) {
        EXPECT_EQ(run[k], run[k - 1] + 1);
      }
}

TEST(XPrepStage, NonPositiveRunsNothingAndOneRunsInline) {
  Threads t("8");
  // A negative count must not be turned into a huge unsigned one or divided into chunks, and
  // INT32_MIN is the extreme case.
  for (std::int64_t n : {0, -5, INT32_MIN}) {
    Recording::reset();
    prog::run_stage<Recording>(n, nullptr, nullptr);
    EXPECT_TRUE(Recording::calls.empty()) << n;
  }
  Recording::reset();
  prog::run_stage<Recording>(1, nullptr, nullptr);
  ASSERT_EQ(Recording::calls.size(), 1u);
  // A single item stays on the calling thread although eight workers were asked for.
  EXPECT_EQ(Recording::calls[0].first, std::this_thread::get_id());
  EXPECT_EQ(Recording::calls[0].second, 0);
}

TEST(XPrepStage, OneWorkerRunsSeriallyInOrder) {
  Threads t("1");
  Recording::reset();
  prog::run_stage<Recording>(37, nullptr, nullptr);
  ASSERT_EQ(Recording::calls.size(), 37u);
  // With one worker, the call list itself must be in item order, because only the calling thread
  // appends to it.
  for (std::int64_t i = 0; i < 37; ++i) {
    EXPECT_EQ(Recording::calls[i].first, std::this_thread::get_id());
    EXPECT_EQ(Recording::calls[i].second, i);
  }
}

TEST(XPrepStage, WholeUnitsRunOnceForAnyPositiveCount) {
  Threads t("8");
  // The count only decides whether a whole unit runs, not how often: 1 and 100000 both give one
  // call, and 0 below gives none.
  for (std::int64_t n : {1, 2, 9, 100000}) {
    WholeRecording::reset();
    prog::run_stage<WholeRecording>(n, nullptr, nullptr);
    EXPECT_EQ(Recording::calls.size(), 1u) << n;
  }
  WholeRecording::reset();
  prog::run_stage<WholeRecording>(0, nullptr, nullptr);
  EXPECT_TRUE(Recording::calls.empty());
}

// A wiring joins the record-check table by declaring check(record).
struct Checked : Recording {
  // Returns a message to refuse the record, or nullopt to accept it.
  static std::optional<std::string> check(const std::int32_t* record) {
    if (record[2] < 0) return "x_prep: negative slot";
    return std::nullopt;
  }
};
// Checked at compile time, so a change to the detection stops the build. The second assertion
// shows that a wiring without check is still told apart.
static_assert(prog::HasCheck<Checked>);
static_assert(!prog::HasCheck<Recording>);

TEST(XPrepProgram, ValidationReportsTheFirstFailingRecord) {
  struct Case {
    std::vector<std::int32_t> codes;
    const char* message;
  };
  // In {157, 177} the first record passes and the second is named. In {157, 199, 271} two codes
  // are unknown, and the earlier one must be reported.
  const std::vector<Case> cases = {
      {{157, 177}, "x_prep: unknown op 177"},
      {{-3}, "x_prep: unknown op -3"},
      {{157, 199, 271}, "x_prep: unknown op 199"},
      {{214}, "x_prep: unknown op 214"},
      {{229}, "x_prep: unknown op 229"},
      {{271}, "x_prep: unknown op 271"},
  };
  for (const auto& c : cases) {
    // A record is 16 integers with the op code in the first. The vector shares its name with the
    // namespace alias, but a name before :: is not looked up among variables, so
    // prog::validate_program still finds the namespace.
    std::vector<std::int32_t> prog(16 * c.codes.size(), 0);
    for (std::size_t k = 0; k < c.codes.size(); ++k) prog[16 * k] = c.codes[k];
    const auto refusal = prog::validate_program(prog.data(), static_cast<std::int64_t>(c.codes.size()));
    // Must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, c.message);
  }
  // Known codes pass even with the other 15 slots at zero.
  for (std::int32_t code : {142, 156, 161, 237, 157, 121}) {
    std::vector<std::int32_t> prog(16, 0);
    prog[0] = code;
    EXPECT_FALSE(prog::validate_program(prog.data(), 1).has_value()) << code;
  }
}
