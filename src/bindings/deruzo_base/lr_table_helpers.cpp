#include "bindings/deruzo_base/lr_table_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"

namespace deruzo::bindings::lr_table_helpers {
namespace {

using sequence::LrOut;
using Wide = sequence::Wide;

constexpr double kPi = 3.141592653589793;  // 0x400921FB54442D18
constexpr double kTwoM43 = 0x1p-43;
constexpr double kTwoM45 = 0x1p-45;
constexpr double kTwoM48 = 0x1p-48;
constexpr double kTwoM49 = 0x1p-49;
constexpr double kTwoM50 = 0x1p-50;
constexpr const char* kNullOutput = "lr table: null output buffer";
constexpr const char* kStepRange = "lr table: a step of the block passes int64";
constexpr const char* kTable = "lr table";

// Addresses are read by int(). An output address is judged after every argument is read.
constexpr Readers kArgs{"lr table"};
constexpr AddressRule kF64{"lr table: null float64 buffer", IntRule::truncating};
constexpr AddressRule kOutput{kNullOutput, IntRule::truncating, Nulls::allowed};

bool flag_slot(PyObject* seq, Py_ssize_t i) { return int_truncating_item(seq, i) != 0; }

void append(PyObject* list, PyObject* item) {
  Owned held(item);
  if (PyList_Append(list, held.get()) != 0) throw PyFailure{};
}

PyObject* int_pair(std::int64_t a, std::int64_t b) {
  Owned list(PyList_New(0));
  append(list.get(), PyLong_FromLongLong(a));
  append(list.get(), PyLong_FromLongLong(b));
  return list.release();
}

struct SinCos {
  double s;
  double c;
};

// 26 terms of each Taylor series: a^1 .. a^51 and a^0 .. a^50.
SinCos series(double a) {
  const double a2 = a * a;
  double term_s = a, term_c = 1.0, sum_s = 0.0, sum_c = 0.0;
  for (int k = 3; k <= 53; k += 2) {
    sum_s = sum_s + term_s;
    sum_c = sum_c + term_c;
    term_s = ((-term_s) * a2) / static_cast<double>((k - 1) * k);
    term_c = ((-term_c) * a2) / static_cast<double>((k - 2) * (k - 1));
  }
  return {sum_s, sum_c};
}

double as_double(Wide v) { return static_cast<double>(v); }
// Table position of a caller entry (the caller sizes its tables).
std::ptrdiff_t index(Wide v) { return static_cast<std::ptrdiff_t>(v); }

Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) q -= 1;
  return q;
}

struct ScheduleParams {
  std::int64_t kind, warmup, total;
  double base, final;
};

struct OnecycleParams {
  bool linear, three_phase;
  double max_lr, div_factor, final_div_factor, phase1_end, phase2_end;
  std::int64_t total;
};

ScheduleParams read_schedule(PyObject* ints, PyObject* floats) {
  ScheduleParams p{};
  p.kind = int_truncating_item(ints, 0);
  p.base = f64_item(floats, 0);
  p.final = f64_item(floats, 1);
  p.warmup = int_truncating_item(ints, 1);
  p.total = int_truncating_item(ints, 2);
  return p;
}

OnecycleParams read_onecycle(PyObject* ints, PyObject* floats) {
  OnecycleParams p{};
  p.linear = flag_slot(ints, 0);
  p.three_phase = flag_slot(ints, 1);
  p.max_lr = f64_item(floats, 0);
  p.div_factor = f64_item(floats, 1);
  p.final_div_factor = f64_item(floats, 2);
  p.phase1_end = f64_item(floats, 3);
  p.phase2_end = f64_item(floats, 4);
  p.total = int_truncating_item(ints, 2);
  return p;
}

// Steps up to 2^53 in magnitude convert to float64 exactly; the float64 formulas are trusted
// only for those.
bool exact_in_f64(Wide x) { return x >= -(Wide{1} << 53) && x <= (Wide{1} << 53); }

sequence::Rat rat_of_wide(Wide x) {
  const unsigned __int128 m = x < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(x)
                                    : static_cast<unsigned __int128>(x);
  sequence::Rat r = sequence::Rat::of(1);
  r.num = sequence::nadd(sequence::nshl(sequence::nat_of_u64(static_cast<std::uint64_t>(m >> 64)), 64),
                         sequence::nat_of_u64(static_cast<std::uint64_t>(m)));
  r.neg = x < 0;
  return r;
}

