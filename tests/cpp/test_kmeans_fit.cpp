// The restart driver and the fit entry: restart counts, iteration counts, convergence
// tests, trace records, initialisation dispatch and worker-count independence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/host/kmeans_oracle.hpp"
#include "common/refusal.hpp"

namespace km = deruzo::cluster::host;
namespace fs = std::filesystem;
using km::KMeansParams;

namespace {

// Removes this process's scratch directory when the test program ends.
struct ScratchCleanup {
  ~ScratchCleanup() {
    // The error_code overload reports failure through ec instead of throwing, which matters in a
    // destructor run at program exit. A directory that was never created is no error. The path has
    // to stay the same expression as in trace_path, or the traces are left behind.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("deruzo_kmeans_fit_" + std::to_string(::getpid())), ec);
  }
} scratch_cleanup;

// Compares floats by pattern, so +0 and -0 count as different and two identical NaNs count as
// equal; operator== would decide both the other way.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// One data line of a trace. The line has five tab-separated columns; the leading sequence number
// is parsed but not kept, so order is known only from the position in TraceFile::records.
struct Record {
  std::string tag, dtype, digest;
  std::int64_t count;
};

struct TraceFile {
  std::vector<std::string> comments;
  std::vector<Record> records;
};

// Splits a trace into "# " lines and records, both kept in file order, which the order tests rely
// on. A file that can't be opened yields an empty trace. Any other line needs a numeric fourth
// column, because std::stoll throws without one.
TraceFile read_trace(const fs::path& p) {
  TraceFile t;
  std::ifstream f(p);
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("# ", 0) == 0) {
      t.comments.push_back(line);
      continue;
    }
    std::istringstream s(line);
    std::string seq, tag, dtype, count, digest;
    std::getline(s, seq, '\t');
    std::getline(s, tag, '\t');
    std::getline(s, dtype, '\t');
    std::getline(s, count, '\t');
    std::getline(s, digest, '\t');
    // Aggregate initialisation follows the member order of Record (tag, dtype, digest, count), not
    // the column order of the file, where count comes before digest.
    t.records.push_back({tag, dtype, digest, std::stoll(count)});
  }
  return t;
}

// Gives the digest in the text form the trace stores, so a vector in memory can be checked against
// a record. T must be four bytes wide for the bit_cast, which holds for the float and uint32
// vectors passed here.
template <class T>
std::string hex_digest(const std::vector<T>& v) {
  std::vector<std::uint32_t> w(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) w[i] = std::bit_cast<std::uint32_t>(v[i]);
  // Sixteen hex digits, zero padded, plus the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(km::trace_digest(w)));
  return buf;
}

bool has_tag(const TraceFile& t, const std::string& tag) {
  for (const auto& r : t.records)
    if (r.tag == tag) return true;
  return false;
}

// Returns the first match or null. The pointer refers into t.records, so the trace must outlive
// its use; a temporary trace works only within the same full expression.
const Record* find_tag(const TraceFile& t, const std::string& tag) {
  for (const auto& r : t.records)
    if (r.tag == tag) return &r;
  return nullptr;
}

