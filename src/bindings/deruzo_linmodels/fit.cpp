// x_linear_fit: reads and checks the call, builds the owned lists and work areas, and
// runs the estimator with the interpreter lock released.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_linmodels/module.hpp"
#include "bindings/host_helpers/finite.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "x_linear/dispatch.hpp"
#include "x_linear/isotonic_host.hpp"
#include "x_linear/logcv.hpp"
#include "x_linear/team.hpp"

using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;

namespace deruzo_linmodels {
namespace {

using deruzo::Refusal;
using deruzo::bindings::int_truncating;
using deruzo::bindings::Item;

// Checked size arithmetic of the contracts.
std::int64_t mul(std::int64_t a, std::int64_t b) { return deruzo::bindings::hostptr::checked_count(a, b, "x_linear"); }
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &r)) throw Refusal("x_linear: size product overflows int64");
  return r;
}

struct Needs {
  std::int64_t ip = 0, fp = 0, y = 0, out = 0, fwork = 0, iwork = 0;
  std::int64_t fwork_added = 0;  // float work the fit call adds to the caller's length
};

struct Sizes {
  std::int64_t kind, n, d, n_y, n_out, n_fwork, n_iwork, n_ip, n_fp;
};

// ip items as the kinds read them; items past n_ip read as 0 while the contract is checked.
struct IpView {
  const std::vector<std::int32_t>& ip;
  std::int64_t n_ip;
  std::int64_t operator[](std::int64_t i) const { return i < n_ip ? ip[static_cast<std::size_t>(i)] : 0; }
};

// A count rule of a kind, checked only when every ip item the kind reads is present.
void at_least(std::int64_t kind, int slot, const char* what, std::int64_t value, std::int64_t low) {
  if (value < low) {
    throw Refusal("x_linear: kind " + std::to_string(kind) + ": ip[" + std::to_string(slot) + "] (" + what +
                  ") must be >= " + std::to_string(low) + ", got " + std::to_string(value));
  }
}

// The ip items kind reads; 0 for kinds without a contract here.
std::int64_t ip_needed(std::int64_t kind) {
  switch (kind) {
    case 1:
      return 14;
    case 2:
    case 8:
      return 4;
    case 3:
    case 4:
    case 7:
      return 3;
    case 6:
      return 4;
    case 9:
      return 7;
    case 5:
    case 12:
      return 2;
    case 11:
      return 4;
    case 10:
      return 6;
    case 13:
      return 3;
    default:
      return 0;
  }
}