// Where a step lies in a cosine phase from a to b, exactly: the one-cycle value there is the
// start value before the phase (pct < 0), the cosine within one phase length of its start and
// its mirror up to one phase length past its end (0 <= pct <= 2), and undefined further on.
enum class Place { before, curve, beyond };

class PhasePlaces {
 public:
  PhasePlaces(double a, double b, double width)
      : rising_(width > 0.0),
        a_(sequence::rat_of_f64(a)),
        far_(sequence::rsub(sequence::rmul(sequence::Rat::of(2), sequence::rat_of_f64(b)), a_)) {}

  Place at(Wide step) const {
    const sequence::Rat x = rat_of_wide(step);
    const int dir = rising_ ? 1 : -1;
    if (sequence::rcmp(x, a_) * dir < 0) return Place::before;
    if (sequence::rcmp(x, far_) * dir > 0) return Place::beyond;
    return Place::curve;
  }

  // Steps first + j for j in [0, count) fall into three runs in step order; [lo, hi) is the
  // curve run. Rising phases go before, curve, beyond; falling ones beyond, curve, before.
  std::pair<std::int64_t, std::int64_t> curve_run(std::int64_t first, std::int64_t count) const {
    auto rank = [&](std::int64_t j) {
      const Place p = at(static_cast<Wide>(first) + j);
      const int r = p == Place::before ? -1 : p == Place::beyond ? 1 : 0;
      return rising_ ? r : -r;
    };
    auto partition = [&](int least) {  // first j whose rank is at least `least`
      std::int64_t lo = 0, hi = count;
      while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (rank(mid) >= least) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      return lo;
    };
    return {partition(0), partition(1)};
  }

  bool rising() const { return rising_; }

 private:
  bool rising_;
  sequence::Rat a_;
  sequence::Rat far_;  // 2b - a: one phase length past the end
};

// The rotation of _cos_run keeps its allowance when its series start within a quarter turn
// (as after the fold for a run starting inside [-1/2, 3/2] of the phase) and each step turns
// by at most 0.5.
bool cos_run_sound(double x0, double span) {
  const double h = 1.0 / span;
  if (!(std::fabs(h * kPi) <= 0.5)) return false;
  const double t = x0 / span;
  const double u = t > 0.5 ? 1.0 - t : t;
  return std::fabs(u) <= 0.5;
}

// x (a normal float32 magnitude) lies exactly halfway between two float32 neighbours: the 29
// bits a float32 drops are 1 followed by zeros.
bool f32_midpoint(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0x1FFFFFFFu) == 0x10000000u;
}

LrOut schedule_at(const ScheduleParams& p, std::int64_t step) {
  return sequence::schedule_exact(p.kind, p.base, p.final, p.warmup, p.total, step);
}

LrOut onecycle_at(const OnecycleParams& p, std::int64_t step) {
  return sequence::onecycle_exact(p.linear, p.three_phase, p.max_lr, p.div_factor, p.final_div_factor, p.phase1_end,
                                  p.phase2_end, p.total, step);
}

}  // namespace

CosRun _cos_run(double x0, double span, std::int64_t n, std::vector<double> cosines, std::vector<double> cos_bounds) {
  CosRun run;
  const double h = 1.0 / span;
  run.ok = h * kPi <= 0.5;
  if (run.ok) {
    const double t = x0 / span;
    const bool mirrored = t > 0.5;
    const double u = mirrored ? 1.0 - t : t;
    const SinCos start = series(u * kPi);
    double c = mirrored ? -start.c : start.c;
    double s = start.s;
    const SinCos rot = series(h * kPi);
    for (std::int64_t j = 0; j < n; ++j) {
      cosines[static_cast<std::size_t>(j)] = c;
      cos_bounds[static_cast<std::size_t>(j)] = static_cast<double>(j) * kTwoM45 + kTwoM43;
      const double c_next = rot.c * c - rot.s * s;
      const double s_next = rot.s * c + rot.c * s;
      c = c_next;
      s = s_next;
    }
  }
  run.cosines = std::move(cosines);
  run.cos_bounds = std::move(cos_bounds);
  return run;
}

PyObject* _pair(const LrOut& r) {
  Owned list(PyList_New(0));
  append(list.get(), PyLong_FromLongLong(r.status));
  append(list.get(), PyFloat_FromDouble(static_cast<double>(r.value)));
  return list.release();
}