// Prefix and suffix are tested independently, with anything allowed between them, including a
// nested restart's tags. The size test keeps the subtraction from wrapping for tags shorter than
// the suffix. An empty suffix matches every tag, so only the prefix then counts.
std::int64_t count_prefix(const TraceFile& t, const std::string& prefix, const std::string& suffix) {
  std::int64_t c = 0;
  for (const auto& r : t.records)
    if (r.tag.rfind(prefix, 0) == 0 && r.tag.size() >= suffix.size() &&
        r.tag.compare(r.tag.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++c;
  return c;
}

// Three blobs around (0,0), (20,0) and (0,20), 30 rows each, in interleaved order.
struct Blobs {
  std::vector<float> x;
  std::int64_t n, d = 2;
};

// Row i belongs to blob i % 3, so a fit whose centroids are listed in blob order should label row
// i with i % 3. The default per = 30 gives 90 rows and 180 floats, the sizes spelled out in the
// expected headers and counts.
Blobs blobs(std::int64_t per = 30, std::uint32_t seed = 1) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  Blobs b{{}, per * 3};
  const float centre[3][2] = {{0, 0}, {20, 0}, {0, 20}};
  for (std::int64_t i = 0; i < b.n; ++i) {
    b.x.push_back(centre[i % 3][0] + nd(gen));
    b.x.push_back(centre[i % 3][1] + nd(gen));
  }
  return b;
}

// Deletes any file left under this name, so a test never reads the records of an earlier one. A
// test that reuses the path in a loop has to remove the file itself between runs.
fs::path trace_path(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("deruzo_kmeans_fit_" + std::to_string(::getpid()));
  fs::create_directories(d);
  fs::remove(d / name);
  return d / name;
}

km::KMeansHostTrace on(const fs::path& p) { return {true, p.string(), 0}; }

struct FitRun {
  km::FitMainResult r;
  std::vector<std::uint32_t> labels;
};

// Calls the restart driver directly with unit weights and the scales from host_fit_scales, going
// round the argument checks of host_kmeans_fit. Labels start at zero, so a run that never assigns
// them can be recognised.
FitRun fit_main(const Blobs& b, std::int64_t k, std::vector<float> start, const KMeansParams& p,
             km::KMeansHostTrace trace = {}) {
  const auto s = km::host_fit_scales(b.x, b.n, b.d, {});
  std::vector<float> w(b.n, 1.0f);
  FitRun run;
  run.labels.assign(b.n, 0);
  run.r = km::host_fit_main<true>(b.x, b.n, b.d, w, k, std::move(start), run.labels, p,
                                  static_cast<float>(s.feature_scale), static_cast<float>(s.weight_scale), trace, "",
                                  0);
  return run;
}

// Row-major 3 x 2 centroids, each half a unit off its blob centre on both axes and listed in blob
// order. Cluster j therefore stays blob j, and the first update still has to move.
std::vector<float> near_means() { return {0.5f, 0.5f, 20.5f, 0.5f, 0.5f, 20.5f}; }

}  // namespace

// Zero and negative restart counts both mean that no restart runs: the start centroids and labels
// come back untouched, and the inertia is still the 1e308 that a first restart would have had to
// beat.
TEST(KMeansFit, NoRestartLeavesEverythingAlone) {
  const Blobs b = blobs();
  const fs::path p = trace_path("none.txt");
  std::vector<float> start(6, 7.0f);
  for (std::int64_t n_init : {0, -2}) {
    fs::remove(p);
    FitRun run = fit_main(b, 3, start, {.n_init = n_init, .init = km::INIT_RANDOM}, on(p));
    EXPECT_EQ(run.r.best_inertia, 1e308);
    EXPECT_EQ(run.r.best_n_iter, 0);
    EXPECT_EQ(run.r.centroids, start);
    EXPECT_EQ(run.labels, std::vector<std::uint32_t>(b.n, 0));
    const TraceFile t = read_trace(p);
    // Only the fit-level records remain, the row norms at the start and the results at the end.
    // The header prints n_init as given, so -2 shows up as -2.
    ASSERT_EQ(t.records.size(), 3u);
    EXPECT_EQ(t.records[0].tag, "fit.x_norm");
    EXPECT_EQ(t.records[1].tag, "fit.centroids");
    EXPECT_EQ(t.records[2].tag, "fit.labels");
    EXPECT_EQ(t.comments[0], "# kmeans n=90 d=2 k=3 metric=0 seed=0 n_init=" + std::to_string(n_init) +
                                 " max_iter=300");
  }
}