// The lengths kind `s.kind` reads and writes, with its count rules when `rules` (all its
// ip items present); nullopt for kinds without a body here.
std::optional<Needs> kind_needs(const Sizes& s, const IpView& ip, bool rules) {
  const std::int64_t n = s.n, d = s.d;
  Needs q;
  switch (s.kind) {
    case 1: {  // SGD
      q.ip = ip_needed(1);
      // The sample order is int32.
      if (n >= (std::int64_t{1} << 31)) {
        throw Refusal("x_linear: kind 1: n must be below 2^31 (int32 sample order), got " + std::to_string(n));
      }
      const std::int64_t P = ip[0] >= 3 ? ip[0] : 1;
      q.fp = add(6, ip[11] != 0 ? mul(2, P) : 0);
      q.out = add(mul(P, add(d, 1)), 2);
      q.fwork = mul(P, add(n, add(d, 1)));
      q.iwork = mul(P, n);
      q.y = ip[10] != 0 ? mul(2, n) : n;
      return q;
    }
    case 2: {  // GLM by Newton
      q.ip = ip_needed(2);
      if (rules && ip[2] != 0 && ip[2] != 1) {
        throw Refusal("x_linear: kind 2: ip[2] (link) must be 0 or 1, got " + std::to_string(ip[2]));
      }
      const std::int64_t p = ip[1] != 0 ? d + 1 : d;
      q.fp = 3;
      q.out = add(d, 3);
      q.fwork = add(add(mul(3, n), mul(3, p)), mul(p, p));
      q.y = ip[3] != 0 ? mul(2, n) : n;
      return q;
    }
    case 3: {  // Huber by L-BFGS
      q.ip = ip_needed(3);
      const std::int64_t p = ip[1] != 0 ? d + 2 : d + 1;
      q.fp = 3;
      q.out = add(add(d, 4), p);
      q.fwork = add(add(mul(24, p), 20), n);
      q.y = ip[2] != 0 ? mul(2, n) : n;
      return q;
    }
    case 10: {  // logistic regression cross-validation
      q.ip = ip_needed(10);
      if (rules) {
        at_least(10, 2, "classes", ip[2], 1);
        at_least(10, 3, "grid points", ip[3], 0);
        at_least(10, 4, "folds", ip[4], 0);
      }
      const std::int64_t K = std::max<std::int64_t>(ip[2], 0), G = std::max<std::int64_t>(ip[3], 0),
                         F = std::max<std::int64_t>(ip[4], 0);
      const std::int64_t P = mul(add(d, 1), K);
      q.fp = add(std::max<std::int64_t>(G, 1), 1);
      q.out = add(add(mul(K, d), add(K, 2)), mul(F, G));
      q.fwork = add(add(mul(25, P), mul(add(K, 1), n)), 11);
      q.iwork = 4;
      q.y = mul(ip[5] != 0 ? 4 : 2, n);
      return q;
    }
    case 4: {  // Bayesian ridge
      q.ip = ip_needed(4);
      q.fp = 7;
      q.out = add(d, 4);
      q.fwork = add(add(mul(3, mul(d, d)), mul(5, d)), n);
      q.y = ip[2] != 0 ? mul(2, n) : n;
      return q;
    }
    case 5: {  // ARD
      q.ip = ip_needed(5);
      q.fp = 6;
      q.out = add(mul(2, d), 3);
      q.fwork = add(add(mul(3, mul(d, d)), mul(4, d)), n);
      q.iwork = mul(2, d);
      q.y = n;
      return q;
    }
    case 6: {  // least-angle regression
      q.ip = ip_needed(6);
      q.fp = 1;
      q.out = add(mul(2, d), 4);
      q.fwork = add(mul(2, mul(d, d)), mul(6, d));
      q.iwork = mul(2, d);
      q.y = n;
      return q;
    }
    case 7: {  // quantile regression
      q.ip = ip_needed(7);
      const std::int64_t p = ip[1] != 0 ? d + 1 : d;
      q.fp = 5;
      q.out = add(d, 3);
      q.fwork = add(add(mul(p, p), mul(3, p)), add(mul(4, n), mul(3, d)));
      q.y = ip[2] != 0 ? mul(2, n) : n;
      return q;
    }
    case 9: {  // elastic-net cross-validation
      q.ip = ip_needed(9);
      if (rules) {
        at_least(9, 2, "alphas", ip[2], 1);
        at_least(9, 3, "folds", ip[3], 0);
        at_least(9, 4, "l1 ratios", ip[4], 1);
        if (n >= (std::int64_t{1} << 31)) {
          throw Refusal("x_linear: kind 9: n must be below 2^31 (int32 fold ranges), got " + std::to_string(n));
        }
      }
      const std::int64_t na = std::max<std::int64_t>(ip[2], 0), F = std::max<std::int64_t>(ip[3], 0),
                         nl = std::max<std::int64_t>(ip[4], 0);
      q.fp = add(2, add(nl, ip[5] != 0 ? na : 0));
      q.out = add(add(d, 4), mul(mul(nl, na), add(F, 1)));
      q.fwork = add(add(mul(d, d), add(mul(4, d), 3)), mul(na, add(d, 2)));
      q.fwork_added = mul(F, add(mul(add(d, 1), add(d, 3)), 3));
      q.y = mul(2, n);
      return q;
    }
    case 11: {  // isotonic fit: its own size check came first; weights and the int32 rows here
      q.ip = ip_needed(11);
      if (ip[3] != 0 && s.n_y < mul(2, n)) {
        throw Refusal("x_linear isotonic: weights need y >= 2n; got y " + std::to_string(s.n_y) + " at n = " +
                      std::to_string(n));
      }
      if (n >= (std::int64_t{1} << 31)) {
        throw Refusal("x_linear isotonic: n must be below 2^31 (int32 row indices), got " + std::to_string(n));
      }
      q.y = ip[3] != 0 ? mul(2, n) : n;
      q.fp = (ip[1] != 0 || ip[2] != 0) ? 2 : 0;  // the clipping bounds
      q.out = add(mul(2, n), 3);
      q.fwork = mul(6, n);
      q.iwork = mul(3, n);
      return q;
    }
    case 12: {  // isotonic prediction
      q.ip = ip_needed(12);
      if (rules) at_least(12, 0, "thresholds", ip[0], 1);
      const std::int64_t k = std::max<std::int64_t>(ip[0], 0);
      const bool flagged = ip[1] == 2;
      q.fp = (ip[1] == 1 || flagged) ? 2 : 0;
      q.y = mul(2, k);
      q.out = add(n, flagged ? 1 : 0);
      return q;
    }
    case 8: {  // ridge with leave-one-out
      q.ip = ip_needed(8);
      if (rules) {
        at_least(8, 0, "targets", ip[0], 1);
        at_least(8, 2, "penalties", ip[2], 0);
      }
      const std::int64_t k = std::max<std::int64_t>(ip[0], 0), m = std::max<std::int64_t>(ip[2], 0);
      const bool weighted = ip[3] != 0, classifier = s.n_ip >= 5 && ip[4] == 1;
      q.fp = std::max<std::int64_t>(m, 1);
      q.out = add(add(mul(d, k), k), add(3, m));
      q.fwork = add(add(mul(2, mul(d, d)), mul(2, d)), add(k, mul(d, k)));
      if (m >= 2) q.fwork = add(q.fwork, add(d, mul(2, n)));
      q.y = add(classifier ? n : mul(n, k), weighted ? n : 0);
      return q;
    }
    case 13: {  // ridge cross-validation from fold statistics
      q.ip = ip_needed(13);
      if (rules) {
        at_least(13, 0, "folds", ip[0], 0);
        at_least(13, 2, "penalties", ip[2], 0);
      }
      const std::int64_t folds = std::max<std::int64_t>(ip[0], 0), pens = std::max<std::int64_t>(ip[2], 0);
      const std::int64_t per = folds > 0 ? n / folds : 0;
      q.fp = pens;
      q.out = pens;
      q.fwork = add(add(1, mul(2, d)), add(mul(2, mul(d, d)), mul(pens, add(d, add(per, 3)))));
      q.y = n;
      return q;
    }
    default:
      return std::nullopt;
  }
}

