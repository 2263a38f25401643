// deruzo_base entries for cross-validation folds: stratified and grouped fold assignment,
// fold ids, fold selection and the element-wise fold of two float32 arrays.
#include "bindings/deruzo_base/module.hpp"
#include "bindings/deruzo_base/hotpath_helpers/fold_ids.hpp"
#include "bindings/deruzo_base/hotpath_helpers/folds.hpp"
#include "bindings/utility_args.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"

namespace hp = deruzo::bindings::hotpath_helpers;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::core::PlacedScope;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::Unlocked;
using deruzo::bindings::utility::int_address;
using deruzo::bindings::utility::extent;
using deruzo::bindings::utility::int_at;
using deruzo::bindings::utility::py_int;

namespace deruzo_base {

// Arguments are counts, k, n_folds, alloc. Reads k int64 counts and writes n_folds * k int64
// cells, so 3 folds of 4 classes need room for 12. That is the size and type
// strat_fold_assign_i32_binding expects for its own alloc input.
PyObject* strat_alloc_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t k = int_at(args, 1), n_folds = int_at(args, 2);
    // Both factors are known to be positive before extent multiplies them.
    if (k < 1 || n_folds < 1) throw Refusal("strat_alloc_i64: k and n_folds must be >= 1");
    const std::int64_t cells = extent("strat_alloc_i64", n_folds, k, 8);
    Buffers call(kArgs, "strat_alloc_i64");
    const auto* counts = call.read<const std::int64_t>(args[0], int_address(), k);
    auto* alloc = call.write<std::int64_t>(args[3], int_address(), cells);
    // The placement is asked for only after every buffer is registered with call, because it
    // depends on how they lie relative to each other. Keep this line after the last buffer and
    // before the kernel.
    const PlacedScope scope(call.placement());
    hp::strat_alloc_i64(counts, k, n_folds, alloc);
    return py_int(0);
  });
}

// Arguments are codes, n, k, n_folds, alloc, perm, counts, dst. The n int32 results go to dst,
// while alloc (n_folds * k cells) and counts (k cells) are inputs here.
PyObject* strat_fold_assign_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 8);
    const std::int64_t n = int_at(args, 1), k = int_at(args, 2), n_folds = int_at(args, 3);
    if (n < 1 || k < 1 || n_folds < 1) throw Refusal("strat_fold_assign_i32: n, k, n_folds >= 1");
    const std::int64_t alloc_n = extent("strat_fold_assign_i32", n_folds, k, 8);
    // Addresses are converted before call exists, in the order args 0, 4, 6, 7 and then 5, so that
    // order decides which bad argument is reported first. The permutation is read as a plain
    // integer rather than through kArgs.address.
    const std::int64_t codes_at = kArgs.address(args[0], int_address());
    const std::int64_t alloc_at = kArgs.address(args[4], int_address());
    const std::int64_t counts_at = kArgs.address(args[6], int_address());
    const std::int64_t dst_at = kArgs.address(args[7], int_address());
    const std::int64_t perm = int_at(args, 5);
    // Of the three buffers with n elements, perm has the widest at 8 bytes, so this one bound also
    // covers the int32 codes and dst.
    extent("strat_fold_assign_i32", n, 1, 8);
    Buffers call(kArgs, "strat_fold_assign_i32");
    const auto* codes = call.at<const std::int32_t>(As::read, codes_at, n);
    const auto* alloc = call.at<const std::int64_t>(As::read, alloc_at, alloc_n);
    const auto* perm_p = call.at<const std::int64_t>(As::read, perm, n);
    const auto* counts = call.at<const std::int64_t>(As::read, counts_at, k);
    auto* dst = call.at<std::int32_t>(As::write, dst_at, n);
    // The codes and the permutation are checked before the fold ids are written and read
    // again as they are: when the output meets an input, every check that precedes the first
    // write runs where they lie, and then they are copied: the permutation whole (the check
    // read it all), the codes up to the first one outside [0, k), which the writing loop
    // refuses.
    const bool shared = !call.apart();
    // Stays n unless the scan below finds a bad code, so when the buffers are apart the full
    // length is used.
    std::int64_t held_codes_n = n;
    if (shared) {
      hp::strat_fold_check(codes, n, k, n_folds, alloc, perm_p, counts);
      for (std::int64_t i = 0; i < n; ++i) {
        if (codes[i] < 0 || codes[i] >= k) {
          // The + 1 keeps the bad code itself in the copy, so the writing loop still meets it at
          // the same row. With k = 3 and codes {0, 2, 5, 1}, three codes are held and the loop
          // stops at the 5 without needing the fourth.
          held_codes_n = i + 1;
          break;
        }
      }
    }
    // Does nothing, because strat_fold_check has already run on the shared inputs where they lie.
    // fold_ids_binding instead hands its check to HeldInput.
    const auto checked = [](const auto*) {};
    const deruzo::core::HeldInput<std::int32_t> held_codes(codes, held_codes_n, shared, checked);
    const deruzo::core::HeldInput<std::int64_t> held_perm(perm_p, n, shared, checked);
    // held_codes and held_perm must outlive this call, since the kernel works on the pointers they
    // hand out.
    hp::strat_fold_assign_i32(held_codes.get(), n, k, n_folds, alloc, held_perm.get(), counts, dst);
    return py_int(0);
  });
}

