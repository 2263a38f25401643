#include "sequence/mlp_fit.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "common/refusal.hpp"
#include "checks/numerics.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "gemm/host/gemm_engine_panels.hpp"
#include "sequence/adafactor.hpp"
#include "sequence/mlp.hpp"

namespace deruzo::sequence::mlp_fit {

std::int64_t MLPNet::w_off(const MLPNet& net, std::int64_t l) {
  std::int64_t off = 0;
  for (std::int64_t k = 0; k < l; ++k) off += (net.sizes.at(k) + 1) * net.sizes.at(k + 1);
  return off;
}

std::int64_t MLPNet::b_off(const MLPNet& net, std::int64_t l) {
  return w_off(net, l) + net.sizes.at(l) * net.sizes.at(l + 1);
}

MLPSizes check_sizes(const MLPNet& net, std::int64_t rows, const char* prefix) {
  auto refuse = [prefix]() { throw Refusal(std::string(prefix) + ": size product overflows int64"); };
  constexpr std::int64_t kMax = INT64_MAX / 4;
  std::int64_t total = 0;
  for (std::int64_t k = 0; k < net.layers(); ++k) {
    std::int64_t w = 0;
    std::int64_t fan = 0;
    if (__builtin_add_overflow(net.sizes[k], 1, &fan) || __builtin_mul_overflow(fan, net.sizes[k + 1], &w) ||
        __builtin_add_overflow(total, w, &total) || total > kMax) {
      refuse();
    }
  }
  MLPSizes sizes{total, 0, 0};
  for (std::size_t l = 0; l < net.sizes.size(); ++l) {
    std::int64_t v = 0;
    if (__builtin_mul_overflow(net.sizes[l], rows, &v) || v > kMax) refuse();
    if (l == 0) sizes.inputs = v;
    sizes.outputs = v;
  }
  return sizes;
}

namespace {

// The records of a batch step, for `rows` rows from row r0 of the batch (the serial loop
// takes them all at once; the phased one a task's share). Each product's record is also
// its epilogue's.

// Layer l forward: acts[l + 1] = act(acts[l] · W_l + b_l) (softmax: the bias only here).
ops::Args forward_record(const MLPNet& net, const float* params, const std::vector<float*>& acts, std::int64_t l,
                         std::int64_t r0, std::int64_t rows) {
  const std::int64_t fin = net.sizes[l], fout = net.sizes[l + 1];
  const std::int64_t act = l == net.layers() - 1 ? net.act_out : net.act_hidden;
  const mlp::EpiTailSlots e{
      .p = {.a = acts[l] + r0 * fin, .b = params + MLPNet::w_off(net, l), .c = acts[l + 1] + r0 * fout,
            .q = params + MLPNet::b_off(net, l)},
      .i = {.m = rows, .n = fout, .k = fin, .a_row = fin, .a_depth = 1, .b_depth = fout, .b_col = 1, .accumulate = 0,
            .c_ld = fout, .mode = 1, .activation = act == 4 ? 0 : act},
      .f = {.scale = 0.0f, .divisor = 0.0f}};
  return ops::record_of(e, acts[l]);
}

// The row softmax of the output layer (items: rows).
ops::Args softmax_record(const MLPNet& net, const std::vector<float*>& acts) {
  float* y = acts[static_cast<std::size_t>(net.layers())];
  const ops::SoftmaxSlots s{.p = {.x = y, .y = y}, .i = {.rows = 0, .cols = net.sizes.back()}};
  return ops::record_of(s, y);
}

// The gradient into layer l >= 1 and its activation-derivative epilogue.
ops::Args delta_record(const MLPNet& net, const float* w, const std::vector<float*>& A, const std::vector<float*>& Dl,
                       std::int64_t l, std::int64_t r0, std::int64_t rows) {
  const std::int64_t fin = net.sizes[l], fout = net.sizes[l + 1];
  const mlp::EpiTailSlots dps{
      .p = {.a = Dl[l + 1] + r0 * fout, .b = w + MLPNet::w_off(net, l), .c = Dl[l] + r0 * fin, .q = A[l] + r0 * fin},
      .i = {.m = rows, .n = fin, .k = fout, .a_row = fout, .a_depth = 1, .b_depth = 1, .b_col = fout,
            .accumulate = 0, .c_ld = fin, .mode = 3, .activation = net.act_hidden},
      .f = {.scale = 0.0f, .divisor = 0.0f}};
  return ops::record_of(dps, A[l]);
}

// Rows [i0, i1) of layer l's weight gradient over the bs rows of the batch, and its penalty
// epilogue.
ops::Args weight_grad_record(const MLPNet& net, const float* w, float* grad, const std::vector<float*>& A,
                             const std::vector<float*>& Dl, std::int64_t l, std::int64_t i0, std::int64_t i1,
                             std::int64_t bs, float alpha) {
  const std::int64_t fin = net.sizes[l], fout = net.sizes[l + 1];
  const mlp::EpiTailSlots wgs{
      .p = {.a = A[l] + i0, .b = Dl[l + 1], .c = grad + MLPNet::w_off(net, l) + i0 * fout,
            .q = w + MLPNet::w_off(net, l) + i0 * fout},
      .i = {.m = i1 - i0, .n = fout, .k = bs, .a_row = 1, .a_depth = fin, .b_depth = fout, .b_col = 1,
            .accumulate = 0, .c_ld = fout, .mode = 2, .activation = 0},
      .f = {.scale = alpha, .divisor = static_cast<float>(bs)}};
  return ops::record_of(wgs, A[l]);
}

// Layer l's bias gradient (items: its fout columns).
ops::Args bias_grad_record(const MLPNet& net, float* grad, const std::vector<float*>& Dl, std::int64_t l,
                           std::int64_t bs) {
  const std::int64_t fout = net.sizes[l + 1];
  const catalogue::ColsumScaledSlots bg{.p = {.x = Dl[l + 1], .out = grad + MLPNet::b_off(net, l)},
                                        .i = {.rows = bs, .cols = 0, .ld = fout, .accumulate = 0},
                                        .f = {.divisor = static_cast<float>(bs)}};
  return ops::record_of(bg, Dl[l + 1]);
}

// The elements of a product record's output (its epilogue's items).
std::int64_t outputs_of(const ops::Args& a) {
  const auto g = ops::slots_of<ops::GemmSlots>(a);
  return g.i.m * g.i.n;
}

// A product record and its epilogue, each over the executor's workers.
void product(exec::HostExec& ex, const ops::Args& a) {
  if (outputs_of(a) < 1) return;
  ex._gemm(a);
  ex.launch<kernel::gemm_epi_tail>(a, outputs_of(a));
}

}  // namespace

void mlp_forward(exec::HostExec& ex, const MLPNet& net, const float* params, const std::vector<float*>& acts,
                 std::int64_t rows) {
  const std::int64_t L = net.layers();
  for (std::int64_t l = 0; l < L; ++l) {
    const ops::Args a = forward_record(net, params, acts, l, 0, rows);
    product(ex, a);
    if (l == L - 1 && net.act_out == 4) ex.launch<kernel::softmax>(softmax_record(net, acts), rows);
  }
}

namespace {

void copy(exec::HostExec& ex, const float* src, float* dst, std::int64_t n) {
  const catalogue::BitCopySlots s{.p = {.src = src, .dst = dst}};
  ex.launch<kernel::bit_copy>(ops::record_of(s, dst), n);
}

}  // namespace

void mlp_predict(exec::HostExec& ex, const MLPNet& net, const float* X, std::int64_t N, const float* params,
                 float* out, std::int64_t chunk, bool two_columns) {
  const std::int64_t L = net.layers(), D = net.sizes[0], O = net.sizes[L];
  const std::int64_t cs = chunk < N ? chunk : N;
  const std::int64_t P = MLPNet::w_off(net, L);
  float* xin = ex.alloc(N * D);
  ex.upload(xin, X, N * D);
  float* w = ex.alloc(P);
  ex.upload(w, params, P);
  std::vector<float*> acts;
  for (std::int64_t l = 0; l <= L; ++l) acts.push_back(ex.alloc(net.sizes[l] * cs));
  float* R = ex.alloc(N * O);
  for (std::int64_t S = 0; S < N; S += cs) {
    const std::int64_t V = N - S < cs ? N - S : cs;
    copy(ex, xin + S * D, acts[0], V * D);
    mlp_forward(ex, net, w, acts, V);
    copy(ex, acts[L], R + S * O, V * O);
  }
  if (two_columns && O == 1) {
    float* pairs = ex.alloc(2 * N);
    const catalogue::BinaryProbaSlots s{.p = {.proba = R, .out = pairs}};
    ex.launch<kernel::binary_proba>(ops::record_of(s, R), 2 * N);
    ex.download(out, pairs, 2 * N);
    return;
  }
  ex.download(out, R, N * O);
}

}  // namespace deruzo::sequence::mlp_fit