// Refuses a call whose sizes fall short of its kind's contract; returns the contract (all
// zero for kinds without a body here, which touch nothing).
Needs check_contract(const Sizes& s, const std::vector<std::int32_t>& ip_list) {
  const IpView ip{ip_list, s.n_ip};
  const bool ip_short = s.n_ip < ip_needed(s.kind);
  const auto needs = kind_needs(s, ip, !ip_short);
  if (!needs) return Needs{};
  const Needs& q = *needs;
  if (!ip_short && s.n_fp >= q.fp && s.n_y >= q.y && s.n_out >= q.out && s.n_fwork >= q.fwork &&
      s.n_iwork >= q.iwork) {
    return q;
  }
  auto t = [](std::int64_t v) { return std::to_string(v); };
  throw Refusal("x_linear: kind " + t(s.kind) + " needs ip >= " + t(q.ip) + ", fp >= " + t(q.fp) + ", y >= " + t(q.y) +
                ", out >= " + t(q.out) + ", float work >= " + t(q.fwork) + " and int work >= " + t(q.iwork) +
                "; got ip " + t(s.n_ip) + ", fp " + t(s.n_fp) + ", y " + t(s.n_y) + ", out " + t(s.n_out) +
                ", float work " + t(s.n_fwork) + ", int work " + t(s.n_iwork) + " at n = " + t(s.n) + ", d = " +
                t(s.d));
}

