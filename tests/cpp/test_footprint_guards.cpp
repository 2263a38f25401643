// Every footprint record against its kernel: buffers in guarded blocks of exactly the
// record's extents, one and four workers, and each lane laid exactly over its input.
#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_base/array_helpers/exact_sums.hpp"
#include "bindings/deruzo_base/hotpath_helpers/elementwise.hpp"
#include "bindings/deruzo_base/hotpath_helpers/fold_ids.hpp"
#include "bindings/deruzo_base/hotpath_helpers/labels.hpp"
#include "bindings/host_helpers/row_stats.hpp"
#include "bindings/hotpath_helpers/casts.hpp"
#include "bindings/hotpath_helpers/gathers.hpp"
#include "core/classical_host_predict.hpp"
#include "core/forest_host_groves.hpp"
#include "core/msel_host.hpp"
#include "core/parallel.hpp"
#include "glm/host/center_host.hpp"
#include "sequence/adafactor.hpp"
#include "sequence/exec.hpp"
#include "sequence/recurrent.hpp"
#include "training/host/samba_ops_oracle.hpp"
#include "x_cnn/host/batchnorm_host.hpp"
#include "x_cnn/host/ops_host.hpp"
#include "x_cnn/host/pad_dropout_host.hpp"
#include "x_cnn/ops.hpp"
#include "x_decomp/host.hpp"
#include "x_neighbors/centroid.hpp"
#include "x_neighbors/graph_steps.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/kapprox_host.hpp"
#include "x_neighbors/kpca_host.hpp"
#include "x_neighbors/p2v.hpp"
#include "x_neighbors/row_ops.hpp"
#include "xtrees/glue_device.hpp"
#include "xtrees/ops.hpp"
#include "footprint_guard_support.hpp"