PyObject* _exact_block(int selector, PyObject* ints, PyObject* floats, PyObject* out, PyObject* decided) {
  const std::int64_t start = int_truncating_item(ints, 3);
  const std::int64_t count = std::max<std::int64_t>(int_truncating_item(ints, 4), 0);
  const std::int64_t out_address = kArgs.address(out, kOutput);
  const std::int64_t decided_address = kArgs.address(decided, kOutput);
  if (count > 0 && out_address == 0) throw Refusal(kNullOutput);
  if (count > 0) {
    // Every step of the block must be an int64: start + j, or start - 1 + j for one-cycle.
    const Wide first = static_cast<Wide>(start) - (selector == 0 ? 0 : 1);
    const Wide last = first + count - 1;
    if (first < std::numeric_limits<std::int64_t>::min() || last > std::numeric_limits<std::int64_t>::max()) {
      throw Refusal(kStepRange);
    }
    hostptr::checked_count(count, 1, kTable, sizeof(float));
  }
  Owned result(PyList_New(0));
  // The entries already decided are read and the others' values stored, step by step.
  Buffers call(kArgs, kTable);
  float* table = call.at<float>(As::write, out_address, count);
  const unsigned char* flags = call.at<const unsigned char>(As::read, decided_address, count);
  const core::PlacedScope scope(call.placement());
  for (std::int64_t j = 0; j < count; ++j) {
    if (decided_address != 0 && flags[j] != 0) continue;
    LrOut r;
    if (selector == 0) {
      const ScheduleParams p = read_schedule(ints, floats);
      r = schedule_at(p, static_cast<std::int64_t>(static_cast<Wide>(start) + j));
    } else {
      const OnecycleParams p = read_onecycle(ints, floats);
      r = onecycle_at(p, static_cast<std::int64_t>(static_cast<Wide>(start) - 1 + j));
    }
    if (r.status != 0) {
      append(result.get(), PyLong_FromLongLong(r.status));
      append(result.get(), PyLong_FromLongLong(j));
      return result.release();
    }
    table[j] = r.value;
  }
  append(result.get(), PyLong_FromLong(0));
  append(result.get(), PyLong_FromLong(0));
  return result.release();
}

PyObject* lr_schedule_values(PyObject* scalars, PyObject* values, PyObject* bounds) {
  const std::int64_t kind = int_truncating_item(scalars, 0);
  const double base = f64_item(scalars, 1);
  const double final = f64_item(scalars, 2);
  const std::int64_t W = int_truncating_item(scalars, 3);
  const std::int64_t T = int_truncating_item(scalars, 4);
  const std::int64_t start = int_truncating_item(scalars, 5);
  const std::int64_t stop = int_truncating_item(scalars, 6);
  Buffers call(kArgs, kTable);
  const auto v_at = call.declare<double>(As::write, values, kF64);
  const auto b_at = call.declare<double>(As::write, bounds, kF64);
  auto done = [](long r) { return PyLong_FromLong(r); };
  // The tables hold stop - start entries: a length past int64 describes no table.
  if (stop > start && static_cast<Wide>(stop) - start > std::numeric_limits<std::int64_t>::max()) {
    throw Refusal("lr table: stop - start overflows int64");
  }
  if (stop > start) hostptr::checked_count(stop - start, 1, kTable);
  double* v_tab = call.resolve(v_at, stop > start ? stop - start : 0);
  double* b_tab = call.resolve(b_at, stop > start ? stop - start : 0);
  const core::PlacedScope scope(call.placement());

  const double diff = base - final;
  const Wide span = static_cast<Wide>(T) - W;

  const Wide warm_end = std::min<Wide>(stop, static_cast<Wide>(W) + 1);
  if (start < warm_end) {
    if (W > 536870911) return done(1);
    for (Wide s = start; s < warm_end; ++s) {
      const double v = (base * as_double(s)) / static_cast<double>(W);
      v_tab[index(s - start)] = v;
      b_tab[index(s - start)] = v * kTwoM50;
    }
  }
  const Wide lo = std::max<Wide>(start, static_cast<Wide>(W) + 1);
  if (lo >= stop) return done(0);

  // Past `total` (or after the warm-up of a schedule without decay) the float64 formulas
  // leave their domain; the value there is exactly `final` (or `base`).
  auto write = [&](Wide s, double v, double b) {
    if (T < 0) {
      v = base;
      b = 0.0;
    } else if (s > T) {
      v = final;
      b = 0.0;
    }
    v_tab[index(s - start)] = v;
    b_tab[index(s - start)] = b;
  };

  if (kind == 1) {
    if (span > 536870911) return done(1);
    for (Wide s = lo; s < stop; ++s) {
      const double k = as_double(s - W);
      const double v = ((final - base) * k) / as_double(span) + base;
      // |base|: the rounding error scales with |final - base|, also for a negative base.
      write(s, v, ((std::fabs(base) + std::fabs(final)) + std::fabs(v)) * kTwoM50);
    }
    return done(0);
  }
  if (kind == 2) {
    if (span > (Wide{1} << 52) - 1 || !(diff > 0.0)) return done(1);
    const Wide n = static_cast<Wide>(stop) - lo;
    const std::size_t len = static_cast<std::size_t>(n);
    CosRun run = _cos_run(as_double(lo - W), as_double(span), static_cast<std::int64_t>(n), std::vector<double>(len, 0.0),
                          std::vector<double>(len, 0.0));
    if (!run.ok) return done(1);
    for (std::size_t j = 0; j < len; ++j) {
      const double c = run.cosines[j];
      const double v = ((1.0 + c) * diff) * 0.5 + final;
      write(lo + static_cast<Wide>(j), v, (std::fabs(v) + base) * kTwoM49 + diff * run.cos_bounds[j]);
    }
    return done(0);
  }
  return done(1);
}