// Every class code must truncate into [0, max(K, 2)): the fold boundaries and the
// objective index by it.
void check_class_codes(const float* y, std::int64_t n, std::int64_t K) {
  const std::int64_t Cn = std::max<std::int64_t>(K, 2);
  for (std::int64_t i = 0; i < n; ++i) {
    const double t = std::trunc(static_cast<double>(y[i]));
    if (t >= 0.0 && t < static_cast<double>(Cn)) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", t);
    throw Refusal("x_linear: kind 10: class code of row " + std::to_string(i) + " truncates to " + text +
                  ", outside [0, " + std::to_string(Cn) + ")");
  }
}

// The GLM family's target domain, by the bits of y[0 .. n): with power >= 2 every target
// must be positive; with 1 <= power < 2 none negative and some positive.
bool glm_targets_in_domain(const float* y, std::int64_t n, float power) {
  bool positive = false, zero = false, negative = false;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(y[i]);
    if ((b & 0x7fffffffu) == 0) {
      zero = true;
    } else if (b & 0x80000000u) {
      negative = true;
    } else {
      positive = true;
    }
  }
  if (power >= 2.0f) return !(zero || negative);
  if (power >= 1.0f) return positive && !negative;
  return true;
}

void require_finite(const float* v, std::int64_t count, const char* name) {
  if (!deruzo::bindings::host_helpers::all_finite_f32(v, count)) {
    throw Refusal(std::string("deruzo: ") + name + " contains NaN or infinity");
  }
}

}  // namespace