TEST(KMeansFit, GivenCentroidsRunOnce) {
  const Blobs b = blobs();
  const fs::path p = trace_path("array.txt");
  // With a given start there is one restart even though n_init is 5, and the header still prints
  // 5. The seed is 2^64 - 1, which would print as -1 if it passed through a signed type.
  FitRun run = fit_main(b, 3, near_means(), {.seed = 18446744073709551615ull, .n_init = 5, .init = km::INIT_ARRAY}, on(p));
  const TraceFile t = read_trace(p);
  EXPECT_EQ(t.comments[0], "# kmeans n=90 d=2 k=3 metric=0 seed=18446744073709551615 n_init=5 max_iter=300");
  EXPECT_TRUE(has_tag(t, "restart00.final.inertia"));
  EXPECT_FALSE(has_tag(t, "restart01.init.centroids"));
  // The first digest proves that the caller's start was used unchanged; the next two tie the
  // fit-level records to the values actually returned.
  EXPECT_EQ(find_tag(t, "restart00.init.centroids")->digest, hex_digest(near_means()));
  EXPECT_EQ(find_tag(t, "fit.centroids")->digest, hex_digest(run.r.centroids));
  EXPECT_EQ(find_tag(t, "fit.labels")->digest, hex_digest(run.labels));
  EXPECT_EQ(find_tag(t, "fit.x_norm")->digest, hex_digest(km::host_row_norms(b.x, b.n, 2, false)));
  // Every row lands in its own blob.
  for (std::int64_t i = 0; i < b.n; ++i) EXPECT_EQ(run.labels[i], static_cast<std::uint32_t>(i % 3));
}

// Pins the sequence of a traced iteration: centroid norms, assignment, integer sums, new
// centroids, shift. The final labels, centroids and inertia follow once, after the loop. A reader
// of the trace depends on tags, types and order alike, so changing any of them breaks this test.
TEST(KMeansFit, RecordOrderOfOneIteration) {
  const Blobs b = blobs();
  const fs::path p = trace_path("order.txt");
  fit_main(b, 3, near_means(), {.max_iter = 1, .init = km::INIT_ARRAY}, on(p));
  const TraceFile t = read_trace(p);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"fit.x_norm", "f32"},
      {"restart00.init.centroids", "f32"},
      {"restart00.iter01.centroid_norm", "f32"},
      {"restart00.iter01.labels", "u32"},
      {"restart00.iter01.min_dist", "f32"},
      {"restart00.iter01.sums_i32", "i32"},
      {"restart00.iter01.weight_i32", "i32"},
      {"restart00.iter01.new_centroids", "f32"},
      {"restart00.iter01.shift", "f32"},
      {"restart00.final.labels", "u32"},
      {"restart00.final.centroids", "f32"},
      {"restart00.final.inertia", "f32"},
      {"fit.centroids", "f32"},
      {"fit.labels", "u32"},
  };
  ASSERT_EQ(t.records.size(), want.size());
  // Record lengths for n = 90, k = 3, d = 2: 90 for per-row data, 6 for k * d centroid or sum
  // values, 3 for per-cluster data and 1 for a scalar.
  const std::int64_t counts[] = {90, 6, 3, 90, 90, 6, 3, 6, 1, 90, 6, 1, 6, 90};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t.records[i].tag, want[i].first);
    EXPECT_EQ(t.records[i].dtype, want[i].second);
    EXPECT_EQ(t.records[i].count, counts[i]) << want[i].first;
  }
  ASSERT_EQ(t.comments.size(), 2u);
  EXPECT_EQ(t.comments[1], "# format: deruzo-identity-trace v1");
}