// Arguments are sizes, m, n_folds, order, fold, fold_sizes. m = 0 is accepted: the three group
// buffers are then empty, but fold_sizes still spans n_folds entries.
PyObject* group_fold_assign_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t m = int_at(args, 1), n_folds = int_at(args, 2);
    if (m < 0 || n_folds < 1) throw Refusal("group_fold_assign_i32: m >= 0 and n_folds >= 1");
    const std::int64_t sizes_at = kArgs.address(args[0], int_address());
    const std::int64_t fold_at = kArgs.address(args[4], int_address());
    const std::int64_t fold_sizes_at = kArgs.address(args[5], int_address());
    const std::int64_t perm = int_at(args, 3);
    // Eight bytes per group covers sizes and order, and with them the narrower int32 fold.
    extent("group_fold_assign_i32", m, 1, 8);
    extent("group_fold_assign_i32", n_folds, 1, 8);
    // Each group read is checked as it is read: an output over the inputs runs the loops in
    // their order, one worker.
    Buffers call(kArgs, "group_fold_assign_i32");
    const auto* sizes = call.at<const std::int64_t>(As::read, sizes_at, m);
    const auto* order = call.at<const std::int64_t>(As::read, perm, m);
    auto* fold = call.at<std::int32_t>(As::write, fold_at, m);
    auto* fold_sizes = call.at<std::int64_t>(As::write, fold_sizes_at, n_folds);
    const PlacedScope scope(call.placement());
    hp::group_fold_assign_i32(sizes, m, n_folds, order, fold, fold_sizes);
    return py_int(0);
  });
}