PyObject* x_linear_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    PyObject* sizes = args[3];
    Sizes s{};
    s.n = int_truncating_item(sizes, 0);
    s.d = int_truncating_item(sizes, 1);
    s.n_out = int_truncating_item(sizes, 4);
    s.n_fwork = int_truncating_item(sizes, 5);
    s.n_iwork = int_truncating_item(sizes, 6);
    s.n_ip = int_truncating_item(sizes, 7);
    s.n_fp = int_truncating_item(sizes, 8);
    if (s.n < 1 || s.d < 0 || s.n_out < 1) throw Refusal("x_linear: positive dimensions required");
    s.kind = int_truncating(args[0]);
    s.n_y = int_truncating_item(sizes, 3);
    deruzo::x_linear::isotonic_abi_check(s.kind, s.n, s.n_y, s.n_out, s.n_fwork, s.n_iwork, s.n_ip);

    // Items are read before the lists are sized, so a short sequence fails on its missing
    // item rather than after a huge allocation.
    std::vector<std::int32_t> ip;
    for (std::int64_t i = 0; i < s.n_ip; ++i) {
      Item it(args[4], static_cast<Py_ssize_t>(i));
      ip.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(int_truncating(it.get()))));
    }
    if (ip.empty()) ip.push_back(0);
    std::vector<float> fp;
    for (std::int64_t i = 0; i < s.n_fp; ++i) fp.push_back(deruzo::bindings::f32_item(args[5], static_cast<Py_ssize_t>(i)));
    if (fp.empty()) fp.push_back(0.0f);
    const Needs needs = check_contract(s, ip);

    // A kind never reaches past its contract, so the work areas hold just that much: an
    // oversized n_fwork or n_iwork costs nothing.
    std::vector<float> fwork(static_cast<std::size_t>(std::max<std::int64_t>(1, add(needs.fwork, needs.fwork_added))),
                             0.0f);
    std::vector<std::int32_t> iwork(static_cast<std::size_t>(std::max<std::int64_t>(1, needs.iwork)), 0);
    // The 16 header slots, then the team's float area: one hit flag per row, which only
    // kind 10 reads.
    std::vector<std::int32_t> scratch(static_cast<std::size_t>(16 + (s.kind == 10 ? s.n : 0)), 0);

    const std::int64_t x_address = kArgs.address(args[1], kF32);
    const std::int64_t y_address = kArgs.address(args[2], kF32);
    const std::int64_t out_address = kArgs.address(args[6], kF32);
    const std::int64_t n_X = int_truncating_item(sizes, 2);
    // A declared length whose bytes cannot be formed names no buffer: refuse before the scan.
    if (n_X > 0) mul(n_X, 4);
    if (s.n_y > 0) mul(s.n_y, 4);
    mul(s.n_out, 4);
    // Listed as read: an output over X or y runs the fit as one worker, from its first write.
    deruzo::bindings::Buffers call(kArgs, "x_linear");
    const float* X = call.at<const float>(deruzo::bindings::As::read, x_address, n_X);
    const float* y = call.at<const float>(deruzo::bindings::As::read, y_address, s.n_y);
    float* out = call.at<float>(deruzo::bindings::As::write, out_address, s.n_out);
    require_finite(X, n_X, "X");
    require_finite(y, s.n_y, "y");
    if (s.kind == 10) check_class_codes(y, s.n, ip[2]);
    const deruzo::core::PlacedScope scope(call.placement());
    std::fill(out, out + s.n_out, 0.0f);

    if (s.kind == 2 && !glm_targets_in_domain(y, s.n, fp[0])) {
      out[s.d + 2] = -1.0f;
      return PyLong_FromLongLong(s.n_out);
    }

    // Kind 10: fold ids are written into a copy of y (the caller's buffer is not touched).
    std::vector<float> y_folds;
    if (s.kind == 10) {
      y_folds.assign(y, y + needs.y);
      deruzo::x_linear::logcv_fold_ids(y_folds.data(), s.n, ip.data());
      y = y_folds.data();
    }

    // Kind 8 in classifier mode: int32 codes become +1/-1 targets, one column per class.
    std::vector<float> y_codes;
    if (s.kind == 8 && s.n_ip >= 5 && ip[4] == 1) {
      const std::int64_t k = ip[0];
      const bool weighted = ip[3] != 0;
      y_codes.assign(static_cast<std::size_t>(s.n * k + (weighted ? s.n : 0)), 0.0f);
      const std::int32_t* codes = reinterpret_cast<const std::int32_t*>(y);
      for (std::int64_t i = 0; i < s.n; ++i) {
        const std::int32_t c = codes[i];
        if (k == 1) {
          y_codes[i] = c == 1 ? 1.0f : -1.0f;
        } else {
          for (std::int64_t j = 0; j < k; ++j) y_codes[i * k + j] = c == j ? 1.0f : -1.0f;
        }
      }
      if (weighted) std::memcpy(y_codes.data() + s.n * k, y + s.n, sizeof(float) * static_cast<std::size_t>(s.n));
      y = y_codes.data();
    }

    deruzo::x_linear::Team team{0, 1, scratch.data(), reinterpret_cast<float*>(scratch.data() + 16), s.n,
                                reinterpret_cast<float*>(scratch.data() + 16)};
    {
      deruzo::bindings::Unlocked nogil;
      if (s.kind == 11) {
        deruzo::x_linear::isotonic_fit_host(X, y, s.n, ip.data(), fp.data(), out, fwork.data(), iwork.data());
      } else {
        deruzo::x_linear::fit_dispatch(team, s.kind, X, y, s.n, s.d, ip.data(), fp.data(), out, fwork.data(),
                                       iwork.data());
      }
    }
    return PyLong_FromLongLong(s.n_out);
  });
}

}  // namespace deruzo_linmodels
