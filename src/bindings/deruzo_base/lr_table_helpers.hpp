#pragma once
// The learning-rate functions of deruzo_base. A float64 pass writes a value table and an
// allowance table (the exact value lies within value +- allowance); lr_decide settles the
// entries whose whole interval rounds to one float32; the block functions compute the
// rest exactly. Single exact values and exact power tables are also offered.
//
// Shared conventions: sequence slots are read as seq[i] without a length test, in the
// order each function documents; integers go through int() (booleans are 0 and 1, floats
// truncate) and must fit int64; floats through float(). Every failure is a Python
// Exception carrying the interpreter's text or the refusal's; entries written before a
// failure stay written. The interpreter lock is held for the whole call. Addresses are
// caller memory: float64 tables `values`/`bounds`, float32 `out`, one byte per entry
// `decided`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "sequence/lr_exact.hpp"

namespace deruzo::bindings::lr_table_helpers {

// cos(pi (x0 + j) / span) for j in [0, n) by a rotation, with an allowance per entry;
// ok is false (lists unchanged) when the step angle pi / span exceeds 0.5.
struct CosRun {
  bool ok = false;
  std::vector<double> cosines;
  std::vector<double> cos_bounds;
};
CosRun _cos_run(double x0, double span, std::int64_t n, std::vector<double> cosines, std::vector<double> cos_bounds);

// New list [status, value].
PyObject* _pair(const sequence::LrOut& r);
// selector 0: schedule block, 1: one-cycle block (step start - 1 + j).
PyObject* _exact_block(int selector, PyObject* ints, PyObject* floats, PyObject* out, PyObject* decided);

// scalars = [kind, base, final, warmup, total, start, stop]; values/bounds hold stop - start
// entries (entry k is step start + k). Returns 0 when the range is written, 1 when the
// float64 formulas do not cover it (stopped short). Steps past `total` (and every step
// after the warm-up when total < 0) are written as their exact value with allowance 0.
// Refuses "lr table: stop - start overflows int64" before writing when the range is not
// empty and its length passes int64.
PyObject* lr_schedule_values(PyObject* scalars, PyObject* values, PyObject* bounds);
// scalars = [linear, offset, first, count, phase_start, phase_end, start_value, end_value];
// writes entries offset .. offset + count - 1 (step first + j); a cosine phase whose step
// angle exceeds 0.5 writes nothing. In a cosine phase a step before phase_start holds
// start_value; a step more than one phase length past phase_end (no one-cycle value), or a
// curve step of a run the rotation cannot follow within its allowance (first step more than
// half a phase outside [phase_start, phase_end], a turn over 0.5 per step, or a first step
// beyond +-2^53), holds NaN with a NaN allowance, which lr_decide never settles. A linear
// step beyond +-2^53 holds NaN likewise. Returns 0. Refuses before writing
// "lr table: offset must be non-negative, got <offset>", then, when count > 0,
// "lr table: offset + count overflows int64".
PyObject* lr_onecycle_fill(PyObject* scalars, PyObject* values, PyObject* bounds);
// Rounds each interval to float32 into out (the lower end), decided = 1 when the whole
// interval, with a non-negative allowance, lies at or above 2^-126 and gives one finite
// float32 (so it is the once-rounded exact value), neither end sitting exactly halfway
// between two float32 values. Returns the number of undecided entries.
// Refuses "lr table: null output buffer" when count > 0 and out or decided is 0.
PyObject* lr_decide(PyObject* values, PyObject* bounds, PyObject* count, PyObject* out, PyObject* decided);
// ints = [kind, warmup, total, step], floats = [base, final] -> [status, value].
PyObject* lr_schedule_exact(PyObject* ints, PyObject* floats);
// ints = [linear, three_phase, total, step], floats = [max_lr, div_factor,
// final_div_factor, phase1_end, phase2_end] -> [status, value].
PyObject* lr_onecycle_exact(PyObject* ints, PyObject* floats);
// floats = [scale, ratio], ints = [offset, count, period]: out[j] = scale ratio^q with
// q = floor((offset + j) / period) (0 when period is 0) -> [0, count] or [status, j].
// Refuses "lr table: null output buffer" when count > 0 and out is 0.
PyObject* lr_pow_values(PyObject* floats, PyObject* ints, PyObject* out);
// ints as the single-value function plus start (slot 3) and count (slot 4); fills the
// entries whose decided byte is 0 (every entry when decided is 0) -> [0, 0] or [status, j]
// (entry j and later unwritten). Refuses "lr table: null output buffer" when count > 0 and
// out is 0, then "lr table: a step of the block passes int64" when a step of the block
// (start + j, or start - 1 + j for one-cycle) lies outside int64; nothing is written.
PyObject* lr_schedule_exact_block(PyObject* ints, PyObject* floats, PyObject* out, PyObject* decided);
PyObject* lr_onecycle_exact_block(PyObject* ints, PyObject* floats, PyObject* out, PyObject* decided);

}  // namespace deruzo::bindings::lr_table_helpers