namespace deruzo::sequence::mlp_fit {

namespace {

std::int64_t blocks_of(std::int64_t K) { return (K + 4095) / 4096; }

}  // namespace

namespace {

// The record of the partial sums of L <= 4 weight matrices (one item per block; `total`
// receives the block count), its fold's record written over it by l2_fold_of.
mlp::L2Slots l2_table(const MLPNet& net, const float* params, float* partials, std::int64_t& total) {
  const std::int64_t L = net.layers();
  mlp::L2Slots s{};
  s.p = {.x = params, .out = partials};
  s.i.block = 4096;
  s.i.matrices = L;
  std::int64_t* slots[4][2] = {{&s.i.off0, &s.i.count0}, {&s.i.off1, &s.i.count1}, {&s.i.off2, &s.i.count2},
                               {&s.i.off3, &s.i.count3}};
  total = 0;
  for (std::int64_t l = 0; l < L; ++l) {
    const std::int64_t K = net.sizes[l] * net.sizes[l + 1];
    *slots[l][0] = MLPNet::w_off(net, l);
    *slots[l][1] = K;
    total += blocks_of(K);
  }
  return s;
}

mlp::L2Slots l2_fold_of(mlp::L2Slots s, float* partials, float* layer_sums) {
  s.p = {.x = partials, .out = layer_sums};
  return s;
}

// _l2_blocked with each kernel run by run.template operator()<OP>(record, items).
template <class Run>
void l2_blocked_by(const MLPNet& net, const float* params, float* layer_sums, float* partials, Run&& run) {
  const std::int64_t L = net.layers();
  if (L <= 4) {
    std::int64_t total = 0;
    const mlp::L2Slots s = l2_table(net, params, partials, total);
    if (total >= 1) run.template operator()<kernel::mlp_l2part>(ops::record_of(s, partials), total);
    run.template operator()<kernel::mlp_l2fold>(ops::record_of(l2_fold_of(s, partials, layer_sums), partials), L);
    return;
  }
  std::int64_t offset = 0;
  for (std::int64_t l = 0; l < L; ++l) {
    const std::int64_t K = net.sizes[l] * net.sizes[l + 1], nb = blocks_of(K);
    const ops::BlockSlots b{.p = {.x = params + MLPNet::w_off(net, l), .out = partials + offset},
                            .i = {.n = K, .block = 4096}};
    run.template operator()<kernel::af_blk_sumsq>(ops::record_of(b, partials), nb);
    mlp::L2Slots f{};  // one matrix folded directly: no matrix table
    f.p = {.x = partials + offset, .out = layer_sums};
    f.i.at = l;
    f.i.block = nb;
    run.template operator()<kernel::mlp_l2fold>(ops::record_of(f, partials), 1);
    offset += nb;
  }
}

// Kernel OP over items [lo, hi) on the calling thread, as one range of its launch.
template <int OP>
void run_here(const ops::Args& a, std::int64_t lo, std::int64_t hi) {
  constexpr catalogue::Unit unit = catalogue::kKernels[catalogue::kernel_index(OP)].unit;
  if (lo >= hi) return;
  const ops::Args own = a;
  unit(lo, hi, own);
}

// A product record and its epilogue on the calling thread.
void product_here(const ops::Args& a) {
  if (outputs_of(a) < 1) return;
  exec::gemm_chain(a, 1);
  run_here<kernel::gemm_epi_tail>(a, 0, outputs_of(a));
}

// A product record whose right operand is kept packed (the record's own B is not read), and
// its epilogue, on the calling thread: the bits of product_here.
void product_packed(const gemm::host::PackedRight& right, const ops::Args& a) {
  if (outputs_of(a) < 1) return;
  const auto g = ops::slots_of<ops::GemmSlots>(a);
  right.multiply(gemm::host::StridedPanels(g.p.a, g.i.a_row, g.i.a_depth), 0, g.i.m, {g.p.c, g.i.c_ld, 1});
  run_here<kernel::gemm_epi_tail>(a, 0, outputs_of(a));
}

using Packs = std::vector<std::unique_ptr<gemm::host::PackedRight>>;

// Product record a on the calling thread, from `right` packed when there is one.
void product_by(const std::unique_ptr<gemm::host::PackedRight>& right, const ops::Args& a) {
  if (right) {
    product_packed(*right, a);
  } else {
    product_here(a);
  }
}

// The phased steps' right operands kept packed, one per layer (or none): the tasks' products
// of a step share them instead of each packing them again. Products of fewer than 16 columns
// fill a register tile poorly without the engine's transposed form, and pack their own.
struct StepPacks {
  Packs forward;  // W_l, for the forward
  Packs back;     // W_lᵀ, for the gradient into layer l >= 1
  Packs grads;    // the gradient at layer l's output over a full batch, for its weight gradient
};

// Packs for the weights at w and the gradients in Dl, or (`on` false) none.
StepPacks step_packs(const MLPNet& net, const float* w, const std::vector<float*>& Dl, std::int64_t B, bool on) {
  namespace gh = gemm::host;
  const gh::ChainPolicy policy{0, gh::ChainFold::InOrder, false};
  gh::EngineOptions opt;
  opt.max_tasks = 1;
  StepPacks s;
  for (std::int64_t l = 0; l < net.layers(); ++l) {
    const std::int64_t fin = net.sizes[l], fout = net.sizes[l + 1];
    const float* W = w + MLPNet::w_off(net, l);
    if (!on) {
      s.forward.emplace_back();
      s.back.emplace_back();
      s.grads.emplace_back();
      continue;
    }
    s.forward.push_back(fout >= 16 ? std::make_unique<gh::PackedRight>(policy, fout, fin, gh::StridedPanels(W, 1, fout), opt)
                                   : nullptr);
    s.back.push_back(l >= 1 && fin >= 16
                         ? std::make_unique<gh::PackedRight>(policy, fin, fout, gh::StridedPanels(W, fout, 1), opt)
                         : nullptr);
    s.grads.push_back(fout >= 16 ? std::make_unique<gh::PackedRight>(policy, fout, B,
                                                                     gh::StridedPanels(Dl[l + 1], 1, fout), opt)
                                 : nullptr);
  }
  return s;
}

// Rows [i0, i1) of W_l (at w) into the forward and backward packs of layer l.
void repack_weights(StepPacks& s, const MLPNet& net, const float* w, std::int64_t l, std::int64_t i0,
                    std::int64_t i1) {
  const std::int64_t fout = net.sizes[l + 1];
  const float* W = w + MLPNet::w_off(net, l);
  const auto u = static_cast<std::size_t>(l);
  if (s.forward[u]) s.forward[u]->repack({W, fout, 1}, i0, i1, 0, fout);
  if (s.back[u]) s.back[u]->repack({W, 1, fout}, 0, fout, i0, i1);
}

// The batch steps run as one parallel call per epoch on this many tasks, or 1 (the step by
// step loop): a share of at least kPhasedRows rows of a batch and kPhasedWork multiply-adds
// of its products per task. On 32 cores shares of 8 rows beat 16 and 24 (a batch of 200
// takes 25 tasks, not 12), and a net of 1,440 weights at batches of 200 runs in half the
// loop's time.
constexpr std::int64_t kPhasedRows = 8;
constexpr std::int64_t kPhasedWork = std::int64_t{1} << 16;

std::int64_t phased_tasks(const MLPNet& net, std::int64_t B, std::int64_t threads) {
  std::int64_t weights = 0;
  for (std::int64_t l = 0; l < net.layers(); ++l)
    weights = core::host_sat_add(weights, core::host_sat_mul(net.sizes[l], net.sizes[l + 1]));
  const std::int64_t work = core::host_sat_mul(core::host_sat_mul(weights, B), 3);
  return std::max<std::int64_t>(1, std::min({threads, B / kPhasedRows, work / kPhasedWork}));
}

// A task's rows of a batch of bs rows in the phased steps.
std::int64_t share_of(std::int64_t bs, std::int64_t tasks) { return ((bs + tasks - 1) / tasks + 7) / 8 * 8; }

// The phased steps keep packed copies of the products' right operands (StepPacks) when a
// task's share of a batch is at most this many rows: packing them again in every task costs
// more than reading the shared copies from other cores' caches only when few rows use them.
constexpr std::int64_t kSharedPackRows = 16;

// Adam's step size from the bias corrections (q2 = beta2^t, c1 = 1 - beta1^t).
float adam_step(float q2, float lr, float c1) {
  return flush(flush(flush(checks::numerics::portable_sqrtf(1.0f - q2)) * lr) / c1);
}

// A part's share of a step's gradient phase: rows [i0, i1) of layer l's weight gradient (kind 0),
// layer l's bias gradient (1), or the batch loss (2).
struct GradPiece {
  std::int64_t kind, l, i0, i1, work;
};

// The weight-gradient rows of every layer in pieces of whole 6-row blocks, the bias
// gradients and the batch loss, dealt to `parts` parts by work, the largest first.
std::vector<std::vector<GradPiece>> deal_grad_pieces(const MLPNet& net, std::int64_t B, std::int64_t parts) {
  const std::int64_t L = net.layers();
  std::int64_t total = 0;
  for (std::int64_t l = 0; l < L; ++l) total += net.sizes[l] * net.sizes[l + 1];
  std::vector<GradPiece> pieces;
  for (std::int64_t l = 0; l < L; ++l) {
    const std::int64_t fin = net.sizes[l], fout = net.sizes[l + 1];
    const std::int64_t share = (parts * fin * fout + total / 2) / std::max<std::int64_t>(total, 1);
    const std::int64_t want = std::clamp<std::int64_t>(share, 1, parts);
    const std::int64_t rows = (fin + want - 1) / want, step = (rows + 5) / 6 * 6;
    for (std::int64_t i0 = 0; i0 < fin; i0 += step)
      pieces.push_back({0, l, i0, std::min(fin, i0 + step), (std::min(fin, i0 + step) - i0) * fout * B});
    pieces.push_back({1, l, 0, 0, fout * B});
  }
  pieces.push_back({2, 0, 0, 0, B + total / 4});
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const GradPiece& a, const GradPiece& b) { return a.work > b.work; });
  std::vector<std::vector<GradPiece>> dealt(static_cast<std::size_t>(parts));
  std::vector<std::int64_t> load(static_cast<std::size_t>(parts), 0);
  for (const GradPiece& g : pieces) {
    const auto p = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    dealt[p].push_back(g);
    load[p] += g.work;
  }
  return dealt;
}

}  // namespace

