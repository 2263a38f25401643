// The data-preparation services of svc_pair_epilogue around the Platt cross-validation
// (modes 6 to 10), run with the interpreter lock held, one step after another.
#include "bindings/deruzo_supportvec/data_services.hpp"

#include "bindings/buffers.hpp"
#include "bindings/deruzo_supportvec/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/footprint.hpp"
#include "core/placement.hpp"
#include "svm/host/svc_proba.hpp"

namespace deruzo_supportvec {
namespace {

namespace hp = deruzo::bindings::hostptr;
namespace host = deruzo::svm::host;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::Declared;
using deruzo::bindings::int_truncating_item;
using deruzo::core::PlacedScope;

// Every address of the services, read by int(): a null one is judged later, by what the mode
// touches.
constexpr deruzo::bindings::AddressRule kJudgedLater{{}, deruzo::bindings::IntRule::truncating,
                                                     deruzo::bindings::Nulls::allowed};

// A buffer the service reads or writes: refused when null, before anything is written. Counts
// whose bytes pass int64 are refused after these ("<service>: size product overflows int64"):
// no caller holds such a buffer.
template <class T>
void need(const Declared<T>& d, const char* type_name) {
  // The literal 0 makes the shared helper raise its own null refusal, so the text matches the one
  // the row modes give for the same type.
  if (!d.given()) hp::require_address(0, type_name);
}

// The output (args[3]), read first: "svc_pair_epilogue: null output" for address 0.
template <class T>
Declared<T> output(const Buffers& call, PyObject* const* args) {
  const Declared<T> out = call.declare<T>(As::write, args[3], kJudgedLater);
  // Callers run this before they test for an empty job, so a null output is refused even when n is
  // 0.
  if (!out.given()) throw Refusal("svc_pair_epilogue: null output");
  return out;
}

// Each service's buffers are declared as it reads their addresses, resolved from its
// kernel's footprint once the counts are checked, and the kernel runs under the placement's
// scope: the steps run one after another in any case, and an output over the order (modes 9
// and 10) is told to the kernel by the listing.

std::int64_t gather(PyObject* const* args, PyObject* params) {
  Buffers call(kArgs, "svc gather");
  const auto out_at = output<std::uint32_t>(call, args);
  // Item 0 of params is the mode, so a service's own values start at 1. Here they are the source
  // shape rs by cs, then the output shape ro by co.
  const std::int64_t rs = _ix_item(params, 1), cs = _ix_item(params, 2), ro = _ix_item(params, 3),
                     co = _ix_item(params, 4);
  const auto rows_at = call.declare<const std::int32_t>(As::read, args[1], kJudgedLater);
  const auto cols_at = call.declare<const std::int32_t>(As::read, args[2], kJudgedLater);
  // A null index list means the axis is taken whole. With a 4 by 3 source and no rows, ro must be
  // 4; with a rows list, ro may be 2 and the output is 2 by 3.
  if ((!rows_at.given() && ro != rs) || (!cols_at.given() && co != cs)) {
    throw Refusal("svc gather: an identity axis must keep its length");
  }
  const auto src_at = call.declare<const std::uint32_t>(As::read, args[0], kJudgedLater);
  const std::int64_t src_cells = hp::checked_count(rs, cs, "svc gather");
  // Only the overflow refusal is wanted here, so the product is dropped.
  hp::checked_count(ro, co, "svc gather");
  // An empty source may be null. The test looks at the source cells, not the output's, so a 4 by 3
  // source must be given even when ro is 0.
  if (src_cells >= 1) need(src_at, "float32");
  const host::GatherFootprint f = host::svc_gather_footprint(rs, cs, ro, co, rows_at.given(), cols_at.given());
  const std::uint32_t* src = call.resolve(src_at, f.src);
  const std::int32_t* rows = call.resolve(rows_at, f.rows);
  const std::int32_t* cols = call.resolve(cols_at, f.cols);
  std::uint32_t* out = call.resolve(out_at, f.out);
  // The placement is taken after the last resolve, so that it covers each buffer. The scope needs
  // a name: it then lives until the kernel in the return statement has finished, where a temporary
  // would end on this line.
  const PlacedScope scope(call.placement());
  return host::svc_gather(src, rs, cs, rows, ro, cols, co, out);
}

// Inputs are the labels, an optional source and the two label values a and b; outputs are the
// indices, the targets and an optional gathered copy.
std::int64_t glue_select(PyObject* const* args, PyObject* params) {
  Buffers call(kArgs, "svc glue select");
  const auto idx_at = output<std::int32_t>(call, args);
  const std::int64_t n = _ix_item(params, 1), a = int_truncating_item(params, 2), b = int_truncating_item(params, 3);
  // The entry has room for four addresses before params, so a fifth buffer travels as an address
  // inside params.
  const auto gathered_at = call.declare<std::uint32_t>(As::write, {params, 4}, kJudgedLater);
  const auto src_at = call.declare<const std::uint32_t>(As::read, args[1], kJudgedLater);
  // An empty job returns before the labels and targets addresses are even converted; the output,
  // gathered and source addresses have been converted by now.
  if (n == 0) return 0;
  const auto labels_at = call.declare<const std::int32_t>(As::read, args[0], kJudgedLater);
  const auto targets_at = call.declare<float>(As::write, args[2], kJudgedLater);
  need(targets_at, "float32");
  need(labels_at, "int32");
  // One check serves the labels, indices, targets, source and gathered cells, since each is four
  // bytes wide. An n of 2^61 would need 2^63 bytes, one more than int64 holds.
  call.counted<std::int32_t>(n, 1);
  // Gathering needs both ends. With only one of the two addresses given, the selection still runs
  // and the lone one is not a refusal.
  const bool gather = src_at.given() && gathered_at.given();
  const host::GlueSelectFootprint f = host::glue_select_footprint(n, gather);
  const std::int32_t* labels = call.resolve(labels_at, f.labels);
  const std::uint32_t* src = call.resolve(src_at, f.src);
  std::int32_t* idx = call.resolve(idx_at, f.idx_out);
  float* targets = call.resolve(targets_at, f.target_out);
  std::uint32_t* gathered = call.resolve(gathered_at, f.gathered);
  const PlacedScope scope(call.placement());
  return host::_glue_select(labels, n, a, b, src, gather, idx, targets, gathered);
}

// Builds one float bound per row from C, with optional row weights (sw) and optional class weights
// (cw) looked up through codes. There is no early return for n of 0: the kernel is called with no
// rows.
std::int64_t c_rows(PyObject* const* args, PyObject* params) {
  Buffers call(kArgs, "svc C rows");
  const auto out_at = output<float>(call, args);
  const std::int64_t n = _ix_item(params, 1), W = _ix_item(params, 2);
  deruzo::bindings::Item c_item(params, 3);
  const double C = deruzo::bindings::float_arg(c_item.get());
  const auto sw_at = call.declare<const double>(As::read, args[0], kJudgedLater);
  const auto codes_at = call.declare<const std::int32_t>(As::read, args[1], kJudgedLater);
  const auto cw_at = call.declare<const double>(As::read, args[2], kJudgedLater);
  // Codes matter only when there are class weights and at least one row, so otherwise they may be
  // null.
  if (cw_at.given() && n > 0) need(codes_at, "int32");
  // An absent array counts as 0, so its size cannot cause a refusal. With n at 2^60, given row
  // weights would take 2^63 bytes and are refused, while without them the float output's 2^62
  // bytes still pass.
  call.counted<double>(sw_at.given() ? n : 0, 1);
  call.counted<float>(n, 1);
  call.counted<double>(cw_at.given() && n > 0 ? W : 0, 1);
  const host::CRowsFootprint f = host::svc_c_rows_footprint(n, W, sw_at.given(), cw_at.given());
  const double* sw = call.resolve(sw_at, f.sw);
  const std::int32_t* codes = call.resolve(codes_at, f.codes);
  const double* cw = call.resolve(cw_at, f.cw);
  float* out = call.resolve(out_at, f.out);
  const PlacedScope scope(call.placement());
  return host::svc_c_rows(sw, codes, cw, W, C, n, out);
}

std::int64_t fold(PyObject* const* args, PyObject* params) {
  Buffers call(kArgs, "svc fold");
  const auto out_at = output<std::int32_t>(call, args);
  const std::int64_t n = _ix_item(params, 1), b = _ix_item(params, 2), e = _ix_item(params, 3);
  const auto wout_at = call.declare<float>(As::write, {params, 4}, kJudgedLater);
  // The fold is the range from b up to e within n rows, and b equal to e is accepted. For n of 10,
  // 4 to 4 passes and 8 to 12 is refused. The test comes before the empty return, so n of 0 with e
  // of 1 is refused too.
  if (e < b || n < e) throw Refusal("svc fold: bad fold range");
  if (n == 0) return 0;
  const auto labels_at = call.declare<const std::int32_t>(As::read, args[0], kJudgedLater);
  const auto order_at = call.declare<const std::int32_t>(As::read, args[1], kJudgedLater);
  const auto weights_at = call.declare<const float>(As::read, args[2], kJudgedLater);
  // The null checks in the order the service has always made them.
  need(wout_at, "float32");
  // When several addresses are null, the first test decides which refusal the caller sees, so
  // reordering these lines changes the reported type.
  need(weights_at, "float32");
  need(order_at, "int32");
  need(labels_at, "int32");
  call.counted<std::int32_t>(n, 1);
  const host::FoldFootprint f = host::svc_fold_footprint(n, b, e);
  const std::int32_t* labels = call.resolve(labels_at, f.labels);
  const std::int32_t* order = call.resolve(order_at, f.order);
  const float* weights = call.resolve(weights_at, f.weights);
  std::int32_t* out = call.resolve(out_at, f.out);
  float* wout = call.resolve(wout_at, f.wout);
  const PlacedScope scope(call.placement());
  // The span covers all n entries of the order, not just b to e, so an output that meets it
  // outside the fold is reported to the kernel as well.
  const bool order_shared = deruzo::core::writes_share(call.placement(), deruzo::core::span(order, 0, n));
  return host::svc_fold(labels, order, weights, n, b, e, out, wout, order_shared);
}

std::int64_t cv_assemble(PyObject* const* args, PyObject* params) {
  Buffers call(kArgs, "svc cv assembly");
  const auto out_at = output<double>(call, args);
  const std::int64_t n = _ix_item(params, 1);
  const auto dec_at = call.declare<const float>(As::read, args[0], kJudgedLater);
  const auto order_at = call.declare<const std::int32_t>(As::read, args[1], kJudgedLater);
  const auto flags_at = call.declare<const std::int32_t>(As::read, args[2], kJudgedLater);
  const auto table_at = call.declare<const std::int32_t>(As::read, {params, 2}, kJudgedLater);
  const auto y_at = call.declare<double>(As::write, {params, 3}, kJudgedLater);
  // Unlike in the glue selection and the fold, each address has been converted by this point, so a
  // value that is no integer fails even for an empty job.
  if (n == 0) return 0;
  need(y_at, "float64");
  need(table_at, "int32");
  need(flags_at, "int32");
  need(order_at, "int32");
  need(dec_at, "float32");
  // The outputs out and y hold doubles, the widest elements here, so a count that passes for them
  // also passes for n four-byte elements.
  call.counted<double>(n, 1);
  // The footprint depends on n alone. No table length is passed in, so the caller's table must be
  // as long as the footprint says.
  const host::CvAssembleFootprint f = host::svc_cv_assemble_footprint(n);
  const float* dec = call.resolve(dec_at, f.dec);
  const std::int32_t* order = call.resolve(order_at, f.order);
  const std::int32_t* flags = call.resolve(flags_at, f.flags);
  const std::int32_t* table = call.resolve(table_at, f.table);
  double* out = call.resolve(out_at, f.out);
  double* y = call.resolve(y_at, f.y);
  const PlacedScope scope(call.placement());
  const bool order_shared = deruzo::core::writes_share(call.placement(), deruzo::core::span(order, 0, n));
  return host::svc_cv_assemble(dec, order, flags, table, n, out, y, order_shared);
}

}  // namespace

// The caller must have limited mode to 6 to 10, as svc_pair_epilogue does, because any value other
// than 6 to 9 runs the assembly. Refusals thrown below leave this function uncaught and rely on
// the guarded call around the entry.
std::int64_t svc_data_service(std::int64_t mode, PyObject* const* args, PyObject* params) {
  switch (mode) {
    case 6: return gather(args, params);
    case 7: return glue_select(args, params);
    case 8: return c_rows(args, params);
    case 9: return fold(args, params);
    default: return cv_assemble(args, params);  // 10
  }
}

}  // namespace deruzo_supportvec