// best_n_iter is the iteration whose convergence test passed, or max_iter + 1 when none did. That
// is why max_iter = 1 gives 2, and why -3 gives -2 without a loop pass.
TEST(KMeansFit, IterationCounts) {
  const Blobs b = blobs();
  struct Case {
    std::int64_t max_iter;
    bool sparse;
    bool traced;
    double tol;
    std::int64_t want;
  } cases[] = {
      {0, false, false, 1e-4, 1},     // no iteration: max_iter + 1
      {-3, false, false, 1e-4, -2},
      {1, false, false, 1e-4, 2},     // the first shift is large
      {10, false, false, 1e-4, 2},    // converged in iteration 2
      {10, true, false, 1e-4, 4},     // tested only in iterations 4, 8, 10
      {10, true, true, 1e-4, 2},      // the trace tests every iteration
      {3, true, false, 1e-4, 3},      // the last iteration always tests
      {7, false, false, NAN, 8},      // NaN never converges
  };
  // These starts settle in iteration 2. With sparse checks that is first noticed in iteration 4,
  // so the same fit reports 4; turning the trace on brings it back to 2. Tracing can thus change
  // the iteration count of a sparse fit.
  for (const Case& c : cases) {
    const fs::path p = trace_path("iters.txt");
    FitRun run = fit_main(b, 3, near_means(),
                       {.max_iter = c.max_iter, .tol = c.tol, .init = km::INIT_ARRAY, .sparse_shift_check = c.sparse},
                       c.traced ? on(p) : km::KMeansHostTrace{});
    EXPECT_EQ(run.r.best_n_iter, c.want) << "max_iter=" << c.max_iter << " sparse=" << c.sparse;
    if (c.traced) {
      const TraceFile t = read_trace(p);
      // One shift record per executed iteration, so two records confirm that the loop really
      // stopped there and the count is not just a reported number.
      EXPECT_EQ(count_prefix(t, "restart00.iter", ".shift"), 2);
    }
  }
  // max_iter 0: the start's own labels and no iteration record.
  const fs::path p = trace_path("zero.txt");
  // With no iteration the final records are still written, and the returned centroids equal the
  // start exactly.
  FitRun run = fit_main(b, 3, near_means(), {.max_iter = 0, .init = km::INIT_ARRAY}, on(p));
  EXPECT_EQ(count_prefix(read_trace(p), "restart00.iter", ""), 0);
  EXPECT_EQ(run.r.centroids, near_means());
  // Starting at the converged centroids, one iteration has shift 0.
  FitRun done = fit_main(b, 3, near_means(), {.init = km::INIT_ARRAY});
  // The same max_iter = 1 that gave 2 from near_means gives 1 here, because the single convergence
  // test passes. This separates converging in the last iteration from running out of iterations.
  FitRun again = fit_main(b, 3, done.r.centroids, {.max_iter = 1, .init = km::INIT_ARRAY});
  EXPECT_EQ(again.r.best_n_iter, 1);
}

// Several calls break more than one rule at once, so the message that comes back shows which check
// runs first. Reordering the checks changes these results even if each check stays the same.
TEST(KMeansFit, RefusalsInOrder) {
  const Blobs b = blobs();
  std::vector<float> w(b.n, 1.0f);
  std::vector<std::uint32_t> labels(b.n);
  auto refusal = [&](auto&& f) -> std::string {
    try {
      f();
    } catch (const deruzo::Refusal& r) {
      return r.what();
    }
    return "<none>";
  };
  // k = 0 with an empty start would be unusable too, but the metric is the one named.
  EXPECT_EQ(refusal([&] {
              km::host_fit_main<true>(b.x, b.n, 2, w, 0, {}, labels, {.metric = -1}, 1.0f, 1.0f, {}, "", 0);
            }),
            "kmeans supports only the L2Expanded (0) and L2SqrtExpanded (1) distance metrics; got metric=-1");
  EXPECT_EQ(refusal([&] {
              km::host_fit_main<true>(b.x, b.n, 2, w, 3, std::vector<float>(6), labels, {.tol = 0.0}, 1.0f, 1.0f,
                                      {}, "", 0);
            }),
            "invalid parameter (tol<=0)");
  EXPECT_EQ(refusal([&] {
              km::host_fit_main<true>(b.x, b.n, 2, w, 3, std::vector<float>(6), labels, {}, INFINITY, 1.0f, {}, "",
                                      0);
            }),
            "kmeans: feature scale inf is past float32 range (every magnitude is below about 3e-30); refused by name");
  const fs::path p = trace_path("without.txt");
  // The template argument false leaves only INIT_ARRAY allowed. This is refused once the restarts
  // begin, after the row norms have been traced, unlike the parameter checks above.
  EXPECT_EQ(refusal([&] {
              km::host_fit_main<false>(b.x, b.n, 2, w, 3, std::vector<float>(6), labels, {.init = km::INIT_RANDOM},
                                       1.0f, 1.0f, on(p), "", 0);
            }),
            "host_fit_main[with_init=False] takes INIT_ARRAY only");
  const TraceFile t = read_trace(p);
  ASSERT_EQ(t.records.size(), 1u);  // the records before the first restart stay
  EXPECT_EQ(t.records[0].tag, "fit.x_norm");
  // The fit entry's own checks come first.
  std::vector<float> c(6);
  EXPECT_EQ(refusal([&] { km::host_kmeans_fit(b.x, 4, 2, 5, c, labels, {}, 0, {}); }),
            "kmeans_fit cannot form more clusters than samples: 5 > 4");
  EXPECT_EQ(refusal([&] { km::host_kmeans_fit(b.x, 5, 2, 2, c, labels, w, 3, {}); }),
            "kmeans_fit needs n_weights == 0 (unit weights) or == n_samples: got 3 for 5 samples");
  // Zero samples with two clusters would also fail the clusters-versus-samples check; the reply
  // shows that the sizes are checked against 1 first.
  EXPECT_EQ(refusal([&] { km::host_kmeans_fit(b.x, 0, 3, 2, c, labels, {}, 0, {}); }),
            "kmeans_fit needs n_samples, n_features and n_clusters >= 1: got 0, 3, 2");
  // Index 5 is row 2, feature 1 in a two-column matrix (2 * 2 + 1), hence the "feature 1" in the
  // message. Metric 4 is invalid as well, so this call proves that the data scan precedes the
  // metric check, and the next one shows the metric error once the data is finite.
  std::vector<float> bad = b.x;
  bad[5] = NAN;
  EXPECT_EQ(refusal([&] { km::host_kmeans_fit(bad, b.n, 2, 3, c, labels, {}, 0, {.metric = 4}); }),
            "kmeans: feature 1 has a non-finite value or a column magnitude past float32 range; refused by name");
  EXPECT_EQ(refusal([&] { km::host_kmeans_fit(b.x, b.n, 2, 3, c, labels, {}, 0, {.metric = 4}); }),
            "kmeans supports only the L2Expanded (0) and L2SqrtExpanded (1) distance metrics; got metric=4");
}