// Unlike the flat entries around it, this one takes two sequences, five addresses and four sizes.
// Both lengths are checked before an item is fetched, and the same message describes the whole
// layout whichever one is wrong.
PyObject* strat_group_assign_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    static const char* shape =
        "strat_group_assign_i32: addrs [yenc, gidx, perm, dst, sizes], dims [n, k, m, n_folds]";
    deruzo::bindings::require_count(args[0], {5, shape, false});
    deruzo::bindings::require_count(args[1], {4, shape, false});
    std::int64_t dims[4];
    // The temporary Item lives until the end of the full expression, so the object behind get() is
    // still held while it is converted.
    for (int i = 0; i < 4; ++i) dims[i] = deruzo::bindings::int_truncating(Item(args[1], i).get());
    const std::int64_t n = dims[0], k = dims[1], m = dims[2], n_folds = dims[3];
    if (n < 0 || k < 1 || m < 1 || n_folds < 1) throw Refusal("strat_group_assign_i32: bad sizes");
    // No argument has m * k or n_folds * k cells, yet both products are bounded before the kernel
    // receives these sizes. As k >= 1, they also bound the m entries of perm and dst and the
    // n_folds entries of sizes, which therefore get no check of their own.
    extent("strat_group_assign_i32", m, k, 8);
    extent("strat_group_assign_i32", n_folds, k, 8);
    std::int64_t addr[5];
    for (int i = 0; i < 5; ++i) {
      // Index 2 is the permutation, read as a plain integer as in the other fold assignments; the
      // other four go through address_item.
      addr[i] = i == 2 ? deruzo::bindings::int_truncating(Item(args[0], i).get())
                       : kArgs.address_item(args[0], i, int_address());
    }
    extent("strat_group_assign_i32", n, 1, 4);
    // The codes and groups of n rows, the group permutation, the m group folds and the fold
    // sizes.
    Buffers call(kArgs, "strat_group_assign_i32");
    const auto* yenc = call.at<const std::int32_t>(As::read, addr[0], n);
    const auto* gidx = call.at<const std::int32_t>(As::read, addr[1], n);
    const auto* perm = call.at<const std::int64_t>(As::read, addr[2], m);
    auto* dst = call.at<std::int32_t>(As::write, addr[3], m);
    auto* sizes = call.at<std::int64_t>(As::write, addr[4], n_folds);
    const PlacedScope scope(call.placement());
    // The kernel's own result is returned to Python here, where the other assignment entries above
    // return a fixed 0.
    const int result = hp::strat_group_assign_i32(yenc, gidx, perm, dst, sizes, n, k, m, n_folds);
    return py_int(result);
  });
}

// Arguments are order, m, n_first, n_next, sizes, table, totals. order is read only for its first
// n_first + n_next entries, whereas sizes and table span all m groups and totals holds two values.
PyObject* split_table_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const std::int64_t m = int_at(args, 1), n_first = int_at(args, 2), n_next = int_at(args, 3);
    // The last test subtracts instead of adding, so n_first + n_next cannot overflow before it is
    // known to fit. It relies on n_first <= m having been tested just before: with m = 10 and
    // n_first = 6, n_next may be at most 4.
    if (m <= 0 || n_first < 0 || n_next < 0 || n_first > m || n_next > m - n_first) {
      throw Refusal("split_table_i32: bad sizes");
    }
    const std::int64_t order_at = kArgs.address(args[0], int_address());
    const std::int64_t sizes_at = kArgs.address(args[4], int_address());
    const std::int64_t table_at = kArgs.address(args[5], int_address());
    const std::int64_t totals_at = kArgs.address(args[6], int_address());
    extent("split_table_i32", m, 1, 8);
    Buffers call(kArgs, "split_table_i32");
    const auto* order = call.at<const std::int64_t>(As::read, order_at, n_first + n_next);
    const auto* sizes = call.at<const std::int64_t>(As::read, sizes_at, m);
    auto* table = call.at<std::int32_t>(As::write, table_at, m);
    auto* totals = call.at<std::int64_t>(As::write, totals_at, 2);
    {
      // No Python object may be touched inside this block. The arguments were all converted above,
      // and the result is built after the block closes.
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      hp::split_table_i32(order, m, n_first, n_next, sizes, table, totals);
    }
    return py_int(0);
  });
}