namespace {

using namespace footprint_guards;
namespace oh = deruzo::x_cnn::host::ops_host;
namespace bn = deruzo::x_cnn::host::batchnorm_host;
namespace pd = deruzo::x_cnn::host::pad_dropout_host;
namespace xops = deruzo::x_cnn::ops;
namespace gh = deruzo::glm::host;
using XDecomp = deruzo::x_decomp::host::HostExec;
namespace hh = deruzo::bindings::hotpath_helpers;
namespace ah = deruzo::bindings::array_helpers;
namespace rs = deruzo::bindings::host_helpers;
namespace rec = deruzo::sequence::recurrent;
namespace so = deruzo::training::host::samba_ops_oracle;
namespace xt = deruzo::xtrees::ops;
namespace xg = deruzo::xtrees::glue_device;
namespace nh = deruzo::x_neighbors::host_ops;
namespace nr = deruzo::x_neighbors::row_ops;
namespace nc = deruzo::x_neighbors::centroid;
namespace ka = deruzo::x_neighbors::kapprox_host;
namespace kp = deruzo::x_neighbors::kpca_host;
namespace p2v = deruzo::x_neighbors::p2v;

// A read extent hands out a const pointer only: asking it for a writable one does not compile.
template <class E>
concept WritableThrough = requires(deruzo::bindings::Buffers& call, deruzo::bindings::Slot s,
                                   const deruzo::bindings::AddressRule& rule, const E& e) {
  { call.write<float>(s, rule, e) } -> std::same_as<float*>;
};
static_assert(!WritableThrough<core::ReadExtent>);
// The positive half gives the assertion above its meaning: if write<float> stopped compiling for
// some other reason, the concept would be false for both extents and the first check would still
// pass.
static_assert(WritableThrough<core::WriteExtent>);
// declval is only named inside decltype, so no Buffers object exists and nothing runs; the check
// is on the pointer type that the record's extent selects.
static_assert(std::is_same_v<decltype(std::declval<deruzo::bindings::Buffers&>().at<float>(0, core::lane_reads(1))),
                             const float*>);
static_assert(std::is_same_v<decltype(std::declval<deruzo::bindings::Buffers&>().at<float>(0, core::row_writes(1, 1))),
                             float*>);
// list is handed a writable float* here and still returns a const one: the extent, not the
// argument, decides whether the kernel may store.
static_assert(std::is_same_v<decltype(std::declval<deruzo::bindings::Buffers&>().list(std::declval<float*>(),
                                                                                     core::reads_first(1))),
                             const float*>);
// A field some form stores into stays writable in the forms that only read it.
static_assert(std::is_same_v<decltype(oh::sgd_footprint(1, 0.0f).buf), core::WriteExtent>);
// grad is asserted beside buf in the same zero-momentum record, so one footprint is seen to give
// both kinds of extent.
static_assert(std::is_same_v<decltype(oh::sgd_footprint(1, 0.0f).grad), core::ReadExtent>);

// The tree tools' row kernels in both float widths, at 50000 x 3 cells (past the split).
template <class T>
Buf reals(const core::Extent& e, std::uint32_t seed) {
  // The width of T picks the filler, so the stored elements match the type the kernel reads. Both
  // branches fill the same extent from the same seed.
  if constexpr (sizeof(T) == 8) {
    return doubles(e, seed);
  } else {
    return floats(e, seed);
  }
}
// 50000 * 3 = 150000 cells, above the 131072 from which these loops split. Fewer than 43691 rows
// would fall below it and leave the split untested.
constexpr std::int64_t kTreeRows = 50000, kTreeCols = 3;
template <class T>
Call trees_argmax_rows() {
  const xt::MapFootprint f = xt::argmax_rows_footprint(kTreeRows, kTreeCols);
  return Call{{reals<T>(f.src, 1), ints(f.out, 2, 0, 3)}, [](const Ptrs& p) {
                // The source goes through the untyped accessor and a cast because its element type
                // is T. The numbers given to p follow the order of the buffer list above, so
                // reordering that list means renumbering here.
                xt::argmax_rows(static_cast<const T*>(p.v(0)), kTreeRows, kTreeCols, p.i32(1));
              }};
}
// The output has the element type and the cell count of the source, so it can be laid exactly over
// it. That position is the hard one for a transpose, as a cell stored early may cover one that is
// still to be read.
template <class T>
Call trees_transpose() {
  const xt::MapFootprint f = xt::transpose_footprint(kTreeRows, kTreeCols);
  return Call{{reals<T>(f.src, 1), reals<T>(f.out, 2)}, [](const Ptrs& p) {
                xt::transpose(static_cast<const T*>(p.v(0)), kTreeRows, kTreeCols, static_cast<T*>(p.v(1)));
              }};
}

// Carries no state: it only gives TEST_P its parameter type. The four tables below are each
// instantiated on it under their own prefix, so a new record needs a table entry and no new test
// body.
class FootprintGuards : public ::testing::TestWithParam<Case> {};
TEST_P(FootprintGuards, KeepsItsExtentsAndLanes) { check_case(GetParam()); }
// The result becomes the last part of the full test name, as in
// ConvNet/FootprintGuards.KeepsItsExtentsAndLanes/relu_fwd. Names must therefore be unique within
// a table and hold only letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }

// ---- The convolutional network's records ---------------------------------------------------

constexpr std::int64_t kElems = 40000;  // the element runner splits from 32768 elements

// Serves operations with one input and with two: the operation is fixed as a template argument,
// the number of inputs is a run-time value, and the output is placed behind the inputs.
template <auto Op>
Call element_op(int inputs) {
  // The record has a single field for the inputs, so both operands of a two-input operation get
  // the same extent.
  const oh::ElementwiseFootprint f = oh::elementwise_footprint(kElems);
  Call c;
  // Seeds 10 and 11 give two inputs different contents, so reading the wrong operand can show in
  // the result.
  for (int i = 0; i < inputs; ++i) c.bufs.push_back(floats(f.in, 10 + i));
  c.bufs.push_back(floats(f.out, 20));
  // inputs is captured by value because the Call is returned and run after this function has
  // ended; a reference would dangle.
  c.run = [inputs](const Ptrs& p) {
    std::int32_t z[3] = {0, 0, 0};
    // With one input the buffer numbers are 0, 0, 1, 1, so the lone input also stands in for the
    // second operand. With two they are 0, 1, 2, 2. Either way the output is passed twice.
    oh::run(Op, p.f(0), p.f(inputs - 1), p.f(inputs), p.f(inputs), z, z, kElems);
  };
  return c;
}

// A 2 x 2, stride 2 pooling record over N x C planes of H x W.
std::vector<std::int32_t> pool_rec(std::int32_t N, std::int32_t C, std::int32_t H, std::int32_t W) {
  // H / 2 and W / 2 give the output plane: 8 x 8 becomes 4 x 4. The division rounds down, so use
  // even sizes, for which the windows cover the whole plane.
  return {N, C, H, W, 2, 2, 2, 2, 0, 0, 1, 1, H / 2, W / 2, 0, 0};
}

// The entries hold builders, not finished Calls: a record is computed when its builder is called
// and not while the table is being initialised.
const Case kCnn[] = {
    {"relu_fwd", [] { return element_op<xops::relu_fwd_at>(1); }},
    {"relu_bwd", [] { return element_op<xops::relu_bwd_at>(2); }},
    {"add", [] { return element_op<xops::add_at>(2); }},
    {"mul", [] { return element_op<xops::mul_at>(2); }},
    {"sgd_momentum",
     [] {
       // The record depends on the momentum, so the 0.9 here and hyper[1] below have to stay
       // equal; otherwise the extents would describe another form of the step than the one that
       // runs.
       const oh::SgdFootprint f = oh::sgd_footprint(kElems, 0.9f);
       return Call{{floats(f.param, 1), floats(f.grad, 2), floats(f.buf, 3)}, [](const Ptrs& p) {
                     const float hyper[6] = {0.1f, 0.9f, 0.01f, 0.0f, 1.0f, 0.0f};
                     oh::sgd_run(p.f(0), p.f(1), p.f(2), hyper, kElems);
                   }};
     }},
    {"sgd_plain",
     [] {
       // Zero momentum, again in both places. buf is still listed and passed, with whatever extent
       // the record gives this form, so a touch beyond that extent can show.
       const oh::SgdFootprint f = oh::sgd_footprint(kElems, 0.0f);
       return Call{{floats(f.param, 1), floats(f.grad, 2), floats(f.buf, 3)}, [](const Ptrs& p) {
                     const float hyper[6] = {0.1f, 0.0f, 0.01f, 0.0f, 0.0f, 0.0f};
                     oh::sgd_run(p.f(0), p.f(1), p.f(2), hyper, kElems);
                   }};
     }},
    {"adam",
     [] {
       const oh::AdamFootprint f = oh::adam_footprint(kElems);
       // adam_run takes one state pointer, p.f(2), for both moments, so the second moment is
       // placed directly behind buffer 2. It is drawn from 0 to 1 because in Adam it averages
       // squares and goes under a square root.
       return Call{{floats(f.param, 1), floats(f.grad, 2), floats(f.first, 3), following(floats(f.second, 4, 0.0f, 1.0f), 2)},
                   [](const Ptrs& p) {
                     const float hyper[9] = {0.01f, 0.1f, 0.999f, 0.001f, 1e-8f, 0.99f, 0.01f, 0.0f, 1.0f};
                     oh::adam_run(p.f(0), p.f(1), p.f(2), hyper, kElems, true);
                   }};
     }},
    {"dropout2d",
     [] {
       const pd::Dropout2dFootprint f = pd::dropout2d_footprint(kElems);
       Call c{{floats(f.x, 1), floats(f.out, 2), floats(f.mask, 3)}, [](const Ptrs& p) {
                // 4 * 100 * 100 = 40000 = kElems: the first three entries and the element count
                // passed last describe the same cells and have to be changed together.
                const std::vector<std::int32_t> ints = {4, 100, 100, 7, 9, 0x4000, 0};
                pd::dropout2d_into(p.f(0), p.f(1), p.f(2), ints, 0.25f, kElems);
              }};
       // A pair names the output's buffer number first and the input's second. For such an overlay
       // the outcome is that of a loop taken in order, which differs from the outcome with
       // separate buffers.
       c.in_order = {{2, 0}};  // the mask is stored before x[i] is read: mask over x gives mask²
       return c;
     }},
    {"batchnorm_forward_training",
     [] {
       // 8 * 4 * 1250 = 40000 elements. The same constants feed the record, as a total and a
       // channel count, and the shape given to the kernel, so the two cannot drift apart.
       constexpr std::int32_t N = 8, C = 4, HW = 1250;
       const bn::BatchnormForwardFootprint f = bn::batchnorm_forward_footprint(N * C * HW, C, true);
       // The running values and the workspace are drawn above zero, so a square root of them or a
       // division by them stays finite.
       return Call{{floats(f.x, 1), floats(f.running, 2, 0.5f, 1.5f), floats(f.workspace, 3, 0.001f, 1.0f),
                    floats(f.y, 4)},
                   [](const Ptrs& p) {
                     const std::int32_t shape[3] = {N, C, HW};
                     bn::batchnorm_forward_into(p.f(0), p.f(1), p.f(2), p.f(3), shape, true);
                   }};
     }},
    {"batchnorm_forward_eval",
     [] {
       constexpr std::int32_t N = 8, C = 4, HW = 1250;
       // The mode is an argument of the record, because batch normalisation updates its running
       // values in training and only reads them in evaluation. The false here must match the one
       // in the kernel call.
       const bn::BatchnormForwardFootprint f = bn::batchnorm_forward_footprint(N * C * HW, C, false);
       return Call{{floats(f.x, 1), floats(f.running, 2, 0.5f, 1.5f), floats(f.workspace, 3, 0.001f, 1.0f),
                    floats(f.y, 4)},
                   [](const Ptrs& p) {
                     const std::int32_t shape[3] = {N, C, HW};
                     bn::batchnorm_forward_into(p.f(0), p.f(1), p.f(2), p.f(3), shape, false);
                   }};
     }},
    {"batchnorm_backward",
     [] {
       constexpr std::int32_t N = 8, C = 4, HW = 1250;
       // This record takes no mode although the kernel is passed one, so its extents cannot vary
       // with it.
       const bn::BatchnormBackwardFootprint f = bn::batchnorm_backward_footprint(N * C * HW, C);
       return Call{{floats(f.x, 1), floats(f.dy, 2), floats(f.workspace, 3, 0.001f, 1.0f), floats(f.dx, 4)},
                   [](const Ptrs& p) {
                     const std::int32_t shape[3] = {N, C, HW};
                     bn::batchnorm_backward_into(p.f(0), p.f(1), p.f(2), p.f(3), shape, true);
                   }};
     }},
    {"linear_forward",
     [] {
       // in and out differ, so rows * in = 49152 and rows * out = 40960 differ too, and a record
       // that swapped the two widths would make blocks of the wrong size.
       constexpr std::int64_t rows = 512, in = 96, out = 80;
       const oh::LinearForwardFootprint f = oh::linear_forward_footprint(rows, in, out);
       return Call{{floats(f.x, 1), floats(f.W, 2), floats(f.b, 3), floats(f.y, 4)}, [](const Ptrs& p) {
                     oh::linear_forward_into(p.f(0), p.f(1), p.f(2), p.f(3), rows, in, out, false);
                   }};
     }},
    {"linear_backward",
     [] {
       constexpr std::int64_t rows = 512, in = 96, out = 80;
       const oh::LinearBackwardFootprint f = oh::linear_backward_footprint(rows, in, out);
       return Call{{floats(f.x, 1), floats(f.W, 2), floats(f.dy, 3), floats(f.dx, 4), floats(f.dW, 5), floats(f.db, 6)},
                   [](const Ptrs& p) {
                     oh::linear_backward_into(p.f(0), p.f(1), p.f(2), p.f(3), p.f(4), p.f(5), rows, in, out);
                   }};
     }},
    {"softmax_xent",
     [] {
       constexpr std::int64_t rows = 33000, classes = 3;
       const oh::SoftmaxXentFootprint f = oh::softmax_xent_footprint(rows, classes);
       // Labels start at -1, a value that names no class. A kernel that used it as a column
       // without a test would touch the cell before the row, which for the first row lies outside
       // the block.
       return Call{{floats(f.logits, 1), ints(f.labels, 2, -1, classes), floats(f.grad, 3), floats(f.probs, 4)},
                   [](const Ptrs& p) { oh::softmax_xent_into(p.f(0), p.i32(1), p.f(2), p.f(3), rows, classes); }};
     }},
    {"maxpool_forward",
     [] {
       const std::vector<std::int32_t> rec = pool_rec(4, 160, 8, 8);
       const oh::MaxpoolForwardFootprint f = oh::maxpool_fwd_footprint(rec);
       // The indices are a result here, so any four-byte filler will do for their starting
       // contents. rec is captured by value because the lambda outlives the builder.
       return Call{{floats(f.x, 1), floats(f.y, 2), floats(f.indices, 3)},
                   [rec](const Ptrs& p) { oh::maxpool_fwd_host(p.f(0), p.f(1), p.i32(2), rec); }};
     }},
    {"maxpool_backward",
     [] {
       const std::vector<std::int32_t> rec = pool_rec(4, 160, 8, 8);
       const oh::MaxpoolBackwardFootprint f = oh::maxpool_bwd_footprint(rec);
       // Here the indices are read and steer where dx is stored, so they need sensible values: 0
       // to 4 gives as many as a 2 x 2 window has cells, while arbitrary bits could point far
       // outside the block.
       return Call{{floats(f.dy, 1), ints(f.indices, 2, 0, 4), floats(f.dx, 3)},
                   [rec](const Ptrs& p) { oh::maxpool_bwd_host(p.f(0), p.i32(1), p.f(2), rec); }};
     }},
    {"block_forward",
     [] {
       const std::vector<std::int32_t> conv = xops::conv_params({4, 4, 32, 32, 16, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1});
       // The pool's input has to be the convolution's output. A 3 x 3 kernel with stride 1 and
       // padding 1 keeps the plane at 32 x 32 (32 + 2 - 3 + 1 = 32), and the 16 output channels
       // become the pool's channels.
       const std::vector<std::int32_t> pool = xops::pool_params({4, 16, 32, 32, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0, 0});
       const oh::BlockForwardFootprint f = oh::block_forward_footprint(conv, pool, true, true);
       return Call{{floats(f.x, 1), floats(f.w, 2), floats(f.b, 3), floats(f.out, 4), ints(f.idx, 5, 0, 1),
                    floats(f.cols, 6), floats(f.conv_out, 7)},
                   [conv, pool](const Ptrs& p) {
                     oh::conv_block_forward_into(p.f(0), p.f(1), p.f(2), p.f(3), p.i32(4), conv, pool, true, true, p.f(5),
                                                 p.f(6), false);
                   }};
     }},
    {"block_backward",
     [] {
       const std::vector<std::int32_t> conv = xops::conv_params({4, 4, 32, 32, 16, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1});
       const std::vector<std::int32_t> pool = xops::pool_params({4, 16, 32, 32, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0, 0});
       // With the last flag true the kernel is given cols and conv_out. The next case sets it to
       // false and passes null for both.
       const oh::BlockBackwardFootprint f = oh::block_backward_footprint(conv, pool, true, true, true);
       // idx is drawn from 0 to 1024, the 32 * 32 cells of one plane. The backward pass places
       // values through it, so an index beyond the plane would be an error of the test data and
       // not of the record.
       return Call{{floats(f.x, 1), floats(f.w, 2), floats(f.b, 3), floats(f.gout, 4), ints(f.idx, 5, 0, 1024),
                    floats(f.cols, 6), floats(f.conv_out, 7), floats(f.dx, 8), floats(f.dw, 9), floats(f.db, 10)},
                   [conv, pool](const Ptrs& p) {
                     // The buffer numbers do not rise in argument order: the three gradients are
                     // buffers 7, 8 and 9, and the work buffers 5 and 6 come last.
                     oh::conv_block_backward_into(p.f(0), p.f(1), p.f(2), p.f(3), p.i32(4), p.f(7), p.f(8), p.f(9), conv,
                                                  pool, true, true, true, p.f(5), p.f(6));
                   }};
     }},
    {"block_backward_recomputed",
     [] {
       const std::vector<std::int32_t> conv = xops::conv_params({4, 4, 32, 32, 16, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1});
       const std::vector<std::int32_t> pool = xops::pool_params({4, 16, 32, 32, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0, 0});
       // The false goes to the record and to the kernel alike. cols and conv_out stay in the
       // buffer list even though null is passed for them, so the gradients keep the numbers 7, 8
       // and 9.
       const oh::BlockBackwardFootprint f = oh::block_backward_footprint(conv, pool, true, true, false);
       return Call{{floats(f.x, 1), floats(f.w, 2), floats(f.b, 3), floats(f.gout, 4), ints(f.idx, 5, 0, 1024),
                    floats(f.cols, 6), floats(f.conv_out, 7), floats(f.dx, 8), floats(f.dw, 9), floats(f.db, 10)},
                   [conv, pool](const Ptrs& p) {
                     oh::conv_block_backward_into(p.f(0), p.f(1), p.f(2), p.f(3), p.i32(4), p.f(7), p.f(8), p.f(9), conv,
                                                  pool, true, true, false, nullptr, nullptr);
                   }};
     }},
};
INSTANTIATE_TEST_SUITE_P(ConvNet, FootprintGuards, ::testing::ValuesIn(kCnn), case_name);

// ---- The neighbour, graph and kernel-approximation records ----------------------------------

constexpr std::int64_t kCells = 200000;       // element maps
// 20000 * 8 = 160000 cells for a row map; a fold leaves one value per row or per column, so 20000
// or 8.
constexpr std::int64_t kRows = 20000, kCols = 8;  // row maps and folds

// The kernel is a template argument, so the lambda needs no capture. The record is passed in
// because maps and folds share this signature but differ in the extent of their output.
template <void (*Op)(const float*, float*, std::int64_t, std::int64_t)>
Call row_op(const nr::RowsFootprint& f, int out_kind) {
  // The filler only sets the starting bytes. The kernel stores through p.f(1) either way, and both
  // kinds are four bytes wide.
  Buf out = out_kind == 0 ? floats(f.Y, 2) : ints(f.Y, 2, 0, 1);
  return Call{{floats(f.X, 1), out}, [](const Ptrs& p) { Op(p.f(0), p.f(1), kRows, kCols); }};
}
template <void (*Op)(const float*, std::int32_t*, std::int64_t, std::int64_t)>
Call row_int_op() {
  // These kernels leave one int32 for each row, so the record of a row fold serves them unchanged.
  const nr::RowsFootprint f = nr::row_fold_footprint(kRows, kCols);
  return Call{{floats(f.X, 1), ints(f.Y, 2, 0, 1)}, [](const Ptrs& p) { Op(p.f(0), p.i32(1), kRows, kCols); }};
}

const Case kNeighbors[] = {
    {"unary",
     [] {
       const nh::UnaryFootprint f = nh::unary_footprint(kCells);
       return Call{{floats(f.in, 1), floats(f.out, 2)},
                   [](const Ptrs& p) { nh::op_unary(p.f(0), p.f(1), kCells, 1, 0.5f, 0.25f); }};
     }},
    {"lof_score",
     [] {
       // k * n = 160000 neighbour indices are drawn from 0 to m = 50, the length of the reference
       // buffer, so they repeat heavily; that is harmless for a buffer that is only read. The
       // densities start at 0.5, which keeps their quotients finite.
       constexpr std::int64_t n = 40000, k = 4, m = 50;
       const nh::LofScoreFootprint f = nh::lof_score_footprint(k, n);
       // ref_lrd has no count in the record: the binding lists it from the indices it reaches.
       return Call{{ints(f.idx, 1, 0, m), floats(core::reads(m), 2, 0.5f, 2.0f), floats(f.lrd, 3, 0.5f, 2.0f),
                    floats(f.score, 4)},
                   [](const Ptrs& p) { nh::op_lof_score(p.i32(0), p.f(1), p.f(2), p.f(3), k, n); }};
     }},
    {"softmax", [] { return row_op<nr::op_softmax>(nr::row_map_footprint(kRows, kCols), 0); }},
    {"log_softmax", [] { return row_op<nr::op_log_softmax>(nr::row_map_footprint(kRows, kCols), 0); }},
    {"row_normalize", [] { return row_op<nr::op_row_normalize>(nr::row_map_footprint(kRows, kCols), 0); }},
    {"rowsum", [] { return row_op<nr::op_rowsum>(nr::row_fold_footprint(kRows, kCols), 0); }},
    {"colsum", [] { return row_op<nr::op_colsum>(nr::col_fold_footprint(kRows, kCols), 0); }},
    {"row_argmax", [] { return row_int_op<nr::op_row_argmax>(); }},
    {"row_all_zero", [] { return row_int_op<nr::op_row_all_zero>(); }},
    {"nc_shrink",
     [] {
       // The three sizes differ, and so do their products: n * d = 150000, k * d = 100000 and n *
       // k = 60000. An extent built from the wrong pair therefore has the wrong length.
       constexpr std::int64_t n = 300, d = 500, k = 200;
       const nc::NcShrinkFootprint f = nc::nc_shrink_footprint(n, d, k);
       // The third and fourth buffers stay well above zero, so that dividing by them or taking a
       // root gives finite values.
       return Call{{floats(f.X, 1), floats(f.C, 2), floats(f.N, 3, 1.0f, 9.0f), floats(f.s, 4, 0.5f, 1.5f),
                    floats(f.R, 5), floats(f.D, 6)},
                   [](const Ptrs& p) {
                     nc::op_nc_shrink(p.f(0), p.f(1), p.f(2), p.f(3), p.f(4), p.f(5), n, d, k, 1, 0.1f, 0.3f);
                   }};
     }},
    {"nc_shrink_d",
     [] {
       constexpr std::int64_t n = 300, d = 500, k = 200;
       // This record is made from d and k alone, although the kernel is also given n, so no extent
       // of this form can depend on the number of rows.
       const nc::NcShrinkFootprint f = nc::nc_shrink_d_footprint(d, k);
       return Call{{floats(f.X, 1), floats(f.C, 2), floats(f.N, 3, 1.0f, 9.0f), floats(f.s, 4, 0.5f, 1.5f),
                    floats(f.R, 5), floats(f.D, 6)},
                   [](const Ptrs& p) {
                     nc::op_nc_shrink_d(p.f(0), p.f(1), p.f(2), p.f(3), p.f(4), p.f(5), n, d, k, 1, 0.1f, 0.3f);
                   }};
     }},
    {"p2v_mask_value",
     [] {
       const p2v::P2vMapFootprint f = p2v::p2v_map_footprint(kCells);
       return Call{{floats(f.x, 1), floats(f.res, 2)},
                   [](const Ptrs& p) { p2v::op_p2v_mask_value(p.f(0), p.f(1), kCells, 0.5f); }};
     }},
    {"p2v_sign_label",
     [] {
       // The record of the float map above also serves this int32 result, as both take four bytes
       // an element.
       const p2v::P2vMapFootprint f = p2v::p2v_map_footprint(kCells);
       return Call{{floats(f.x, 1), ints(f.res, 2, 0, 9)},
                   [](const Ptrs& p) { p2v::op_p2v_sign_label(p.f(0), p.i32(1), kCells, 1, 0.25f); }};
     }},
    {"p2v_zero_cols",
     [] {
       // One flag stands for a whole column, so eight flags steer all 25000 rows. Drawing them
       // from 0 to 2 allows zeros as well as ones.
       constexpr std::int64_t n = 25000, d = 8;
       const p2v::P2vZeroColsFootprint f = p2v::p2v_zero_cols_footprint(n, d);
       return Call{{floats(f.x, 1), ints(f.flags, 2, 0, 2), floats(f.res, 3)},
                   [](const Ptrs& p) { p2v::op_p2v_zero_cols(p.f(0), p.i32(1), p.f(2), n, d); }};
     }},
    {"ls_laplacian",
     [] {
       // 400 * 400 = 160000 cells. A degree is a sum over many cells of the matrix, so if the
       // output lies over the input, the sums must be formed before the cells they need are
       // overwritten.
       constexpr std::int64_t n = 400;
       const nh::LsLaplacianFootprint f = nh::ls_laplacian_footprint(n);
       return Call{{floats(f.A, 1, 0.0f, 1.0f), floats(f.L, 2)}, [](const Ptrs& p) { nh::op_ls_laplacian(p.f(0), p.f(1), n); }};
     }},
    {"ls_laplacian_deg",
     [] {
       constexpr std::int64_t n = 400;
       const nh::LsLaplacianDegFootprint f = nh::ls_laplacian_deg_footprint(n);
       // The second buffer is drawn on its own from 1 to 4 and does not hold the sums of this
       // matrix. The case is about extents and lanes, not about a meaningful Laplacian.
       return Call{{floats(f.A, 1, 0.0f, 1.0f), floats(f.d, 2, 1.0f, 4.0f), floats(f.L, 3)},
                   [](const Ptrs& p) { nh::op_ls_laplacian_deg(p.f(0), p.f(1), p.f(2), n); }};
     }},
    {"lp_clamp",
     [] {
       constexpr std::int64_t n = 20000, c = 6;
       const nh::LpClampFootprint f = nh::lp_clamp_footprint(n, c);
       // The mask is drawn from 0 to 2, so it holds zeros as well as ones and the kernel meets
       // both kinds of entry.
       return Call{{floats(f.P, 1, 0.0f, 1.0f), floats(f.Y, 2, 0.0f, 1.0f), ints(f.mask, 3, 0, 2), floats(f.out, 4)},
                   [](const Ptrs& p) { nh::op_lp_clamp(p.f(0), p.f(1), p.i32(2), p.f(3), n, c); }};
     }},
    {"ls_clamp",
     [] {
       const nh::LsClampFootprint f = nh::ls_clamp_footprint(kCells);
       return Call{{floats(f.X, 1), floats(f.Y, 2), floats(f.out, 3)},
                   [](const Ptrs& p) { nh::op_ls_clamp(p.f(0), p.f(1), p.f(2), kCells, 0.3f); }};
     }},
    {"pagerank_step",
     [] {
       // The matrix has 600 * 600 = 360000 cells and a vector only 600, so an extent that confused
       // the two would be wrong by a factor of 600.
       constexpr std::int64_t n = 600;
       const nh::PagerankStepFootprint f = nh::pagerank_step_footprint(n);
       return Call{{floats(f.P, 1, 0.0f, 0.01f), floats(f.x, 2, 0.0f, 0.01f), floats(f.v, 3, 0.0f, 0.01f),
                    floats(f.w, 4, 0.0f, 1.0f), ints(f.mask, 5, 0, 2), floats(f.out, 6)},
                   [](const Ptrs& p) { nh::op_pagerank_step(p.f(0), p.f(1), p.f(2), p.f(3), p.i32(4), p.f(5), n, 0.85f); }};
     }},
    {"skew_weights",
     [] {
       const ka::SkewWeightsFootprint f = ka::skew_weights_footprint(kCells);
       // The input stays between 0.01 and 0.99, off the ends 0 and 1, where the inverse of a
       // distribution function can be infinite.
       return Call{{floats(f.U, 1, 0.01f, 0.99f), floats(f.W, 2)}, [](const Ptrs& p) { ka::op_skew_weights(p.f(0), p.f(1), kCells); }};
     }},
    {"kpca_center",
     [] {
       // R and C differ, so a vector extent that used the wrong one would be 100 elements too long
       // or too short. The product, 200000 cells, could not show such a swap.
       constexpr std::int64_t R = 400, C = 500;
       const kp::KpcaCenterFootprint f = kp::kpca_center_footprint(R, C);
       return Call{{floats(f.K, 1), floats(f.cm, 2), floats(f.rm, 3), floats(f.g, 4), floats(f.out, 5)},
                   [](const Ptrs& p) { kp::op_kpca_center(p.f(0), p.f(1), p.f(2), p.f(3), p.f(4), R, C); }};
     }},
    {"scale_div",
     [] {
       const kp::ScaleDivFootprint f = kp::scale_div_footprint(kCells);
       return Call{{floats(f.x, 1), floats(f.out, 2)}, [](const Ptrs& p) { kp::op_scale_div(p.f(0), p.f(1), kCells, 3.0f); }};
     }},
    {"kpca_alpha_scale",
     [] {
       constexpr std::int64_t R = 400, C = 500;
       const kp::KpcaAlphaScaleFootprint f = kp::kpca_alpha_scale_footprint(R, C);
       // lam is drawn from -0.5 to 2, so it holds values of both signs, and a branch on the sign
       // is taken both ways.
       return Call{{floats(f.A, 1), floats(f.lam, 2, -0.5f, 2.0f), floats(f.out, 3)},
                   [](const Ptrs& p) { kp::op_kpca_alpha_scale(p.f(0), p.f(1), p.f(2), R, C, 1); }};
     }},
};
INSTANTIATE_TEST_SUITE_P(Neighbors, FootprintGuards, ::testing::ValuesIn(kNeighbors), case_name);

// ---- Core predictions, model selection, centring and the decomposition sums ----------------

std::int64_t tasks_for(std::int64_t rows) { return core::host_task_count(rows); }

// Wraps a raw pointer as a span of n elements; n has to be the buffer's own count, since the
// pointer carries none. Inputs are written all<const float>, because deducing T from a float*
// would give a writable span.
template <class T>
std::span<T> all(T* p, std::int64_t n) {
  return {p, static_cast<std::size_t>(n)};
}

const Case kCore[] = {
    {"gemm_nt",
     [] {
       // n equals k, so the output has 64 * 24 = 1536 cells, as many as the first input, and can
       // be laid exactly over it. With different values the two sizes would no longer match.
       constexpr std::int64_t m = 64, n = 24, k = 24;
       const core::GemmNtFootprint f = core::gemm_nt_footprint(m, n, k);
       Call c{{floats(f.A, 1), floats(f.B, 2), floats(f.C, 3)},
              [](const Ptrs& p) { core::host_gemm_nt_into(p.f(0), p.f(1), p.f(2), m, n, k, tasks_for(m)); }};
       c.in_order = {{2, 0}};  // C over A: each row's cells read the row as its earlier cells left it
       return c;
     }},
    {"gemm_nt_plain",
     [] {
       // The sizes and the record are those of the case above and only the last kernel argument
       // differs, so both forms are held to the same extents and the same in-order pair.
       constexpr std::int64_t m = 64, n = 24, k = 24;
       const core::GemmNtFootprint f = core::gemm_nt_footprint(m, n, k);
       Call c{{floats(f.A, 1), floats(f.B, 2), floats(f.C, 3)},
              [](const Ptrs& p) { core::host_gemm_nt_into(p.f(0), p.f(1), p.f(2), m, n, k, tasks_for(m), true); }};
       c.in_order = {{2, 0}};
       return c;
     }},
    {"ols_predict",
     [] {
       // With one feature the input has 64 cells, as many as the output, so the output can lie
       // exactly over it.
       constexpr std::int64_t n = 64, F = 1;
       const core::OlsPredictFootprint f = core::ols_predict_footprint(n, F);
       return Call{{floats(f.X, 1), floats(f.coefficients, 2), floats(f.out, 3)},
                   [](const Ptrs& p) { core::host_ols_predict_into(p.f(0), p.f(1), p.f(2), n, F, 0.5f, tasks_for(n)); }};
     }},
    {"ols_predict_wide",
     [] {
       // 64 * 9 = 576 input cells against 64 outputs. Nine is also one more than a group of eight,
       // so a loop that works in eights has a remainder to deal with.
       constexpr std::int64_t n = 64, F = 9;
       const core::OlsPredictFootprint f = core::ols_predict_footprint(n, F);
       return Call{{floats(f.X, 1), floats(f.coefficients, 2), floats(f.out, 3)},
                   [](const Ptrs& p) { core::host_ols_predict_into(p.f(0), p.f(1), p.f(2), n, F, 0.5f, tasks_for(n)); }};
     }},
    {"qn_decision",
     [] {
       constexpr std::int64_t n = 64, F = 1;
       // The flag is an argument of the record, so it must match the one passed to the kernel
       // below; otherwise the guarded blocks describe the other form.
       const core::QnDecisionFootprint f = core::qn_decision_footprint(n, F, true);
       return Call{{floats(f.X, 1), floats(f.weights, 2), floats(f.out, 3)},
                   [](const Ptrs& p) { core::host_qn_decision_into(p.f(0), p.f(1), p.f(2), n, F, true, tasks_for(n)); }};
     }},
    {"qn_decision_multi",
     [] {
       // F and C are equal, so a row of scores is as long as a row of input, 64 * 5 = 320 cells in
       // all, and can lie exactly on it.
       constexpr std::int64_t n = 64, F = 5, C = 5;
       const core::QnDecisionMultiFootprint f = core::qn_decision_multi_footprint(n, F, C, true);
       Call c{{floats(f.X, 1), floats(f.weights, 2), floats(f.out, 3)}, [](const Ptrs& p) {
                core::host_qn_decision_multi_into(p.f(0), p.f(1), p.f(2), n, F, C, true, tasks_for(n));
              }};
       c.in_order = {{2, 0}};  // out over X: the chains read the row as its earlier scores left it
       return c;
     }},
    {"pca_transform",
     [] {
       // Equal F and K make the output as large as the first input, 64 * 12 = 768 cells. Unlike
       // the cases on either side, this one lists no in-order pair.
       constexpr std::int64_t n = 64, F = 12, K = 12;
       const core::PcaTransformFootprint f = core::pca_transform_footprint(n, F, K);
       return Call{{floats(f.X, 1), floats(f.mean, 2), floats(f.components, 3), floats(f.out, 4)}, [](const Ptrs& p) {
                     core::host_pca_transform_into(p.f(0), p.f(1), p.f(2), p.f(3), n, F, K, tasks_for(n));
                   }};
     }},
    {"inverse_transform",
     [] {
       constexpr std::int64_t n = 64, F = 12, K = 12;
       const core::InverseTransformFootprint f = core::inverse_transform_footprint(n, F, K, true);
       Call c{{floats(f.Z, 1), floats(f.components, 2), floats(f.mean, 3), floats(f.out, 4)}, [](const Ptrs& p) {
                // The components and the mean go in as spans, so their lengths are stated here: 12
                // * 12 = 144 cells and 12. They have to agree with the record, which takes the
                // same sizes and the same true flag.
                core::host_inverse_transform_into(p.f(0), all(p.f(1), K * F), all(p.f(2), F), p.f(3), n, F, K, true,
                                                  tasks_for(n));
              }};
       c.in_order = {{3, 0}};  // out over Z: the chains read the row as its earlier cells left it
       return c;
     }},
    {"grove_predict",
     [] {
       // Two features and two outputs make the input and the output the same size, 4000 * 2 = 8000
       // floats each, so one can lie exactly over the other.
       constexpr std::int64_t rows = 4000, F = 2, outputs = 2;
       const core::HostGrovePredictFootprint f = core::host_grove_predict_footprint(rows, F, outputs);
       // The offsets 0, 3, 6 give each stump three nodes: a root and two leaves marked by -1. The
       // last array holds two values for each node, zeros at the roots, then 1.5 and -2.0 at the
       // first leaf and 0.25 and 3.0 at the second. The forest is built inside the run, so only
       // rows and output are guarded buffers.
       return Call{{floats(f.rows, 1), floats(f.output, 2)}, [](const Ptrs& p) {
                     // Two stumps, on either feature.
                     const core::HostGroveForest forest({0, 3, 6}, {0, 0, 0, 1, 0, 0}, {0.1f, 0.0f, 0.0f, -0.3f, 0.0f, 0.0f},
                                                        {1, -1, -1, 1, -1, -1},
                                                        {0, 0, 1.5f, -2.0f, 0.25f, 3.0f, 0, 0, -1.0f, 0.5f, 2.0f, -0.75f}, F,
                                                        outputs);
                     forest.predict_into<false>(p.f(0), p.f(1), rows, F, outputs, 0, false);
                   }};
     }},
    {"proba_column",
     [] {
       constexpr std::int64_t rows = 40000, cols = 3;
       const core::msel_host::ProbaColumnFootprint f = core::msel_host::proba_column_footprint(1, rows, cols);
       // The source extent counts bytes, since the kernel takes either float width. It is filled
       // with 40000 * 3 float64 values, 960000 bytes. The 1 after p.v(0) selects float64 and must
       // match the 1 given to the record.
       Call c{{bytes_of(f.src, 1, doubles(core::reads(rows * cols), 1)), floats(f.dst, 2)},
              [](const Ptrs& p) { core::msel_host::host_proba_column(p.v(0), 1, rows, cols, 1, p.f(1)); }};
       c.min_tasks = 0;  // one loop on the calling thread
       return c;
     }},
    {"proba_column_f32_one_column",
     [] {
       constexpr std::int64_t rows = 40000, cols = 1;
       const core::msel_host::ProbaColumnFootprint f = core::msel_host::proba_column_footprint(0, rows, cols);
       // Kind 0 is float32. A single such column takes 160000 bytes, exactly what dst takes, so
       // dst can lie over the whole source.
       Call c{{bytes_of(f.src, 1, floats(core::reads(rows), 1)), floats(f.dst, 2)},
              [](const Ptrs& p) { core::msel_host::host_proba_column(p.v(0), 0, rows, cols, 0, p.f(1)); }};
       c.min_tasks = 0;
       return c;
     }},
    {"center",
     [] {
       // 1100 * 1000 = 1100000 is only just above 1048576: cutting the rows to 1048 would bring
       // the case below the split.
       constexpr std::int64_t rows = 1100, cols = 1000;  // rows split above 2^20 elements
       const gh::CenterFootprint f = gh::center_footprint(rows, cols);
       return Call{{floats(f.x, 1), floats(f.mean, 2), floats(f.out, 3)},
                   [](const Ptrs& p) { gh::center_on_cpu(p.f(0), p.f(1), p.f(2), rows, cols); }};
     }},
    {"scale_rows",
     [] {
       constexpr std::int64_t rows = 1100, cols = 1000;
       // The rows and columns differ, so a vector extent that took the wrong one of them would be
       // 100 elements off.
       const gh::ScaleRowsFootprint f = gh::scale_rows_footprint(rows, cols);
       return Call{{floats(f.x, 1), floats(f.s, 2), floats(f.out, 3)},
                   [](const Ptrs& p) { gh::scale_rows_on_cpu(p.f(0), p.f(1), p.f(2), rows, cols); }};
     }},
    {"xdecomp_colsum",
     [] {
       // Each of the 40 sums runs over all 9000 rows, so workers that share out the rows all
       // contribute to the same outputs. The row sums below have an output for each row and no
       // such sharing.
       constexpr std::int64_t rows = 9000, cols = 40;
       const XDecomp::ColsumFootprint f = XDecomp::colsum_footprint(rows, cols);
       return Call{{floats(f.X, 1), floats(f.out, 2)},
                   [](const Ptrs& p) { XDecomp::colsum(all<const float>(p.f(0), rows * cols), all(p.f(1), cols), rows, cols); }};
     }},
    {"xdecomp_rowsum",
     [] {
       constexpr std::int64_t rows = 9000, cols = 40;
       const XDecomp::RowsumFootprint f = XDecomp::rowsum_footprint(rows, cols);
       return Call{{floats(f.X, 1), floats(f.out, 2)},
                   [](const Ptrs& p) { XDecomp::rowsum(all<const float>(p.f(0), rows * cols), all(p.f(1), rows), rows, cols); }};
     }},
    {"xdecomp_rowsum_one_column",
     [] {
       // With one column there is a sum for each cell, so the output is as long as the input,
       // 90000 floats, and can lie exactly over it.
       constexpr std::int64_t rows = 90000, cols = 1;
       const XDecomp::RowsumFootprint f = XDecomp::rowsum_footprint(rows, cols);
       return Call{{floats(f.X, 1), floats(f.out, 2)},
                   [](const Ptrs& p) { XDecomp::rowsum(all<const float>(p.f(0), rows * cols), all(p.f(1), rows), rows, cols); }};
     }},
    {"xdecomp_ew_lanes",
     [] {
       constexpr std::int64_t n = 100000, width = 50;
       // n counts cells and not rows: 100000 / 50 = 2000 rows. The two zeros are the broadcast
       // kinds of the second and third operand, which the kernel takes again right behind each
       // pointer.
       const XDecomp::EwFootprint f = XDecomp::ew_footprint(n, width, 0, 0);
       return Call{{floats(f.a, 1), floats(f.b, 2), floats(f.c, 3), floats(f.out, 4)}, [](const Ptrs& p) {
                     XDecomp::ew(0, p.f(0), p.f(1), 0, p.f(2), 0, p.f(3), n, width, 0.5f);
                   }};
     }},
    {"xdecomp_ew_broadcast",
     [] {
       constexpr std::int64_t n = 100000, width = 50;
       // Kinds 1 and 2 are given in the order of the operands. Swapped in one place only, they
       // would give each block the extent meant for the other operand.
       const XDecomp::EwFootprint f = XDecomp::ew_footprint(n, width, 1, 2);
       return Call{{floats(f.a, 1), floats(f.b, 2), floats(f.c, 3), floats(f.out, 4)}, [](const Ptrs& p) {
                     XDecomp::ew(5, p.f(0), p.f(1), 1, p.f(2), 2, p.f(3), n, width, 0.5f);
                   }};
     }},
    {"xdecomp_ew_cell",
     [] {
       constexpr std::int64_t n = 100000, width = 50;
       // Kind 3 applies to the second operand only, and the third keeps kind 0, so each operand's
       // extent has to follow its own kind.
       const XDecomp::EwFootprint f = XDecomp::ew_footprint(n, width, 3, 0);
       return Call{{floats(f.a, 1), floats(f.b, 2), floats(f.c, 3), floats(f.out, 4)}, [](const Ptrs& p) {
                     XDecomp::ew(2, p.f(0), p.f(1), 3, p.f(2), 0, p.f(3), n, width, 0.5f);
                   }};
     }},
    {"xdecomp_absmax_rows",
     [] {
       constexpr std::int64_t rows = 9000, cols = 40;
       // false asks for one result per row, so the span around the output below has 9000 elements.
       const XDecomp::AbsmaxSignFootprint f = XDecomp::absmax_sign_footprint(rows, cols, false);
       return Call{{floats(f.x, 1), floats(f.out, 2)}, [](const Ptrs& p) {
                     XDecomp::absmax_sign(all<const float>(p.f(0), rows * cols), all(p.f(1), rows), rows, cols, false);
                   }};
     }},
    {"xdecomp_absmax_rows_one_column",
     [] {
       // One column leaves as many results as cells, 90000, so the output can lie exactly over the
       // input, which 40 columns do not allow.
       constexpr std::int64_t rows = 90000, cols = 1;
       const XDecomp::AbsmaxSignFootprint f = XDecomp::absmax_sign_footprint(rows, cols, false);
       return Call{{floats(f.x, 1), floats(f.out, 2)}, [](const Ptrs& p) {
                     XDecomp::absmax_sign(all<const float>(p.f(0), rows * cols), all(p.f(1), rows), rows, cols, false);
                   }};
     }},
    {"xdecomp_absmax_columns",
     [] {
       constexpr std::int64_t rows = 900, cols = 400;
       // true asks for one result per column, so the output span has 400 elements. 900 * 400 gives
       // the same 360000 cells as the row case.
       const XDecomp::AbsmaxSignFootprint f = XDecomp::absmax_sign_footprint(rows, cols, true);
       return Call{{floats(f.x, 1), floats(f.out, 2)}, [](const Ptrs& p) {
                     XDecomp::absmax_sign(all<const float>(p.f(0), rows * cols), all(p.f(1), cols), rows, cols, true);
                   }};
     }},
};
INSTANTIATE_TEST_SUITE_P(CoreAndDecomposition, FootprintGuards, ::testing::ValuesIn(kCore), case_name);

// ---- Sequence and training optimizers and norms, tree tools, shared binding helpers --------

// float64 values ascending from lo by steps in (0, 1].
Buf ascending(const core::Extent& e, std::uint32_t seed, double lo) {
  // The filler gets the block as raw bytes and n as a count of elements; the 8 is the size of one
  // element. The capture is by value because the Buf outlives this call.
  return {e, 8, [=](unsigned char* p, std::int64_t n) {
            std::mt19937 g(seed);
            std::uniform_real_distribution<double> u(0.0, 1.0);
            double v = lo;
            for (std::int64_t i = 0; i < n; ++i) {
              // u is at least 0 and below 1, so the step 1 - u is above 0 and at most 1. Adding u
              // itself could add nothing and repeat a value, leaving two equal knots and an
              // interval of zero width.
              v += 1.0 - u(g);
              // p points at bytes, so the value is copied in with memcpy, which needs no double
              // object and no alignment at that place.
              std::memcpy(p + 8 * i, &v, 8);
            }
          }};
}

// float32 class codes in [0, k).
Buf class_codes(const core::Extent& e, std::uint32_t seed, std::int64_t k) {
  return {e, 4, [=](unsigned char* p, std::int64_t n) {
            std::mt19937 g(seed);
            for (std::int64_t i = 0; i < n; ++i) {
              // The remainder is a whole number below k, which a float32 holds exactly for small
              // k: k = 3 gives 0.0, 1.0 or 2.0. k must be above zero, since a remainder by zero is
              // undefined.
              const auto v = static_cast<float>(g() % static_cast<std::uint32_t>(k));
              std::memcpy(p + 4 * i, &v, 4);
            }
          }};
}

// A kernel whose loop runs on the calling thread: its extents and lanes are checked, the
// split is not.
Call serial(Call c) {
  // Zero lifts the demand for a minimum number of tasks; the rest of the Call stays as it was
  // built.
  c.min_tasks = 0;
  return c;
}

Call opt_step_case(const rec::OptConfig& cfg) {
  // The record depends on cfg, so each state buffer gets the extent that this kind of step uses.
  // The five buffers are listed and passed whatever the kind, which keeps their numbers fixed.
  const rec::OptStepFootprint f = rec::opt_step_footprint(cfg, kCells);
  // state2 and state3 are drawn from 0 to 1: in steps of the Adam family such states average
  // squares, and a negative value would give a NaN under the root.
  return Call{{floats(f.params, 1), floats(f.grads, 2), floats(f.state1, 3), floats(f.state2, 4, 0.0f, 1.0f),
               floats(f.state3, 5, 0.0f, 1.0f)},
              [cfg](const Ptrs& p) {
                // The executor and the OptState are made anew in each run, so nothing they hold
                // carries over from one run to the next.
                deruzo::sequence::exec::HostExec ex;
                rec::opt_step(ex, cfg, rec::OptState{}, 1, 0.01f, p.f(0), p.f(1), p.f(2), p.f(3), p.f(4), kCells);
              }};
}

const Case kTrainingAndHelpers[] = {
    {"opt_step_adam", [] { return opt_step_case({.kind = 1, .flag = 0, .c0 = 0.9f, .c1 = 0.999f, .c2 = 1e-8f}); }},
    {"opt_step_all_states",
     [] { return opt_step_case({.kind = 3, .flag = 1, .c0 = 0.9f, .c1 = 0.999f, .c2 = 1e-8f, .c3 = 0.01f, .c4 = 0.5f}); }},
    {"opt_step_sgd", [] { return opt_step_case({.kind = 0, .flag = 0, .c0 = 0.0f}); }},
    {"lamb_core",
     [] {
       constexpr std::int64_t N = 100000;
       const deruzo::sequence::adafactor::LambCoreFootprint f = deruzo::sequence::adafactor::lamb_core_footprint(N);
       return Call{{floats(f.params, 1), floats(f.grads, 2), floats(f.exp_avg, 3), floats(f.exp_avg_sq, 4, 0.0f, 1.0f)},
                   [](const Ptrs& p) {
                     namespace af = deruzo::sequence::adafactor;
                     // Three offsets bound two tensors, of 30000 and 70000 elements. The n = 2
                     // below has to agree with them, and the last offset with N, the size given to
                     // the record.
                     const af::LambTable table = af::lamb_table({0, 30000, N});
                     deruzo::sequence::exec::HostExec ex;
                     const std::int64_t n = 2;
                     // The braces set the members to zero first, so a pointer that is not assigned
                     // below starts as null and not as a random address.
                     af::LambBuffers b{};
                     b.params = p.f(0);
                     b.grads = p.f(1);
                     b.exp_avg = p.f(2);
                     b.exp_avg_sq = p.f(3);
                     // Called once the four pointers are set and before lamb_core, which takes the
                     // same b. Only those four caller buffers are in the record, so the scratch is
                     // not among the guarded blocks.
                     af::lamb_scratch(ex, table, N, n, b);
                     const af::LambScalars s{.lr = 0.01f, .beta1 = 0.9f, .beta2 = 0.999f, .eps = 1e-6f, .weight_decay = 0.01f,
                                             .max_grad_norm = 1.0f, .bc1 = 1.0f, .bc2 = 1.0f};
                     af::lamb_core(ex, b, N, n, table.blocks, 0, s);
                   }};
     }},
    {"rms_norm_forward",
     [] {
       constexpr std::int64_t rows = 4000, cols = 24;
       const so::RmsNormForwardFootprint f = so::rms_norm_forward_footprint(rows, cols);
       return Call{{floats(f.x, 1), floats(f.w, 2), floats(f.y, 3)}, [](const Ptrs& p) {
                     so::host_samba_rms_norm_forward_into(all<const float>(p.f(0), rows * cols), all<const float>(p.f(1), cols),
                                                          rows, cols, 1e-5f, all(p.f(2), rows * cols));
                   }};
     }},
    {"rms_norm_backward",
     [] {
       constexpr std::int64_t rows = 4000, cols = 24;
       const so::RmsNormBackwardFootprint f = so::rms_norm_backward_footprint(rows, cols);
       return Call{{floats(f.dY, 1), floats(f.x, 2), floats(f.w, 3), floats(f.dx, 4), floats(f.dw, 5)},
                   [](const Ptrs& p) {
                     // The weight gradient comes back as a vector instead of through a pointer. It
                     // is copied into buffer 4 so that its extent in the record is touched as
                     // well; the vector must hold at least cols floats.
                     const std::vector<float> dw = so::host_samba_rms_norm_backward_into(
                         all<const float>(p.f(0), rows * cols), all<const float>(p.f(1), rows * cols),
                         all<const float>(p.f(2), cols), rows, cols, 1e-5f, all(p.f(3), rows * cols));
                     std::memcpy(p.f(4), dw.data(), sizeof(float) * cols);  // the caller stores dw after dx
                   }};
     }},
    {"trees_gather_i32",
     [] {
       constexpr std::int64_t src_n = 300, n = kCells;
       const xt::GatherI32Footprint f = xt::gather_i32_footprint(src_n, n);
       // The indices are drawn from 0 to 300, the length of the source, so the case runs the
       // gather itself and not its handling of a bad index.
       return serial(Call{{ints(f.src, 1, -50, 50), ints(f.idx, 2, 0, src_n), ints(f.out, 3, 0, 1)},
                   [](const Ptrs& p) { xt::gather_i32(p.i32(0), src_n, p.i32(1), n, p.i32(2)); }});
     }},
    {"trees_gradients_binary",
     [] {
       // The record takes the kind and then k, while the kernel takes k last, behind the outputs.
       // Both are 1 here, so a swap would not show; the multiclass case, with 2 and 3, tells them
       // apart.
       const xt::GradientsFootprint f = xt::gradients_footprint(kCells, 1, 1);
       return Call{{doubles(f.raw, 1), floats(f.targets, 2, 0.0f, 1.0f), doubles(f.grad, 3), doubles(f.hess, 4),
                    floats(f.neg_grad, 5)},
                   [](const Ptrs& p) { xt::gradients(p.d(0), p.f(1), kCells, 1, p.d(2), p.d(3), p.f(4), 1); }};
     }},
    {"trees_gradients_multiclass",
     [] {
       // 44000 * 3 = 132000 cells, only just above 131072; 43000 rows would give 129000 and fall
       // below it.
       constexpr std::int64_t n = 44000, k = 3;  // n·k past the split weight
       const xt::GradientsFootprint f = xt::gradients_footprint(n, 2, k);
       // A multiclass target names one of the k columns, so it has to be a whole code. The uniform
       // floats used for the binary case would not name one.
       return Call{{doubles(f.raw, 1), class_codes(f.targets, 2, k), doubles(f.grad, 3), doubles(f.hess, 4),
                    floats(f.neg_grad, 5)},
                   [](const Ptrs& p) { xt::gradients(p.d(0), p.f(1), n, 2, p.d(2), p.d(3), p.f(4), k); }};
     }},
    {"trees_class_rows",
     [] {
       constexpr std::int64_t n = kCells, k = 7;
       const xg::ClassRowsHostFootprint f = xg::class_rows_host_footprint(n, k);
       // The codes are drawn from 0 to k = 7, the length of the table they select from. The table
       // is filled as int32 and read as uint32, which have the same width.
       return Call{{ints(f.codes, 1, 0, k), ints(f.table, 2, -9, 9), ints(f.out, 3, 0, 1)}, [](const Ptrs& p) {
                     xg::class_rows_host(p.i32(0), n, k, static_cast<const std::uint32_t*>(p.v(1)),
                                         static_cast<std::uint32_t*>(p.v(2)));
                   }};
     }},
    {"trees_isotonic_predict",
     [] {
       constexpr std::int64_t k = 40, m = kCells;
       const xt::IsotonicPredictStridedFootprint f = xt::isotonic_predict_strided_footprint(k, m);
       // The knots start from -20 and rise by at most 1 at each of 40 steps, so the last is at
       // most 20. Queries from -25 to 25 can therefore fall before the first knot, between knots
       // and after the last.
       return Call{{ascending(f.kx, 1, -20.0), ascending(f.ky, 2, 0.0), doubles(f.x, 3, -25.0, 25.0), doubles(f.out, 4)},
                   [](const Ptrs& p) { xt::isotonic_predict_strided(p.d(0), p.d(1), k, p.d(2), 1, m, p.d(3), 1); }};
     }},
    // The row and value loops split from 131072 cells: these sizes give four tasks.
    {"trees_softmax_rows",
     [] {
       constexpr std::int64_t rows = 40000, cols = 5;
       // The kernel works in place, so the record has one field and there is no separate output to
       // lay over an input.
       const xt::RowsInPlaceFootprint f = xt::rows_in_place_footprint(rows, cols);
       return Call{{doubles(f.buf, 1, -30.0, 30.0)}, [](const Ptrs& p) { xt::softmax_rows(p.d(0), rows, cols); }};
     }},
    {"trees_normalize_rows",
     [] {
       constexpr std::int64_t rows = 40000, cols = 5;
       const xt::RowsInPlaceFootprint f = xt::rows_in_place_footprint(rows, cols);
       // Values from 0.1 to 2 keep the sum of a row of five at 0.5 or more, so dividing by it
       // stays finite.
       return Call{{doubles(f.buf, 1, 0.1, 2.0)}, [](const Ptrs& p) { xt::normalize_rows(p.d(0), rows, cols); }};
     }},
    {"trees_platt_apply",
     [] {
       constexpr std::int64_t n = 200000;
       const xt::PlattApplyFootprint f = xt::platt_apply_footprint(n);
       return Call{{doubles(f.scores, 1, -8.0, 8.0), doubles(f.out, 2)},
                   [](const Ptrs& p) { xt::platt_apply(p.d(0), 1, p.d(1), 1, n, -1.5, 0.25); }};
     }},
    // The tree tools' element and row loops split from 131072 steps (cells for the rows).
    {"trees_scale",
     [] {
       constexpr std::int64_t n = 200000;
       const xt::InPlaceFootprint f = xt::in_place_footprint(n);
       return Call{{doubles(f.buf, 1)}, [](const Ptrs& p) { xt::scale(p.d(0), n, 3.0); }};
     }},
    {"trees_logit",
     [] {
       constexpr std::int64_t n = 200000;
       const xt::InPlaceFootprint f = xt::in_place_footprint(n);
       // The values stay off 0 and 1, where the logit is infinite.
       return Call{{doubles(f.buf, 1, 0.01, 0.99)}, [](const Ptrs& p) { xt::logit(p.d(0), n); }};
     }},
    {"trees_complement_pairs",
     [] {
       constexpr std::int64_t n = 200000;
       // The kernel counts pairs and the record counts values, hence 2 * n = 400000. Passing n
       // would leave the second half of the pairs outside the block.
       const xt::InPlaceFootprint f = xt::in_place_footprint(2 * n);
       return Call{{doubles(f.buf, 1, 0.0, 1.0)}, [](const Ptrs& p) { xt::complement_pairs(p.d(0), n); }};
     }},
    {"trees_scale_to_f32",
     [] {
       constexpr std::int64_t n = 200000;
       const xt::MapFootprint f = xt::lane_map_footprint(n);
       // Value i is read at byte 8i and stored at byte 4i from the start of its buffer. If both
       // shared one start, a forward loop would stay behind its reads, but a second task starting
       // at value 100000 would store from byte 400000, where a first task still has to read value
       // 50000.
       return Call{{doubles(f.src, 1), floats(f.out, 2)}, [](const Ptrs& p) { xt::scale_to_f32(p.d(0), n, 2.0, p.f(1)); }};
     }},
    {"trees_class_priors",
     [] {
       constexpr std::int64_t k = 200000;
       const xt::MapFootprint f = xt::lane_map_footprint(k);
       // Here the output is the wider one. If it shared the source's start, storing value 1 at
       // bytes 8 to 15 would cover counts 2 and 3 before a forward loop had read them.
       return Call{{ints(f.src, 1, 0, 50), doubles(f.out, 2)}, [](const Ptrs& p) { xt::class_priors(p.i32(0), k, 40, p.d(1)); }};
     }},
    {"trees_positive_codes",
     [] {
       constexpr std::int64_t n = 200000;
       const xt::MapFootprint f = xt::lane_map_footprint(n);
       return Call{{doubles(f.src, 1), ints(f.out, 2, 0, 2)}, [](const Ptrs& p) { xt::positive_codes(p.d(0), n, p.i32(1)); }};
     }},
    {"trees_binary_proba",
     [] {
       constexpr std::int64_t n = 200000;
       const xt::MapFootprint f = xt::binary_proba_footprint(n);
       return Call{{floats(f.src, 1, 0.0f, 1.0f), doubles(f.out, 2)},
                   [](const Ptrs& p) { xt::binary_proba(p.f(0), n, p.d(1)); }};
     }},
    {"trees_fill_class_major",
     [] {
       constexpr std::int64_t n = 70000, k = 3;
       const xt::MapFootprint f = xt::fill_class_major_footprint(n, k);
       return Call{{doubles(f.src, 1), doubles(f.out, 2)}, [](const Ptrs& p) { xt::fill_class_major(p.d(0), n, k, p.d(1)); }};
     }},
    {"trees_argmax_rows", trees_argmax_rows<double>},
    {"trees_argmax_rows_f32", trees_argmax_rows<float>},
    {"trees_iota_i32",
     [] {
       constexpr std::int64_t n = 200000;
       const xt::FillFootprint f = xt::fill_footprint(n);
       return Call{{ints(f.out, 1, 0, 1)}, [](const Ptrs& p) { xt::iota_i32(p.i32(0), n); }};
     }},
    {"trees_put_f32",
     [] {
       constexpr std::int64_t offset = 3, n = 200000;
       const xt::MapFootprint f = xt::put_f32_footprint(offset, n);
       // The destination comes first in the kernel and second in the buffer list, hence p.f(1)
       // before p.f(0). With offset 3 the stores run from element 3 to element 200002, so the
       // output's extent has to allow for the offset.
       return Call{{floats(f.src, 1), floats(f.out, 2)}, [](const Ptrs& p) { xt::put_f32(p.f(1), offset, p.f(0), n); }};
     }},
    {"trees_column_f64",
     [] {
       constexpr std::int64_t n = 200000, width = 3;
       const xt::MapFootprint f = xt::column_f64_footprint(n, width);
       return Call{{doubles(f.src, 1), doubles(f.out, 2)},
                   [](const Ptrs& p) { xt::column_f64(p.d(0), n, width, 2, p.d(1)); }};
     }},
    {"trees_transpose", trees_transpose<double>},
    {"trees_transpose_f32", trees_transpose<float>},
    {"trees_mul_f32",
     [] {
       constexpr std::int64_t n = 200000;
       const xt::MulF32Footprint f = xt::mul_f32_footprint(n);
       // Both inputs and the output have the same length and width, so the output can lie exactly
       // over either input.
       return Call{{floats(f.a, 1), floats(f.b, 2), floats(f.out, 3)},
                   [](const Ptrs& p) { xt::mul_f32(p.f(0), p.f(1), n, p.f(2)); }};
     }},
    {"trees_accumulate",
     [] {
       constexpr std::int64_t n = 200000;
       const xt::AccumulateFootprint f = xt::accumulate_footprint(n);
       // acc is read and then stored, so its starting values matter and are real data, not just
       // filler.
       return Call{{doubles(f.acc, 1), floats(f.src, 2)}, [](const Ptrs& p) { xt::accumulate(p.d(0), p.f(1), n, 0.5); }};
     }},
    {"trees_indicator_codes",
     [] {
       constexpr std::int64_t n = 200000;
       const xt::IndicatorCodesFootprint f = xt::indicator_codes_footprint(n);
       // One pass fills two outputs of different widths, int32 and float64. Codes from 0 to 3
       // include the 1 that the kernel is asked about as well as others, so both answers occur.
       return Call{{ints(f.codes, 1, 0, 3), ints(f.out, 2, 0, 1), doubles(f.out_f64, 3)},
                   [](const Ptrs& p) { xt::indicator_codes(p.i32(0), n, 1, p.i32(1), p.d(2)); }};
     }},
    // The casts split over groups of eight from 16384 elements, the gather from 65536 codes.
    {"cast_f32_to_f64",
     [] {
       // 40003 = 8 * 5000 + 3, so three elements are left over after the groups of eight and the
       // tail of the loop runs too.
       constexpr std::int64_t n = 40003;
       const hh::CastFromFootprint f = hh::cast_from_footprint(0, 1, n);
       // Both extents are in bytes, as the types are chosen at run time. The core::reads(n) inside
       // only tells the filler how many elements to make; the extents under test are f.src and
       // f.dst.
       return Call{{bytes_of(f.src, 1, floats(core::reads(n), 1)), bytes_of(f.dst, 1, doubles(core::reads(n), 2))},
                   [](const Ptrs& p) { hh::_cast_from(0, p.v(0), 1, p.v(1), n); }};
     }},
    {"cast_f32_to_i32",
     [] {
       constexpr std::int64_t n = 40003;
       const hh::CastFromFootprint f = hh::cast_from_footprint(0, 2, n);
       // The values stay within 1000 of zero, well inside int32, because converting a float beyond
       // the range of the target type is undefined in C++.
       return Call{{bytes_of(f.src, 1, floats(core::reads(n), 1, -1000.0f, 1000.0f)),
                    bytes_of(f.dst, 1, floats(core::reads(n), 2))},
                   [](const Ptrs& p) { hh::_cast_from(0, p.v(0), 2, p.v(1), n); }};
     }},
    {"gather_codes",
     [] {
       constexpr std::int64_t n_table = 300, n = 100001;
       const hh::GatherFootprint f = hh::gather_footprint(n_table, n);
       return Call{{ints(f.table, 1, -50, 50), ints(f.idx, 2, 0, n_table), ints(f.out, 3, 0, 1)},
                   [](const Ptrs& p) { hh::gather_codes(p.i32(0), n_table, p.i32(1), n, p.i32(2), "range"); }};
     }},
    // The in-order form of the gather (buffers that meet) keeps the same record, on the calling thread.
    {"gather_codes_in_order",
     [] {
       constexpr std::int64_t n_table = 300, n = 1001;
       const hh::GatherFootprint f = hh::gather_footprint(n_table, n);
       // The table itself holds valid indices here, from 0 to 300, where the case above uses -50
       // to 50. When the output shares memory with the indices, a gathered value may later be read
       // as an index and must still be in range.
       return serial(Call{{ints(f.table, 1, 0, n_table), ints(f.idx, 2, 0, n_table), ints(f.out, 3, 0, 1)},
                          [](const Ptrs& p) {
                            hh::gather_codes_in_order(p.i32(0), n_table, p.i32(1), n, p.i32(2), "range");
                          }});
     }},
    {"argmax_rows",
     [] {
       constexpr std::int64_t rows = 40000, cols = 2;
       const rs::ArgmaxRowsFootprint f = rs::argmax_rows_footprint(rows, cols);
       // Each int64 result is filled as two four-byte floats. 40000 results take 320000 bytes, and
       // so do the 40000 * 2 input floats, so the output can lie exactly over the source.
       return serial(Call{{floats(f.src, 1), bytes_of(f.out, 8, floats(core::reads(2 * rows), 2))},
                   [](const Ptrs& p) { rs::argmax_rows_f32(p.f(0), rows, cols, p.i64(1)); }});
     }},
    {"scale_shift",
     [] {
       const hh::ScaleShiftFootprint f = hh::scale_shift_footprint(kCells);
       return serial(Call{{floats(f.src, 1), floats(f.out, 2)},
                   [](const Ptrs& p) { hh::scale_shift_ftz_f32(p.f(0), kCells, 0.5, 0.25, 0, p.f(1)); }});
     }},
    {"fold_pair",
     [] {
       const hh::FoldPairFootprint f = hh::fold_pair_footprint(kCells);
       // acc is both an input and the result, so other is the only buffer here that is just read.
       return serial(Call{{floats(f.acc, 1), floats(f.other, 2)}, [](const Ptrs& p) { hh::fold_pair_f32(p.f(0), p.f(1), kCells); }});
     }},
    {"threshold_labels",
     [] {
       const hh::ThresholdLabelsFootprint f = hh::threshold_labels_footprint(1, kCells);
       // Float64 scores and int64 labels both take eight bytes an element, 1600000 bytes in all,
       // so the output can lie exactly over the scores. The filler makes two floats for each
       // label.
       return serial(Call{{bytes_of(f.scores, 1, doubles(core::reads(kCells), 1)), bytes_of(f.out, 8, floats(core::reads(2 * kCells), 2))},
                   [](const Ptrs& p) { hh::threshold_labels_i64(p.v(0), 1, kCells, 0.25, false, -1, 1, p.i64(1)); }});
     }},
    {"row_means",
     [] {
       constexpr std::int64_t rows = 20000, cols = 6;
       const ah::RowMeansFootprint f = ah::row_means_footprint(rows, cols);
       return serial(Call{{doubles(f.src, 1), doubles(f.out, 2)}, [](const Ptrs& p) { ah::row_means_f64(p.d(0), rows, cols, p.d(1)); }});
     }},
    {"row_means_one_column",
     [] {
       // A single column gives one mean for each cell, so source and output are both 40000 doubles
       // and can share their place, which six columns do not allow.
       constexpr std::int64_t rows = 40000, cols = 1;
       const ah::RowMeansFootprint f = ah::row_means_footprint(rows, cols);
       return serial(Call{{doubles(f.src, 1), doubles(f.out, 2)}, [](const Ptrs& p) { ah::row_means_f64(p.d(0), rows, cols, p.d(1)); }});
     }},
    {"row_stds",
     [] {
       constexpr std::int64_t rows = 40000, cols = 1;
       const ah::RowStdsFootprint f = ah::row_stds_footprint(rows, cols);
       // The means are an input here and are drawn at random, not computed from the source: the
       // case is about extents and lanes, not about a true deviation.
       return serial(Call{{doubles(f.src, 1), doubles(f.means, 2), doubles(f.out, 3)},
                   [](const Ptrs& p) { ah::row_stds_f64(p.d(0), rows, cols, p.d(1), p.d(2)); }});
     }},
};
INSTANTIATE_TEST_SUITE_P(TrainingTreesAndHelpers, FootprintGuards, ::testing::ValuesIn(kTrainingAndHelpers), case_name);

}  // namespace