TEST(KMeansFit, InitAndNInitAreNotSwapped) {
  // init 1 (random rows) with 4 restarts: four restarts whose first start is the random
  // rows drawn from the seed; the swapped reading (init 4, one restart) would differ.
  const Blobs b = blobs();
  // host_kmeans_fit is given no trace argument here, so the path goes in through the environment.
  // The variable has to be unset again after the call, or later fits in this process would see it
  // too.
  const fs::path p = trace_path("named.txt");
  ::setenv("DERUZO_IDENTITY_TRACE", p.c_str(), 1);
  std::vector<float> c(6);
  std::vector<std::uint32_t> labels(b.n);
  km::host_kmeans_fit(b.x, b.n, 2, 3, c, labels, {}, 0, {.seed = 11, .n_init = 4, .init = km::INIT_RANDOM});
  ::unsetenv("DERUZO_IDENTITY_TRACE");
  const TraceFile t = read_trace(p);
  EXPECT_EQ(t.comments[0], "# kmeans n=90 d=2 k=3 metric=0 seed=11 n_init=4 max_iter=300");
  EXPECT_EQ(count_prefix(t, "restart", ".init.centroids"), 4);
  // Replays the random stream from the same seed. The digests match only if the first restart's
  // row draw is the first use of that stream, so an extra draw before it would show up here.
  km::HostRngReplay rng{11};
  std::vector<float> first(6);
  km::host_init_random(b.x, b.n, 2, 3, first, rng);
  EXPECT_EQ(find_tag(t, "restart00.init.centroids")->digest, hex_digest(first));
}

// The best restart need not be the last one. The fit entry must therefore return labels belonging
// to the centroids it kept, while the driver itself leaves whatever the last restart assigned.
TEST(KMeansFit, LabelsFollowTheKeptCentroids) {
  const Blobs b = blobs(40, 4);
  // The explicit std::int64_t{0} gives both list elements one type, which a range-for over a
  // braced list needs.
  for (std::int64_t init : {km::INIT_RANDOM, std::int64_t{0}}) {
    const KMeansParams p{.max_iter = 2, .seed = 3, .n_init = 3, .init = init, .oversampling_factor = 0.0};
    std::vector<float> c(6);
    std::vector<std::uint32_t> labels(b.n);
    const auto res = km::host_kmeans_fit(b.x, b.n, 2, 3, c, labels, {}, 0, p);
    std::vector<std::uint32_t> predicted(b.n);
    km::host_kmeans_predict(b.x, b.n, 2, c, 3, 0, predicted);
    EXPECT_EQ(labels, predicted);
    // The direct driver leaves the last restart's labels (its final.labels record).
    const fs::path tp = trace_path("last.txt");
    FitRun run = fit_main(b, 3, std::vector<float>(6), p, on(tp));
    // Restarts are numbered from 00, so with n_init = 3 the last one is restart02.
    EXPECT_EQ(find_tag(read_trace(tp), "restart02.final.labels")->digest, hex_digest(run.labels));
    EXPECT_EQ(run.r.best_inertia, res.inertia);
  }
}

