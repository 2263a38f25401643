// x_linear_fit: reads and checks the call, builds the owned lists and work areas, and
// runs the estimator with the interpreter lock released.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bindings/deruzo_linmodels.hpp"
#include "bindings/host_helpers/finite.hpp"
#include "bindings/hostptr.hpp"
#include "x_linear/dispatch.hpp"
#include "x_linear/team.hpp"

using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;

namespace deruzo_linmodels {
namespace {

using deruzo::Refusal;
using deruzo::bindings::int_arg;
using deruzo::bindings::Item;

std::int64_t size_item(PyObject* sizes, Py_ssize_t i) {
  Item it(sizes, i);
  return int_arg(it.get());
}

// Checked size arithmetic of the contracts.
std::int64_t mul(std::int64_t a, std::int64_t b) { return deruzo::bindings::hostptr::checked_count(a, b, "x_linear"); }
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &r)) throw Refusal("x_linear: size product overflows int64");
  return r;
}

struct Needs {
  std::int64_t ip = 0, fp = 0, y = 0, out = 0, fwork = 0, iwork = 0;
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
    case 8:
      return 4;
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
    s.n = size_item(sizes, 0);
    s.d = size_item(sizes, 1);
    s.n_out = size_item(sizes, 4);
    s.n_fwork = size_item(sizes, 5);
    s.n_iwork = size_item(sizes, 6);
    s.n_ip = size_item(sizes, 7);
    s.n_fp = size_item(sizes, 8);
    if (s.n < 1 || s.d < 0 || s.n_out < 1) throw Refusal("x_linear: positive dimensions required");
    s.kind = int_arg(args[0]);
    s.n_y = size_item(sizes, 3);
    deruzo::x_linear::isotonic_abi_check(s.kind, s.n, s.n_y, s.n_out, s.n_fwork, s.n_iwork, s.n_ip);

    // Items are read before the lists are sized, so a short sequence fails on its missing
    // item rather than after a huge allocation.
    std::vector<std::int32_t> ip;
    for (std::int64_t i = 0; i < s.n_ip; ++i) {
      Item it(args[4], static_cast<Py_ssize_t>(i));
      ip.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(int_arg(it.get()))));
    }
    if (ip.empty()) ip.push_back(0);
    std::vector<float> fp;
    for (std::int64_t i = 0; i < s.n_fp; ++i) fp.push_back(deruzo::bindings::f32_item(args[5], static_cast<Py_ssize_t>(i)));
    if (fp.empty()) fp.push_back(0.0f);
    const Needs needs = check_contract(s, ip);

    // A kind never reaches past its contract, so the work areas hold just that much: an
    // oversized n_fwork or n_iwork costs nothing.
    std::vector<float> fwork(static_cast<std::size_t>(std::max<std::int64_t>(1, needs.fwork)), 0.0f);
    std::vector<std::int32_t> iwork(static_cast<std::size_t>(std::max<std::int64_t>(1, needs.iwork)), 0);
    // Only the 16 header slots: no kind built here reads the team's float area.
    std::vector<std::int32_t> scratch(16, 0);

    const float* X = address_f32(args[1]);
    const float* y = address_f32(args[2]);
    float* out = const_cast<float*>(address_f32(args[6]));
    const std::int64_t n_X = size_item(sizes, 2);
    require_finite(X, n_X, "X");
    require_finite(y, s.n_y, "y");
    std::fill(out, out + s.n_out, 0.0f);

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
      deruzo::x_linear::fit_dispatch(team, s.kind, X, y, s.n, s.d, ip.data(), fp.data(), out, fwork.data(),
                                     iwork.data());
    }
    return PyLong_FromLongLong(s.n_out);
  });
}

}  // namespace deruzo_linmodels