PyObject* lr_onecycle_fill(PyObject* scalars, PyObject* values, PyObject* bounds) {
  const bool linear = flag_slot(scalars, 0);
  const std::int64_t offset = int_truncating_item(scalars, 1);
  const std::int64_t first = int_truncating_item(scalars, 2);
  const std::int64_t count = int_truncating_item(scalars, 3);
  const double a = f64_item(scalars, 4);
  const double b = f64_item(scalars, 5);
  const double y0 = f64_item(scalars, 6);
  const double y1 = f64_item(scalars, 7);
  Buffers call(kArgs, kTable);
  const auto v_at = call.declare<double>(As::write, values, kF64);
  const auto b_at = call.declare<double>(As::write, bounds, kF64);
  // Entries offset .. offset + count - 1 are table positions.
  if (offset < 0) throw Refusal("lr table: offset must be non-negative, got " + std::to_string(offset));
  if (count > 0 && static_cast<Wide>(offset) + count > std::numeric_limits<std::int64_t>::max()) {
    throw Refusal("lr table: offset + count overflows int64");
  }
  if (count > 0) hostptr::checked_count(offset + count, 1, kTable);
  // Both tables hold offset + count entries, from their starts.
  double* v_tab = call.resolve(v_at, count > 0 ? offset + count : 0);
  double* b_tab = call.resolve(b_at, count > 0 ? offset + count : 0);
  const core::PlacedScope scope(call.placement());

  const double width = b - a;
  const double sumabs = std::fabs(y0) + std::fabs(y1);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  auto put = [&](Wide at, double v, double bound) {
    v_tab[index(at)] = v;
    b_tab[index(at)] = bound;
  };
  if (linear) {
    for (std::int64_t j = 0; j < count; ++j) {
      const Wide step = static_cast<Wide>(first) + j;
      const Wide at = static_cast<Wide>(offset) + j;
      // A step that float64 cannot hold would be rounded before the formula sees it.
      if (!exact_in_f64(step)) {
        put(at, kNaN, kNaN);
        continue;
      }
      const double t = (as_double(step) - a) / width;
      const double v = (y1 - y0) * t + y0;
      put(at, v, (std::fabs(v) + sumabs) * kTwoM48);
    }
  } else if (count > 0) {
    const std::size_t len = static_cast<std::size_t>(count);
    const double x0 = static_cast<double>(first) - a;
    CosRun run = _cos_run(x0, width, count, std::vector<double>(len, 0.0), std::vector<double>(len, 0.0));
    if (run.ok) {
      // The formula is the one-cycle value only on the curve; before the phase that value is
      // the start value, and more than one phase length past the end there is none (left
      // undecided, NaN, for the exact path to report).
      const bool sound = exact_in_f64(first) && cos_run_sound(x0, width);
      const PhasePlaces places(a, b, width);
      const auto [curve_lo, curve_hi] = places.curve_run(first, count);
      for (std::size_t j = 0; j < len; ++j) {
        const Wide at = static_cast<Wide>(offset) + static_cast<Wide>(j);
        const std::int64_t jj = static_cast<std::int64_t>(j);
        const bool on_curve = jj >= curve_lo && jj < curve_hi;
        const bool before = !on_curve && ((jj < curve_lo) == places.rising());
        if (on_curve && sound) {
          const double v = ((y0 - y1) * 0.5) * (1.0 + run.cosines[j]) + y1;
          put(at, v, (std::fabs(v) + sumabs) * kTwoM48 + std::fabs(y0 - y1) * run.cos_bounds[j]);
        } else if (before) {
          put(at, y0, (std::fabs(y0) + sumabs) * kTwoM48);
        } else {
          put(at, kNaN, kNaN);
        }
      }
    }
  }
  return PyLong_FromLong(0);
}