// Arguments are codes, n, n_classes, n_splits, class_counts, fold, fold_sizes. One entry serves
// two methods: plain folds when there are no labels, stratified folds when there are.
PyObject* fold_ids_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const std::int64_t n = int_at(args, 1), n_classes = int_at(args, 2), n_splits = int_at(args, 3);
    if (n <= 0 || n_splits < 2) throw Refusal("fold_ids: n must be positive and n_splits at least 2");
    Buffers call(kArgs, "fold_ids");
    // Declaring only converts the address; the length is given later by resolve, once the path is
    // chosen and its sizes are bounded. These two come first because both paths write them.
    const auto fold_at = call.declare<std::int32_t>(As::write, args[5], int_address());
    const auto fold_sizes_at = call.declare<std::int64_t>(As::write, args[6], int_address());
    const std::int64_t codes = int_at(args, 0);
    // A codes address of 0 selects the plain path. n_classes must still convert to an integer but
    // its value is not checked, and args[4] is not looked at.
    if (codes == 0) {
      extent("fold_ids", n, 1, 4);
      extent("fold_ids", n_splits, 1, 8);
      std::int32_t* fold = call.resolve(fold_at, n);
      std::int64_t* fold_sizes = call.resolve(fold_sizes_at, n_splits);
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      hp::fold_ids_plain(n, n_splits, fold, fold_sizes);
      return py_int(0);
    }
    if (n_classes <= 0) throw Refusal("fold_ids: n_classes must be positive");
    extent("fold_ids", n_classes, 1, 8);
    // Declared only on this path, since the plain one keeps no class counts.
    const auto class_counts_at = call.declare<std::int64_t>(As::write, args[4], int_address());
    extent("fold_ids", n, 1, 4);
    extent("fold_ids", n_splits, 1, 8);
    {
      Unlocked nogil;
      // The labels are read twice, to count and to place: when an output meets them, checked
      // where they lie, then copied.
      const auto* labels = call.at<const std::int32_t>(As::read, codes, n);
      std::int64_t* class_counts = call.resolve(class_counts_at, n_classes);
      std::int32_t* fold = call.resolve(fold_at, n);
      std::int64_t* fold_sizes = call.resolve(fold_sizes_at, n_splits);
      // apart() has to be asked after all four buffers are resolved, or an overlap with a later
      // one would be missed. A refusal from the check unwinds out of this block, ending nogil,
      // before it reaches guarded.
      const deruzo::core::HeldInput<std::int32_t> held(labels, n, !call.apart(), [&](const std::int32_t* c) {
        hp::check_fold_codes(c, n, n_classes);
      });
      hp::fold_ids_stratified(held.get(), n, n_classes, n_splits, class_counts, fold, fold_sizes);
    }
    return py_int(0);
  });
}

// Arguments are indices, m, n, fold_id, fold. The kernel's result is passed back to the caller.
PyObject* assign_fold_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t m = int_at(args, 1), n = int_at(args, 2), fold_id = int_at(args, 3);
    if (m < 0 || n < 1) throw Refusal("assign_fold_i64: m >= 0, n >= 1");
    // Returns before either address is converted, so an empty index list may come with any address
    // values. A bad n is still refused, because that test runs first.
    if (m == 0) return py_int(0);
    const std::int64_t indices_at = kArgs.address(args[0], int_address());
    const std::int64_t fold_at = kArgs.address(args[4], int_address());
    extent("assign_fold_i64", m, 1, 8);
    extent("assign_fold_i64", n, 1, 4);
    // Each index is checked as it is read, and each fold entry read before it is set.
    Buffers call(kArgs, "assign_fold_i64");
    const auto* indices = call.at<const std::int64_t>(As::read, indices_at, m);
    // Declared as update rather than write because the old entries matter to the kernel.
    auto* fold = call.at<std::int32_t>(As::update, fold_at, n);
    int result;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      result = hp::assign_fold_i64(indices, m, n, static_cast<std::int32_t>(fold_id), fold);
    }
    return py_int(result);
  });
}

// Arguments are fold, n, fold_id, selected, rest. Both outputs need room for n int64 ids whatever
// the split turns out to be, and the returned count is what the caller has to tell how it fell.
PyObject* select_fold_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = int_at(args, 1), fold_id = int_at(args, 2);
    if (n <= 0) throw Refusal("select_fold_i64: n must be positive");
    const std::int64_t fold_at = kArgs.address(args[0], int_address());
    const std::int64_t selected_at = kArgs.address(args[3], int_address());
    const std::int64_t rest_at = kArgs.address(args[4], int_address());
    // Eight bytes per row bounds the two id lists and also the int32 fold input.
    extent("select_fold_i64", n, 1, 8);
    // Up to n rows on either side.
    Buffers call(kArgs, "select_fold_i64");
    const auto* fold = call.at<const std::int32_t>(As::read, fold_at, n);
    auto* selected = call.at<std::int64_t>(As::write, selected_at, n);
    auto* rest = call.at<std::int64_t>(As::write, rest_at, n);
    std::int64_t count;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      count = hp::select_fold_i64(fold, n, static_cast<std::int32_t>(fold_id), selected, rest);
    }
    return py_int(count);
  });
}