void _l2_blocked(exec::HostExec& ex, const MLPNet& net, const float* params, float* layer_sums, float* partials) {
  l2_blocked_by(net, params, layer_sums, partials,
                [&ex]<int OP>(const ops::Args& a, std::int64_t n) { ex.launch<OP>(a, n); });
}

std::int64_t mlp_fit(exec::HostExec& ex, const MLPNet& net, const float* X, const void* Y, std::int64_t N,
                     float* params, float* loss_curve, std::int64_t loss_kind, std::int64_t solver,
                     std::int64_t lr_schedule, bool nesterov, std::int64_t batch_size, std::int64_t max_iter,
                     bool shuffle, std::uint64_t seed, std::int64_t patience, float lr0, float beta1, float beta2,
                     float eps, float momentum, double decay_power, float alpha, double tol,
                     std::int64_t target_codes) {
  const std::int64_t L = net.layers(), D = net.sizes[0], O = net.sizes[L];
  const float f_pen = flush(alpha * 0.5f);
  const std::int64_t P = MLPNet::w_off(net, L);
  const std::int64_t B = batch_size < N ? batch_size : N;
  const std::int64_t nb = (N + B - 1) / B;

  float* xin = ex.alloc(N * D);
  ex.upload(xin, X, N * D);
  float* tmat = ex.alloc(N * O);
  if (target_codes == 1 || (target_codes == 2 && O == 1)) {
    float* codes = ex.alloc(N);
    ex.upload(codes, static_cast<const float*>(Y), N);
    const catalogue::LabelsToRowsSlots s{.p = {.labels = codes, .out = tmat},
                                         .i = {.classes = O, .as_value = target_codes == 2 ? 1 : 0}};
    ex.launch<kernel::labels_to_rows>(ops::record_of(s, codes), N * O);
  } else {
    ex.upload(tmat, static_cast<const float*>(Y), N * O);
  }
  float* w = ex.alloc(P);
  ex.upload(w, params, P);
  float* grad = ex.alloc(P);
  float* s1 = ex.alloc(P);
  float* s2 = ex.alloc(P);
  float* s3 = ex.alloc(P);
  std::vector<float*> A, Dl;
  for (std::int64_t l = 0; l <= L; ++l) {
    A.push_back(ex.alloc(net.sizes[l] * B));
    Dl.push_back(ex.alloc(net.sizes[l] * B));
  }
  float* bt = ex.alloc(O * B);
  float* rowloss = ex.alloc(B);
  float* lsq = ex.alloc(L);
  float* bloss = ex.alloc(nb);
  float* order = ex.alloc(N);
  std::int64_t nblocks = 0;
  for (std::int64_t l = 0; l < L; ++l) nblocks += blocks_of(net.sizes[l] * net.sizes[l + 1]);
  float* sq = ex.alloc(nblocks);
  float* bsums = ex.alloc((B + 255) / 256);
  float* eloss = ex.alloc(max_iter);
  std::vector<float> identity(static_cast<std::size_t>(N));
  for (std::int64_t i = 0; i < N; ++i) identity[static_cast<std::size_t>(i)] = static_cast<float>(i);

  float lr = lr0;
  const std::int64_t tasks = phased_tasks(net, B, ex.threads());
  const auto grad_pieces = tasks >= 2 ? deal_grad_pieces(net, B, tasks) : std::vector<std::vector<GradPiece>>{};
  StepPacks packs = step_packs(net, w, Dl, B, tasks >= 2 && share_of(B, tasks) <= kSharedPackRows);
  std::int64_t l2_blocks = 0;
  const mlp::L2Slots l2 = L <= 4 ? l2_table(net, w, sq, l2_blocks) : mlp::L2Slots{};
  // Step j's optimizer record (Adam's step size from step_s0[j]; the loop keeps its own in [0]).
  std::vector<float> step_s0(static_cast<std::size_t>(nb), 0.0f);
  const auto opt_record = [&](std::int64_t j) {
    ops::OptSlots o{};
    o.p = {.params = w, .grads = grad, .state1 = s1, .state2 = s2, .state3 = s3};
    if (solver != 0) {
      o.i.kind = 6;
      o.i.flag = nesterov ? 1 : 0;
      o.f.lr = lr;
      o.f.c0 = momentum;
    } else {
      o.i.kind = 5;
      o.f.c0 = beta1;
      o.f.c1 = beta2;
      o.f.c2 = eps;
      o.f.s0 = step_s0[static_cast<std::size_t>(j)];
    }
    return o;
  };
  // Step j's batch of bs rows gathered; its row losses; its block sums and loss.
  const auto gather_record = [&](std::int64_t j, std::int64_t bs) {
    const catalogue::RowGatherSlots g{.p = {.x = xin, .order = order, .x_out = A[0], .y = tmat, .y_out = bt},
                                      .i = {.rows = bs, .width = D, .start = j * B, .target_width = O}};
    return ops::record_of(g, xin);
  };
  const mlp::RowLossSlots rl{.p = {.y = A[L], .t = bt, .grad = Dl[L], .loss = rowloss},
                             .i = {.kind = loss_kind, .outputs = O}};
  const ops::Args row_loss_record = ops::record_of(rl, bt);
  const auto batch_loss_records = [&](std::int64_t j, std::int64_t bs) {
    const std::int64_t ns = (bs + 255) / 256;
    const ops::BlockSlots bsum{.p = {.x = rowloss, .out = bsums}, .i = {.n = bs, .block = 256}};
    const mlp::BatchLossSlots bl{
        .p = {.row_loss = rowloss, .layer_sums = lsq, .out = bloss, .block_sums = bsums},
        .i = {.at = j, .rows = bs, .outputs = O, .layers = L, .kind = loss_kind, .blocks = ns},
        .f = {.alpha = f_pen}};
    return std::pair{ops::record_of(bsum, rowloss), ops::record_of(bl, rowloss)};
  };
  std::int64_t t = 0, count = 0;
  float p1 = 1.0f, p2 = 1.0f;
  double best = 1e308;
  std::int64_t e = 0;
  for (; e < max_iter; ++e) {
    if (shuffle) {
      ex.launch<kernel::keyed_position>(mlp::mlp_perm_args(N, mlp::epoch_key(seed, e), order), N);
    } else if (e == 0) {
      ex.upload(order, identity.data(), N);
    }
    if (tasks >= 2) {
      // The epoch's steps as one parallel call of two phases a step, each task keeping its
      // part: its rows of the batch forward and back to the first hidden layer (those rows
      // are all these products read), then its pieces of the gradients that sum over every
      // row, each followed by the optimizer step of its own parameters. Each element comes
      // from the loop's kernel with the loop's operands. The optimizer's step scalars first,
      // in the loop's order.
      for (std::int64_t j = 0; j < nb; ++j) {
        const float q1 = flush(p1 * beta1), q2 = flush(p2 * beta2);
        const float c1 = flush(1.0f - q1);
        if (solver == 0) {
          step_s0[static_cast<std::size_t>(j)] = adam_step(q2, lr, c1);
          p1 = q1;
          p2 = q2;
        }
      }
      core::host_phases(tasks, tasks, 2 * nb, [&](std::int64_t f, std::int64_t part) {
        const std::int64_t j = f / 2, bs = j * B + B <= N ? B : N - j * B;
        if (f % 2 == 0) {
          // The part's rows of the batch, forward and back to the first hidden layer.
          const std::int64_t share = share_of(bs, tasks);
          const std::int64_t r0 = std::min(bs, part * share), r1 = std::min(bs, r0 + share);
          if (r0 < r1) {
            const ops::Args ga = gather_record(j, bs);
            run_here<kernel::row_gather>(ga, r0 * D, r1 * D);
            run_here<kernel::row_gather>(ga, bs * D + r0 * O, bs * D + r1 * O);
            for (std::int64_t l = 0; l < L; ++l)
              product_by(packs.forward[static_cast<std::size_t>(l)], forward_record(net, w, A, l, r0, r1 - r0));
            if (net.act_out == 4) run_here<kernel::softmax>(softmax_record(net, A), r0, r1);
            run_here<kernel::mlp_rowloss>(row_loss_record, r0, r1);
            for (std::int64_t l = L - 1; l >= 1; --l)
              product_by(packs.back[static_cast<std::size_t>(l)], delta_record(net, w, A, Dl, l, r0, r1 - r0));
            // The part's rows of each weight gradient's right operand (a full batch's shape).
            for (std::int64_t l = 0; bs == B && l < L; ++l) {
              auto& g = packs.grads[static_cast<std::size_t>(l)];
              if (g) g->repack({Dl[l + 1], net.sizes[l + 1], 1}, r0, r1, 0, net.sizes[l + 1]);
            }
          }
          // The penalty reads the weights before this step's update.
          if (L <= 4) {
            const auto [b0, b1] = core::task_range(part, l2_blocks, tasks);
            run_here<kernel::mlp_l2part>(ops::record_of(l2, sq), b0, b1);
          } else if (part == tasks - 1) {
            l2_blocked_by(net, w, lsq, sq, []<int OP>(const ops::Args& a, std::int64_t n) { run_here<OP>(a, 0, n); });
          }
          return;
        }
        // Each gradient piece, then the optimizer step of its own parameters: no other piece
        // reads them (a weight-gradient epilogue reads only its own rows of the weights).
        const ops::Args opt = ops::record_of(opt_record(j), w);
        for (const GradPiece& piece : grad_pieces[static_cast<std::size_t>(part)]) {
          const std::int64_t l = piece.l, fout = net.sizes[l + 1];
          if (piece.kind == 0) {
            const ops::Args wg = weight_grad_record(net, w, grad, A, Dl, l, piece.i0, piece.i1, bs, alpha);
            const auto& g = packs.grads[static_cast<std::size_t>(l)];
            if (bs == B && g) {
              product_packed(*g, wg);
            } else {
              product_here(wg);
            }
            const std::int64_t at = MLPNet::w_off(net, l);
            run_here<kernel::opt_update>(opt, at + piece.i0 * fout, at + piece.i1 * fout);
            // The next step's products read the updated rows from the packs.
            repack_weights(packs, net, w, l, piece.i0, piece.i1);
          } else if (piece.kind == 1) {
            run_here<kernel::colsum_scaled>(bias_grad_record(net, grad, Dl, l, bs), 0, fout);
            run_here<kernel::opt_update>(opt, MLPNet::b_off(net, l), MLPNet::b_off(net, l) + fout);
          } else {
            if (L <= 4) run_here<kernel::mlp_l2fold>(ops::record_of(l2_fold_of(l2, sq, lsq), sq), 0, L);
            const auto [sums, loss] = batch_loss_records(j, bs);
            run_here<kernel::block_sums>(sums, 0, (bs + 255) / 256);
            run_here<kernel::mlp_bloss>(loss, 0, 1);
          }
        }
      });
    } else {
      for (std::int64_t j = 0; j < nb; ++j) {
        const std::int64_t bs = j * B + B <= N ? B : N - j * B;
        const float q1 = flush(p1 * beta1), q2 = flush(p2 * beta2);
        const float c1 = flush(1.0f - q1);
        ex.launch<kernel::row_gather>(gather_record(j, bs), bs * (D + O));
        mlp_forward(ex, net, w, A, bs);

        ex.launch<kernel::mlp_rowloss>(row_loss_record, bs);
        _l2_blocked(ex, net, w, lsq, sq);
        const auto [sums, loss] = batch_loss_records(j, bs);
        ex.launch<kernel::block_sums>(sums, (bs + 255) / 256);
        ex.launch<kernel::mlp_bloss>(loss, 1);

        for (std::int64_t l = L - 1; l >= 0; --l) {
          product(ex, weight_grad_record(net, w, grad, A, Dl, l, 0, net.sizes[l], bs, alpha));
          ex.launch<kernel::colsum_scaled>(bias_grad_record(net, grad, Dl, l, bs), net.sizes[l + 1]);
          if (l >= 1) product(ex, delta_record(net, w, A, Dl, l, 0, bs));
        }

        if (solver == 0) step_s0[0] = adam_step(q2, lr, c1);
        ex.launch<kernel::opt_update>(ops::record_of(opt_record(0), w), P);
        if (solver == 0) {
          p1 = q1;
          p2 = q2;
        }
      }
    }
    const mlp::EpochLossSlots el{.p = {.batch_loss = bloss, .out = eloss},
                                 .i = {.batches = nb, .batch = B, .rows = N, .at = e}};
    ex.launch<kernel::mlp_epoch_loss>(ops::record_of(el, bloss), 1);
    float loss = 0.0f;
    ex.download(&loss, eloss + e, 1);
    loss_curve[e] = loss;
    t += N;
    if (static_cast<double>(loss) > best - tol) {
      ++count;
    } else {
      count = 0;
    }
    if (solver == 1 && lr_schedule == 1) {
      lr = static_cast<float>(static_cast<double>(lr0) /
                              checks::numerics::portable_pow64(static_cast<double>(t + 1), decay_power));
    }
    bool stop = false;
    if (count > patience) {
      count = 0;
      if (solver == 1 && lr_schedule == 2 && lr > 1e-6f) {
        lr = flush(flush(lr) / 5.0f);
      } else {
        stop = true;
      }
    }
    const double ld = static_cast<double>(loss);
    if (ld < best) best = ld;
    if (stop) {
      ++e;
      break;
    }
  }
  ex.download(params, w, P);
  return e;
}

}  // namespace deruzo::sequence::mlp_fit