PyObject* lr_decide(PyObject* values, PyObject* bounds, PyObject* count_obj, PyObject* out, PyObject* decided) {
  const std::int64_t count = int_truncating(count_obj);
  Buffers call(kArgs, kTable);
  const auto v_at = call.declare<const double>(As::read, values, kF64);
  const auto b_at = call.declare<const double>(As::read, bounds, kF64);
  const std::int64_t out_address = kArgs.address(out, kOutput);
  const std::int64_t decided_address = kArgs.address(decided, kOutput);
  if (count > 0 && (out_address == 0 || decided_address == 0)) throw Refusal(kNullOutput);
  if (count > 0) hostptr::checked_count(count, 1, kTable);
  // The largest float64 that converts to a finite float32. The lower limit is 2^-126 itself:
  // just below it the conversion rounds at the subnormal spacing while the exact rounding
  // rounds at 24 bits and flushes, so [2^-126 - 2^-150, 2^-126 - 2^-151) would convert to
  // 2^-126 where the exact value gives +0.0.
  constexpr double kTop = 3.4028235677973362e+38;
  constexpr double kBottom = 0x1p-126;
  const double* v_tab = call.resolve(v_at, count);
  const double* b_tab = call.resolve(b_at, count);
  float* table = call.at<float>(As::write, out_address, count);
  unsigned char* flags = call.at<unsigned char>(As::write, decided_address, count);
  const core::PlacedScope scope(call.placement());
  std::int64_t undecided = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const double lo = v_tab[i] - b_tab[i];
    const double hi = v_tab[i] + b_tab[i];
    const float f_lo = static_cast<float>(lo);
    const float f_hi = static_cast<float>(hi);
    table[i] = f_lo;
    // An end that landed exactly on a float32 midpoint may have been rounded onto it from
    // the other side, where the exact value would round the other way: not settled.
    const bool settled = b_tab[i] >= 0.0 && lo <= kTop && lo >= kBottom && f_lo == f_hi && !f32_midpoint(lo) &&
                         !f32_midpoint(hi);
    flags[i] = settled ? 1 : 0;
    if (!settled) ++undecided;
  }
  return PyLong_FromLongLong(undecided);
}

PyObject* lr_schedule_exact(PyObject* ints, PyObject* floats) {
  const ScheduleParams p = read_schedule(ints, floats);
  const std::int64_t step = int_truncating_item(ints, 3);
  return _pair(schedule_at(p, step));
}

PyObject* lr_onecycle_exact(PyObject* ints, PyObject* floats) {
  const OnecycleParams p = read_onecycle(ints, floats);
  const std::int64_t step = int_truncating_item(ints, 3);
  return _pair(onecycle_at(p, step));
}

PyObject* lr_pow_values(PyObject* floats, PyObject* ints, PyObject* out) {
  const double scale = f64_item(floats, 0);
  const double ratio = f64_item(floats, 1);
  const std::int64_t offset = int_truncating_item(ints, 0);
  const std::int64_t count = int_truncating_item(ints, 1);
  const std::int64_t period = int_truncating_item(ints, 2);
  const std::int64_t out_address = kArgs.address(out, kOutput);
  if (count <= 0) return int_pair(0, count);
  if (out_address == 0) throw Refusal(kNullOutput);
  hostptr::checked_count(count, 1, kTable, sizeof(float));
  Buffers call(kArgs, kTable);
  float* table = call.at<float>(As::write, out_address, count);
  const core::PlacedScope scope(call.placement());
  Wide previous = 0;
  float value = 0.0f;
  for (std::int64_t j = 0; j < count; ++j) {
    const Wide q = period == 0 ? Wide{0} : floor_div(static_cast<Wide>(offset) + j, period);
    if (j == 0 || q != previous) {
      const LrOut r = sequence::pow_exact_wide(scale, ratio, q);
      if (r.status != 0) return int_pair(r.status, j);
      value = r.value;
      previous = q;
    }
    table[j] = value;
  }
  return int_pair(0, count);
}

PyObject* lr_schedule_exact_block(PyObject* ints, PyObject* floats, PyObject* out, PyObject* decided) {
  return _exact_block(0, ints, floats, out, decided);
}

PyObject* lr_onecycle_exact_block(PyObject* ints, PyObject* floats, PyObject* out, PyObject* decided) {
  return _exact_block(1, ints, floats, out, decided);
}

}  // namespace deruzo::bindings::lr_table_helpers
