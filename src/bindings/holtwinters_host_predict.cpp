/*
 * Serves Holt-Winters forecasts and in-sample predictions to Python from a fitted state held in a
 * caller's float32 buffer. Both entries convert their arguments through read_call while the
 * interpreter lock is held, then work without it: they check the shape, size the state and the
 * output, list both buffers, compute into a vector and store it. The shape checks must come before
 * the sizes, since these rely on n - frequency being positive. Each entry returns the number of
 * floats written.
 */
#include "bindings/holtwinters_host_predict.hpp"

#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "holtwinters/host/hw_predict.hpp"
#include "holtwinters/impl/tsa/holtwinters_params.hpp"

namespace deruzo::bindings::holtwinters_host_predict {

using core::PlacedScope;
using std::to_string;

// Every integer of both entries, addresses and slots alike, passes through this one conversion, so
// they share its rules.
std::int64_t _hw_index(PyObject* obj) { return kArgs.int_no_bool(obj); }

// Once this returns, frequency >= 1, n >= 2 and n - frequency >= 1 all hold. The tests run in
// order, so n = 10 with frequency = 10 gets the first message and frequency = 6 the last. For odd
// n the halving rounds down without changing the rule: n = 25 allows 12 and refuses 13.
void _refuse_state(std::int64_t n, std::int64_t batch_size, std::int64_t frequency, const char* word) {
  const std::string w = std::string("holtwinters ") + word;
  if (frequency >= n)
    throw Refusal(w + ": n (" + to_string(n) + ") must exceed frequency (" + to_string(frequency) +
                  "); there would be no fitted components");
  if (batch_size < 1) throw Refusal(w + ": batch_size must be >= 1 (batch_size=" + to_string(batch_size) + ")");
  // A fitted state always has frequency >= 1 and n >= 2 * frequency; other shapes would
  // read outside the state's blocks.
  if (frequency < 1 || frequency > n / 2)  // n >= 2 * frequency without forming the product
    throw Refusal(w + ": frequency (" + to_string(frequency) + ") must be >= 1 and n (" + to_string(n) +
                  ") >= 2 * frequency; refused by name");
}

namespace {

// Steps 1-5 of both entries: arity, params length, the two addresses, the slots, the name.
struct HwCall {
  // Addresses stay plain integers here; they become pointers only when the entry lists them with
  // their element counts.
  std::int64_t state, out;
  std::vector<std::int64_t> slots;
  std::string seasonal;
};

HwCall read_call(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t count, const std::string& length_message) {
  check_arity(nargs, 4);
  require_count(args[2], {count, length_message});
  HwCall c;
  c.state = _hw_index(args[0]);
  hostptr::require_address(c.state, "float32");
  c.out = _hw_index(args[1]);
  hostptr::require_address(c.out, "float32");
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Keeps the item alive while it is being converted.
    Item item(args[2], i);
    c.slots.push_back(_hw_index(item.get()));
  }
  // Any object is accepted and turned into its str() text, not just a str.
  Owned text(PyObject_Str(args[3]));
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  // Reached when the text has no UTF-8 form, such as a lone surrogate; the Python error is already
  // set.
  if (!utf8) throw PyFailure{};
  // Copied because the UTF-8 bytes belong to text, which is released on return, and because the
  // name is used later without the lock.
  c.seasonal = utf8;
  return c;
}

// A name that resolves to any other kind gives false.
bool additive(const std::string& name) {
  return holtwinters::impl::tsa::seasonal_from_name(name) == holtwinters::impl::tsa::Seasonal::additive;
}

}  // namespace

PyObject* holtwinters_forecast_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const HwCall c = read_call(args, nargs, 4,
                               "holtwinters_forecast: params must contain 4 values (n, batch_size, frequency, h), got ");
    const std::int64_t n = c.slots[0], batch = c.slots[1], freq = c.slots[2], h = c.slots[3];
    std::int64_t count;
    {
      Unlocked nogil;
      const bool add = additive(c.seasonal);
      _refuse_state(n, batch, freq, "forecast");
      if (h < 1) throw Refusal("h must be > 0. Currently: " + to_string(h));
      // One value per series and step: batch = 2 and h = 6 give 12.
      count = hostptr::checked_count(batch, h, "holtwinters_forecast");
      // The state holds three blocks of (n - frequency) * batch_size values.
      const std::int64_t states =
          hostptr::checked_count(hostptr::checked_count(n - freq, batch, "holtwinters_forecast"), 3, "holtwinters_forecast");
      Buffers call(kArgs, "holtwinters_forecast");
      call.reads_first(holtwinters::host::hw_forecast_from_state_ptr_reads_first);
      const float* state = call.at<const float>(As::read, c.state, states);
      float* const out = call.at<float>(As::write, c.out, count);
      // The plain product cannot overflow, because three times its value has passed checked_count.
      // With n = 48, freq = 12 and batch = 2 a block holds 72 values and the state 216.
      const std::vector<float> r =
          holtwinters::host::hw_forecast_from_state_ptr(state, (n - freq) * batch, n, batch, freq, add, h);
      const PlacedScope scope(call.placement());
      hostptr::store(out, r);
    }
    return PyLong_FromLongLong(count);
  });
}

PyObject* holtwinters_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const HwCall c = read_call(
        args, nargs, 5, "holtwinters_predict: params must contain 5 values (n, batch_size, frequency, start, end), got ");
    const std::int64_t n = c.slots[0], batch = c.slots[1], freq = c.slots[2], start = c.slots[3], end = c.slots[4];
    std::int64_t count;
    {
      Unlocked nogil;
      const bool add = additive(c.seasonal);
      _refuse_state(n, batch, freq, "predict");
      // Establishes 0 <= start < end, so end - start below is positive and cannot overflow.
      if (start < 0 || start >= end)
        throw Refusal("holtwinters predict: need 0 <= start < end (start=" + to_string(start) + ", end=" +
                      to_string(end) + ")");
      // end is exclusive, so end = n is still accepted.
      if (end > n)
        throw Refusal("holtwinters predict: the in-sample prediction ends at n (end=" + to_string(end) + ", n=" +
                      to_string(n) + "); later times are the forecast's");
      // For start = 12, end = 24 and batch = 2 this is 24 values.
      count = hostptr::checked_count(end - start, batch, "holtwinters_predict");
      const std::int64_t states =
          hostptr::checked_count(hostptr::checked_count(n - freq, batch, "holtwinters_predict"), 3, "holtwinters_predict");
      Buffers call(kArgs, "holtwinters_predict");
      call.reads_first(holtwinters::host::hw_predict_in_sample_ptr_reads_first);
      const float* state = call.at<const float>(As::read, c.state, states);
      float* const out = call.at<float>(As::write, c.out, count);
      const std::vector<float> r =
          holtwinters::host::hw_predict_in_sample_ptr(state, (n - freq) * batch, batch, freq, add, start, end);
      // Taken only after the result is complete in r, so it covers just the copy to the output.
      const PlacedScope scope(call.placement());
      hostptr::store(out, r);
    }
    return PyLong_FromLongLong(count);
  });
}

}  // namespace deruzo::bindings::holtwinters_host_predict