TEST(KMeansFit, UnknownInitIsGreedy) {
  const Blobs b = blobs(50, 9);
  // The oversampling factors differ on purpose: with init 0, a factor of 2.0 selects the scalable
  // start. Equal results therefore show that init 7 takes the greedy path and ignores the factor.
  FitRun seven = fit_main(b, 3, std::vector<float>(6), {.seed = 5, .n_init = 2, .init = 7, .oversampling_factor = 2.0});
  FitRun greedy = fit_main(b, 3, std::vector<float>(6), {.seed = 5, .n_init = 2, .init = 0, .oversampling_factor = 0.0});
  EXPECT_EQ(seven.r.centroids, greedy.r.centroids);
  EXPECT_EQ(seven.labels, greedy.labels);
  EXPECT_EQ(seven.r.best_inertia, greedy.r.best_inertia);
}

// Runs each configuration with one worker, three workers and the default count, and requires
// identical centroid bits, labels, inertia and iteration count. A floating-point reduction whose
// grouping depended on the worker count would break this.
TEST(KMeansFit, SameBitsForEveryWorkerCount) {
  const std::int64_t n = 20000, d = 8, k = 10;
  std::mt19937 gen(77);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> x(n * d), w(n);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t t = 0; t < d; ++t) x[i * d + t] = nd(gen) + static_cast<float>((i * 7 + t) % 13);
    w[i] = 0.5f + static_cast<float>(i % 3);
  }
  struct Case {
    std::int64_t init;
    double over;
    std::int64_t metric;
    bool weighted;
  } cases[] = {{0, 2.0, 0, false}, {0, 0.0, 1, false}, {1, 2.0, 0, true}, {2, 2.0, 1, true}, {0, 0.5, 0, true}};
  for (const Case& c : cases) {
    const KMeansParams p{.max_iter = 15, .seed = 99, .n_init = 2, .init = c.init, .metric = c.metric,
                         .oversampling_factor = c.over};
    std::vector<float> start(k * d);
    for (std::int64_t i = 0; i < k * d; ++i) start[i] = x[i * 37];
    std::vector<float> want_c;
    std::vector<std::uint32_t> want_l;
    km::KMeansFitResult want_r;
    // The first pass, with one thread, sets the reference for the other two. The null entry stands
    // for an unset variable and needs the cast so that the list has one element type.
    for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
      if (threads) {
        ::setenv("DERUZO_CPU_THREADS", threads, 1);
      } else {
        ::unsetenv("DERUZO_CPU_THREADS");
      }
      // The fit overwrites its centroids, so every pass needs a fresh copy of the same start.
      std::vector<float> cent = start;
      std::vector<std::uint32_t> labels(n);
      // Passing 0 as the weight count selects unit weights even though w is filled, so unweighted
      // cases ignore its values.
      const auto r = km::host_kmeans_fit(x, n, d, k, cent, labels, w, c.weighted ? n : 0, p);
      if (want_c.empty()) {
        want_c = cent;
        want_l = labels;
        want_r = r;
        continue;
      }
      for (std::int64_t i = 0; i < k * d; ++i) ASSERT_EQ(bits(cent[i]), bits(want_c[i])) << "init " << c.init;
      ASSERT_EQ(labels, want_l);
      EXPECT_EQ(r.inertia, want_r.inertia);
      EXPECT_EQ(r.n_iter, want_r.n_iter);
    }
    ::unsetenv("DERUZO_CPU_THREADS");
  }
}