// Arguments are indices, m, fold, n, fold_id. With m <= 0 the answer is 0 and neither address is
// converted.
PyObject* count_fold_hits_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t m = int_at(args, 1), n = int_at(args, 3), fold_id = int_at(args, 4);
    if (m <= 0) return py_int(0);
    const std::int64_t indices_at = kArgs.address(args[0], int_address());
    const std::int64_t fold_at = kArgs.address(args[2], int_address());
    extent("count_fold_hits_i64", m, 1, 8);
    if (n > 0) extent("count_fold_hits_i64", n, 1, 4);
    Buffers call(kArgs, "count_fold_hits_i64");
    const auto* indices = call.at<const std::int64_t>(As::read, indices_at, m);
    const auto* fold = call.at<const std::int32_t>(As::read, fold_at, n);
    std::int64_t count;
    {
      // Both buffers are only read, so no output can meet an input and no PlacedScope is set up.
      Unlocked nogil;
      count = hp::count_fold_hits_i64(indices, m, fold, n, static_cast<std::int32_t>(fold_id));
    }
    return py_int(count);
  });
}

// Arguments are n, lo, hi, inside, outside. The half-open range [lo, hi) sets both lengths: n =
// 10, lo = 3, hi = 5 gives 2 ids inside and 8 outside.
PyObject* leave_range_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = int_at(args, 0), lo = int_at(args, 1), hi = int_at(args, 2);
    // This chain keeps hi - lo and n - (hi - lo) between 0 and n, which the lengths below rely on.
    if (!(n >= 1 && 0 <= lo && lo <= hi && hi <= n)) {
      throw Refusal("leave_range_i64: needs 0 <= lo <= hi <= n, n >= 1");
    }
    // Each list is refused at address 0 only when something would be written to it.
    const std::int64_t inside = int_at(args, 3), outside = int_at(args, 4);
    // With lo == hi the inside address may be 0, and with lo = 0 and hi = n the outside one may
    // be.
    if ((hi > lo && inside == 0) || (n - (hi - lo) > 0 && outside == 0))
      throw Refusal(deruzo::bindings::utility::kNullAddress);
    // The two lists together hold exactly n ids, so bounding n bounds each of them.
    extent("leave_range_i64", n, 1, 8);
    Buffers call(kArgs, "leave_range_i64");
    auto* inside_ids = call.at<std::int64_t>(As::write, inside, hi - lo);
    auto* outside_ids = call.at<std::int64_t>(As::write, outside, n - (hi - lo));
    std::int64_t count;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      count = hp::leave_range_i64(n, lo, hi, inside_ids, outside_ids);
    }
    return py_int(count);
  });
}

// Arguments are acc, other, n. An n of 0 returns before the addresses are converted.
PyObject* fold_pair_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = int_at(args, 2);
    if (n < 0) throw Refusal("fold_pair_f32: n must be non-negative");
    if (n == 0) return py_int(0);
    const std::int64_t acc_at = kArgs.address(args[0], int_address());
    const std::int64_t other_at = kArgs.address(args[1], int_address());
    extent("fold_pair_f32", n, 1, 4);
    // The footprint comes from the kernel's side and stands where other entries pass an As mode
    // and a count, so a change in what fold_pair_f32 touches belongs in fold_pair_footprint.
    const hp::FoldPairFootprint f = hp::fold_pair_footprint(n);
    Buffers call(kArgs, "fold_pair_f32");
    auto* acc = call.at<float>(acc_at, f.acc);
    const auto* other = call.at<const float>(other_at, f.other);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      hp::fold_pair_f32(acc, other, n);
    }
    return py_int(0);
  });
}

}  // namespace deruzo_base