// The scalable start runs a nested fit, whose tags are the usual ones behind
// "restart00.init.par.". The nested fit must not write a header of its own.
TEST(KMeansFit, ScalableRefitIsTracedUnderItsPrefix) {
  const Blobs b = blobs(200, 12);
  const fs::path p = trace_path("scalable.txt");
  fit_main(b, 3, std::vector<float>(6), {.max_iter = 5, .seed = 2, .n_init = 1, .init = 0, .oversampling_factor = 2.0},
           on(p));
  const TraceFile t = read_trace(p);
  ASSERT_TRUE(has_tag(t, "restart00.init.par.fit.x_norm"));
  EXPECT_TRUE(has_tag(t, "restart00.init.par.restart00.iter01.labels"));
  EXPECT_TRUE(has_tag(t, "restart00.init.par.fit.centroids"));
  EXPECT_EQ(t.comments.size(), 2u);  // one header, one format line: the re-fit adds none
  // The re-fit's records come before the restart's own start record.
  std::size_t par = 0, init = 0;
  for (std::size_t i = 0; i < t.records.size(); ++i) {
    if (t.records[i].tag == "restart00.init.par.fit.labels") par = i;
    if (t.records[i].tag == "restart00.init.centroids") init = i;
  }
  EXPECT_LT(par, init);
}

TEST(KMeansFit, ScalableRefusesTooManyRows) {
  // 2^24 itself is the first row count refused. Beyond it float32 no longer holds every integer:
  // 16777216 + 1 rounds back to 16777216, so a running count would stop growing.
  const std::int64_t n = 16777216;
  std::vector<float> x(n, 1.0f), w(n, 1.0f);
  x[1] = 2.0f;
  std::vector<std::uint32_t> labels(n);
  try {
    km::host_fit_main<true>(x, n, 1, w, 2, std::vector<float>(2), labels, {.init = 0, .oversampling_factor = 2.0},
                            1.0f, 1.0f, {}, "", 0);
    // Reached only if the call returns normally, so a missing refusal fails the test.
    FAIL();
  } catch (const deruzo::Refusal& r) {
    EXPECT_STREQ(r.what(),
                 "scalable k-means++ selection scan counts in Float32 and is exact only below 2^24 rows; got 16777216");
  }
}

TEST(KMeansFit, FinalLabelsAndInertiaAreThoseOfTheFinalCentroids) {
  // A fit that settles (its last update repeats the centroids bit for bit) and fits cut off
  // before they do: labels and inertia always equal an assignment to the returned centroids.
  const Blobs b = blobs(400, 9);
  const std::vector<float> start = {3.0f, 3.0f, 12.0f, 1.0f, 1.0f, 12.0f};
  for (std::int64_t max_iter : {1, 2, 50}) {
    for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
      if (threads) {
        setenv("DERUZO_CPU_THREADS", threads, 1);
      } else {
        unsetenv("DERUZO_CPU_THREADS");
      }
      // tol must be positive, so 1e-30 stands in for "stop only when the centroids practically no
      // longer move".
      const KMeansParams p{.max_iter = max_iter, .tol = 1e-30, .seed = 0, .n_init = 1, .init = km::INIT_ARRAY,
                           .metric = 0, .oversampling_factor = 2.0, .sparse_shift_check = false};
      const FitRun run = fit_main(b, 3, start, p);
      // Makes sure this case really settles; otherwise all three limits would test only fits that
      // were cut off.
      if (max_iter == 50) {
        EXPECT_LT(run.r.best_n_iter, 50);
      }
      // Redoes the assignment from nothing but the data and the returned centroids. host_assign
      // takes both norm arrays as input, so they must be computed from these same centroids.
      const auto xn = km::host_row_norms(b.x, b.n, b.d, false);
      const auto cn = km::host_row_norms(run.r.centroids, 3, b.d, false);
      std::vector<std::uint32_t> labels(b.n);
      std::vector<float> dist(b.n);
      km::host_assign(b.x, b.n, xn, run.r.centroids, 3, cn, b.d, false, labels, dist);
      EXPECT_EQ(run.labels, labels) << "max_iter=" << max_iter;
      const std::vector<float> w(b.n, 1.0f);
      // The inertia is compared as float32 because host_sum_device is checked in that width; the
      // match has to be exact to the bit, not within a tolerance.
      EXPECT_EQ(bits(static_cast<float>(run.r.best_inertia)), bits(km::host_sum_device(dist, w, b.n, 1)))
          << "max_iter=" << max_iter;
    }
  }
  unsetenv("DERUZO_CPU_THREADS");
}
