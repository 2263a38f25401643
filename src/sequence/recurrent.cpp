/*
 * Trains and runs stacked recurrent networks by launching kernels over one flat parameter vector
 * and a shared set of work buffers. A training step gathers a batch, runs forward and head, turns
 * the output into a loss and its gradient, then calls backward and opt_step; prediction stops
 * after the head. Forward leaves its activations in Work, packed by the current row count, so
 * backward must follow with the same T and row count before another forward overwrites them. The
 * optimizer part computes its per-step scalars once on the host and hands them to an elementwise
 * kernel, while OptState passes from step to step.
 */
#include "sequence/recurrent.hpp"

#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"

namespace deruzo::sequence::recurrent {

namespace {

float quotient(float a, float b) { return flush(a / flush(b)); }

}  // namespace

// Advances the running beta powers by one factor per call, so it must be called once per step, in
// order, with the state the previous call returned. Starting from 1, the powers after step t are
// c0^t and c1^t, up to rounding. Kinds without a case below keep s0 = s1 = 0, s2 = c4 and an
// unchanged state.
OptScalars opt_scalars(const OptConfig& cfg, const OptState& state, std::int64_t t, float lr) {
  OptScalars out;
  out.state = state;
  out.s2 = cfg.c4;
  const float lr1 = flush(lr);
  const std::int64_t k = cfg.kind;
  if (k == 1 || k == 2 || k == 8 || k == 9) {
    out.state.beta1_pow = flush(cfg.c0 * state.beta1_pow);
    out.state.beta2_pow = flush(cfg.c1 * state.beta2_pow);
  }
  const float p1 = out.state.beta1_pow, p2 = out.state.beta2_pow;
  switch (k) {
    case 1:
    case 2:
      // Bias correction: with c0 = 0.9 the first step has p1 = 0.9, so s0 is about 10 times the
      // rate; as p1 shrinks towards 0, s0 tends to the rate itself.
      out.s0 = quotient(lr1, flush(1.0f - p1));
      out.s1 = flush(checks::numerics::portable_sqrtf(flush(1.0f - p2)));
      break;
    case 4: {
      // The decay counts completed steps, so step 1 uses the undecayed rate; with c0 = 0.1, step
      // 11 divides it by 2.
      const float x = static_cast<float>(t - 1);
      out.s0 = quotient(lr1, flush(flush(cfg.c0 * x) + 1.0f));
      break;
    }
    case 8:
      out.s0 = quotient(lr1, flush(1.0f - p1));
      break;
    case 9: {
      // The momentum factor follows a schedule, mu = c0 · (1 - 0.5 · 0.96^(c4 · t)), worked in
      // binary64. Both the factor for t and the one for t + 1 are needed, because s2 weights the
      // next step's momentum. With c4 = 0 both powers are 1 and both factors are c0 / 2.
      const double psi = cfg.c4, b1 = cfg.c0;
      const double p = checks::numerics::portable_pow64(0.96, psi * static_cast<double>(t));
      const double pn = checks::numerics::portable_pow64(0.96, psi * static_cast<double>(t + 1));
      const double mu = b1 * std::fma(-p, 0.5, 1.0);
      const double mun = b1 * std::fma(-pn, 0.5, 1.0);
      // Only the factor for t enters the stored product; the one for t + 1 is multiplied in
      // temporarily inside s2, so the next call does not count it twice.
      out.state.mu_product = flush(static_cast<float>(mu) * state.mu_product);
      const double M = out.state.mu_product;
      // The sign is folded in here, so s1 and s2 already carry the minus of a descent step.
      const double L = -static_cast<double>(lr);
      out.s1 = static_cast<float>(((1.0 - mu) * L) / (1.0 - M));
      out.s2 = static_cast<float>((mun * L) / (1.0 - mun * M));
      out.s0 = 1.0f - p2;
      break;
    }
    default:
      break;
  }
  return out;
}

OptState opt_step(exec::HostExec& ex, const OptConfig& cfg, const OptState& state, std::int64_t t, float lr,
                  float* params, const float* grads, float* state1, float* state2, float* state3, std::int64_t n) {
  // The scalars do not depend on the element, so they are computed once for the n launched items.
  // The caller must pass the returned state to the next step.
  const OptScalars sc = opt_scalars(cfg, state, t, lr);
  const ops::OptSlots s{
      .p = {.params = params, .grads = grads, .state1 = state1, .state2 = state2, .state3 = state3},
      .i = {.kind = cfg.kind, .step = t, .flag = cfg.flag},
      .f = {.lr = lr, .c0 = cfg.c0, .c1 = cfg.c1, .c2 = cfg.c2, .c3 = cfg.c3, .s0 = sc.s0, .s1 = sc.s1, .s2 = sc.s2}};
  ex.launch<kernel::opt_update>(ops::record_of(s, params), n);
  return sc.state;
}

}  // namespace deruzo::sequence::recurrent

// ---- recurrent networks ------------------------------------------------------------------

#include <string>

#include "common/refusal.hpp"
#include "sequence/mlp.hpp"

namespace deruzo::sequence::recurrent {

namespace {

// Capacity, in floats, of the partial-sum buffer that wgrad_blocked splits its output to fit.
constexpr std::int64_t kScratch = 4194304;

[[noreturn]] void overflow(const char* prefix) {
  throw Refusal(std::string(prefix) + ": size product overflows int64");
}

// a·b for non-negative a, b, refused past int64 / 4 (float32 bytes).
std::int64_t mul(std::int64_t a, std::int64_t b, const char* prefix) {
  std::int64_t r = 0;
  // The quarter limit leaves room to multiply the count by four for bytes without overflowing.
  if (__builtin_mul_overflow(a, b, &r) || r > INT64_MAX / 4) overflow(prefix);
  return r;
}
std::int64_t add(std::int64_t a, std::int64_t b, const char* prefix) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r) || r > INT64_MAX / 4) overflow(prefix);
  return r;
}

// C (M × N, row stride ldc) = A·B (+ C when acc): A(m, k) = A[m·ar + k·ak], B(k, n) = B[k·bk + n·bn].
void gemm(exec::HostExec& ex, const float* A, const float* B, float* C, std::int64_t M, std::int64_t N,
          std::int64_t K, std::int64_t ar, std::int64_t ak, std::int64_t bk, std::int64_t bn, bool acc,
          std::int64_t ldc) {
  // An empty output launches nothing.
  if (M < 1 || N < 1) return;
  const ops::GemmSlots s{
      .p = {.a = const_cast<float*>(A), .b = const_cast<float*>(B), .c = C, .partials = C},
      .i = {.m = M, .n = N, .k = K, .a_row = ar, .a_depth = ak, .b_depth = bk, .b_col = bn, .accumulate = acc ? 1 : 0,
            .c_ld = ldc, .chunks = 0, .chunk_depth = 0, .phase = 0}};
  ex._gemm(ops::record_of(s, C));
}

// dst (rows × cols, row stride cols) = src + bias per row, in place when dst = src.
void bias_rows(exec::HostExec& ex, float* m, const float* bias, std::int64_t rows, std::int64_t cols) {
  const catalogue::BiasRowsSlots s{.p = {.x = m, .bias = bias, .out = m},
                                   .i = {.rows = rows, .cols = cols, .x_ld = cols, .out_ld = cols}};
  ex.launch<kernel::bias_rows>(ops::record_of(s, m), rows * cols);
}

void fill(exec::HostExec& ex, float* p, std::int64_t n, float v) {
  const catalogue::FillSlots s{.p = {.out = p}, .f = {.value = v}};
  ex.launch<kernel::fill>(ops::record_of(s, p), n);
}

// x (T × rows × I, time-major) = the sequences order[start..start + rows) of src (sample-major).
void gather_steps(exec::HostExec& ex, const float* src, const float* order, float* x, std::int64_t T,
                  std::int64_t rows, std::int64_t I, std::int64_t start) {
  const catalogue::SeqGatherSlots s{.p = {.src = src, .order = order, .out = x},
                                    .i = {.steps = T, .batch = rows, .features = I, .start = start}};
  ex.launch<kernel::seq_gather>(ops::record_of(s, const_cast<float*>(src)), T * rows * I);
}

// Smallest Q of the form 512 · 2^k with Q² >= K, which keeps the number of chunks at or below Q. K
// = 262144 gives 512, and K = 262145 gives 1024. Q depends on K alone, so the chunk boundaries do
// too.
std::int64_t chunk_length(std::int64_t K) {
  std::int64_t Q = 512;
  while (Q * Q < K) Q *= 2;
  return Q;
}

}  // namespace

// Each block holds G·H rows of input weights, hidden weights and two biases. An LSTM (G = 4) with
// I = 3 and H = 5 has 20 · 10 = 200 values in layer 0 and 20 · 12 = 240 in a later layer, so
// offset(2) is 440. The products are unchecked here; rnn_predict and rnn_fit call param_count
// first.
std::int64_t Net::offset(std::int64_t l) const {
  const std::int64_t G = gates(), H = hidden_size;
  return l == 0 ? 0 : G * H * (input_size + H + 2) + (l - 1) * G * H * (2 * H + 2);
}

// Must agree with Net::offset: the total is offset(L) plus O · (H + 1) for the head. The LSTM with
// I = 3, H = 5, two layers and one output gives 440 + 6 = 446.
std::int64_t param_count(const Net& net, const char* prefix) {
  const std::int64_t G = net.gates(), H = net.hidden_size, O = net.outputs;
  const std::int64_t GH = mul(G, H, prefix);
  // Layer 0 reads I inputs, every later layer H.
  const std::int64_t first = mul(GH, add(add(net.input_size, H, prefix), 2, prefix), prefix);
  const std::int64_t rest = mul(net.layers - 1, mul(GH, add(mul(H, 2, prefix), 2, prefix), prefix), prefix);
  return add(add(first, rest, prefix), mul(O, add(H, 1, prefix), prefix), prefix);
}

// The products are discarded; the calls matter only for the refusal they can throw. The Work
// constructor multiplies the same sizes without checks, so this has to come first.
void check_work_sizes(const Net& net, std::int64_t T, std::int64_t B, bool training, const char* prefix) {
  const std::int64_t GH = mul(net.gates(), net.hidden_size, prefix);
  const std::int64_t TB = mul(T, B, prefix);
  const std::int64_t per_layer = mul(GH, TB, prefix);
  const std::int64_t states = mul(net.hidden_size, mul(add(T, 1, prefix), B, prefix), prefix);
  // Per layer, zx, zh and gates take G·H·T·B floats, and hs and cs take H·(T + 1)·B. The bound
  // covers their sum over the layers.
  mul(add(mul(per_layer, 3, prefix), mul(states, 2, prefix), prefix), net.layers, prefix);
  mul(TB, net.input_size, prefix);
  mul(B, net.outputs, prefix);
  if (training) mul(net.hidden_size, TB, prefix);
}

// Holds bare pointers from the executor and frees none of them. B is the largest row count the
// buffers can take; shorter batches use the front of them.
Work::Work(exec::HostExec& ex, const Net& net, std::int64_t T, std::int64_t B, bool training) {
  const std::int64_t G = net.gates(), H = net.hidden_size, GH = G * H;
  for (std::int64_t l = 0; l < net.layers; ++l) {
    zx.push_back(ex.alloc(GH * T * B));
    zh.push_back(ex.alloc(GH * T * B));
    gates.push_back(ex.alloc(GH * T * B));
    // One slot more than there are steps: slot 0 is the initial state and slot t + 1 the state
    // after step t.
    hs.push_back(ex.alloc(B * H * (T + 1)));
    cs.push_back(ex.alloc(B * H * (T + 1)));
  }
  // Buffers that only backward uses shrink to one step and row, or to one float, when there is no
  // training. A Work built that way must not be passed to backward.
  const std::int64_t TB = training ? T * B : 1;
  const std::int64_t BH = training ? B * H : 1;
  dzx = ex.alloc(GH * TB);
  dzh = ex.alloc(GH * TB);
  dh_a = ex.alloc(BH);
  dh_b = ex.alloc(BH);
  dc_next = ex.alloc(BH);
  dhs_a = ex.alloc(H * TB);
  dhs_b = ex.alloc(H * TB);
  x = ex.alloc(T * B * net.input_size);
  ybatch = ex.alloc(B * net.outputs);
  yhat = ex.alloc(B * net.outputs);
  dyhat = ex.alloc(B * net.outputs);
  loss_terms = ex.alloc(B * net.outputs);
  one = ex.alloc(1);
  scratch = ex.alloc(training ? kScratch : 1);
  fill(ex, one, 1, 1.0f);
}

float* forward(exec::HostExec& ex, const Net& net, const float* W, const float* x, std::int64_t T, std::int64_t B,
               Work& w) {
  const std::int64_t G = net.gates(), H = net.hidden_size, GH = G * H;
  for (std::int64_t l = 0; l < net.layers; ++l) {
    const std::int64_t in = net.in(l), off = net.offset(l);
    // A later layer reads the hidden states below it from slot 1 on, skipping the initial state.
    // The stride is the current B, not the capacity of Work.
    const float* X = l == 0 ? x : w.hs[l - 1] + B * H;
    const float* Wih = W + off;
    const float* Whh = Wih + GH * in;
    const float* bih = Whh + GH * H;
    const float* bhh = bih + GH;
    // The input term does not depend on the recurrence, so one product covers the T steps. Depth
    // stride 1 and column stride `in` read W_ih as its transpose.
    gemm(ex, X, Wih, w.zx[l], T * B, GH, in, in, 1, 1, in, false, GH);
    bias_rows(ex, w.zx[l], bih, T * B, GH);
    // Slot 0 must be cleared on every pass, since the buffers are reused and a different row count
    // shifts the slots.
    fill(ex, w.hs[l], B * H, 0.0f);
    fill(ex, w.cs[l], B * H, 0.0f);
    if (B * H < 1) continue;
    // Steps have to run in order: the hidden term at t reads slot t, which the cell launched at t
    // - 1 filled.
    for (std::int64_t t = 0; t < T; ++t) {
      float* zh = w.zh[l] + t * B * GH;
      gemm(ex, w.hs[l] + t * B * H, Whh, zh, B, GH, H, H, 1, 1, H, false, GH);
      bias_rows(ex, zh, bhh, B, GH);
      const ops::CellFwdSlots s{
          .p = {.zx = w.zx[l] + t * B * GH, .zh = zh, .gates = w.gates[l] + t * B * GH, .h_prev = w.hs[l] + t * B * H,
                .c_prev = w.cs[l] + t * B * H, .h = w.hs[l] + (t + 1) * B * H, .c = w.cs[l] + (t + 1) * B * H,
                .w_hh = Whh, .b_hh = bhh, .b_ih = bih},
          .i = {.cell = net.cell, .rows = B, .hidden = H}};
      ex.launch<kernel::cell_fwd>(ops::record_of(s, zh), B * H);
    }
  }
  // Points into w, at the slot after the final step, so the next forward pass overwrites it.
  return w.hs[net.layers - 1] + T * B * H;
}

void head(exec::HostExec& ex, const Net& net, const float* W, const float* h, std::int64_t B, float* out) {
  const std::int64_t H = net.hidden_size, O = net.outputs;
  // Past the last layer, offset gives the head block: O rows of H weights, then O biases.
  const float* Wout = W + net.offset(net.layers);
  gemm(ex, h, Wout, out, B, O, H, H, 1, 1, H, false, O);
  bias_rows(ex, out, Wout + O * H, B, O);
}

void wgrad_blocked(exec::HostExec& ex, const float* A, const float* B, float* C, std::int64_t rows,
                   std::int64_t cols, std::int64_t K, std::int64_t a_row, std::int64_t a_inner, std::int64_t b_inner,
                   std::int64_t b_col, std::int64_t ldc, float* scratch) {
  // The chunk count follows from K alone. At K = 512 or less there is one chunk at most, and the
  // plain product runs without touching scratch.
  const std::int64_t Q = chunk_length(K);
  const std::int64_t Nc = (K + Q - 1) / Q;
  if (Nc < 2) {
    gemm(ex, A, B, C, rows, cols, K, a_row, a_inner, b_inner, b_col, false, ldc);
    return;
  }
  // Block sizes keep rb · cb · Nc within the scratch capacity. With K = 10000 there are 20 chunks;
  // for 1024 columns, col_block stays 1024 and row_block is 4194304 / 20480 = 204. Blocking
  // decides only which outputs share scratch, not how K is cut.
  const std::int64_t col_block = cols < kScratch / Nc ? cols : kScratch / Nc;
  // The zero test avoids dividing by zero when there are no columns; the inner loop then does
  // nothing.
  std::int64_t row_block = col_block * Nc == 0 ? 1 : kScratch / (col_block * Nc);
  if (row_block < 1) row_block = 1;
  for (std::int64_t r0 = 0; r0 < rows; r0 += row_block) {
    const std::int64_t rb = rows - r0 < row_block ? rows - r0 : row_block;
    for (std::int64_t c0 = 0; c0 < cols; c0 += col_block) {
      const std::int64_t cb = cols - c0 < col_block ? cols - c0 : col_block;
      ops::GemmSlots s{.p = {.a = const_cast<float*>(A + r0 * a_row), .b = const_cast<float*>(B + c0 * b_col),
                             .c = C + r0 * ldc + c0, .partials = scratch},
                       .i = {.m = rb, .n = cb, .k = K, .a_row = a_row, .a_depth = a_inner, .b_depth = b_inner,
                             .b_col = b_col, .accumulate = 0, .c_ld = ldc, .chunks = Nc, .chunk_depth = Q, .phase = 0}};
      // Phase 0 has one item per output and chunk, phase 1 one item per output. The order is fixed
      // because both share scratch, and the next block reuses it.
      ex.launch<kernel::gemm_splitk>(ops::record_of(s, scratch), rb * cb * Nc);
      s.i.phase = 1;
      ex.launch<kernel::gemm_splitk>(ops::record_of(s, scratch), rb * cb);
    }
  }
}

// Walks the layers from top to bottom and, inside each, the steps from last to first. It reads the
// activations that forward left in w. dzx and dzh are shared by the layers, so whatever a layer
// needs from them must be finished before the next layer starts.
void backward(exec::HostExec& ex, const Net& net, const float* W, float* grads, const float* x, std::int64_t T,
              std::int64_t Bc, Work& w) {
  const std::int64_t G = net.gates(), H = net.hidden_size, GH = G * H, O = net.outputs, L = net.layers;
  const std::int64_t off_out = net.offset(L);
  const float* Wout = W + off_out;
  const float* htop = w.hs[L - 1] + T * Bc * H;
  // Strides 1 and O read dyhat as its transpose, giving the O × H weight gradient summed over the
  // batch rows.
  gemm(ex, w.dyhat, htop, grads + off_out, O, H, Bc, 1, O, H, 1, false, H);
  {
    const ops::ColsumSlots s{.p = {.x = w.dyhat, .out = grads + off_out + O * H},
                             .i = {.rows = Bc, .cols = O, .ld = O, .accumulate = 0}};
    ex.launch<kernel::colsum>(ops::record_of(s, w.dyhat), O);
  }
  // The head sees only the final step, so the top layer gets no gradient from above at earlier
  // steps. They stay zero, and the next product fills just the last slot.
  fill(ex, w.dhs_a, T * Bc * H, 0.0f);
  gemm(ex, w.dyhat, Wout, w.dhs_a + (T - 1) * Bc * H, Bc, H, O, O, 1, H, 1, false, H);
  const std::int64_t K = T * Bc;
  // The same test as in wgrad_blocked, so bias and weight gradients choose the single-chunk route
  // for the same K.
  const bool one_chunk = (K + chunk_length(K) - 1) / chunk_length(K) < 2;
  float* dhs = w.dhs_a;
  float* other = w.dhs_b;
  for (std::int64_t l = L - 1; l >= 0; --l) {
    const std::int64_t in = net.in(l), off = net.offset(l);
    const float* Wih = W + off;
    const float* Whh = Wih + GH * in;
    // Nothing follows the last step, so the gradients arriving from a later step start at zero,
    // afresh for each layer.
    fill(ex, w.dh_a, H * Bc, 0.0f);
    fill(ex, w.dc_next, H * Bc, 0.0f);
    float* dh_in = w.dh_a;
    float* dh_out = w.dh_b;
    for (std::int64_t t = T - 1; t >= 0; --t) {
      // Adds the part that reaches this state through W_hh at step t + 1. It accumulates because,
      // after the swap, dh_in is the buffer the cell at t + 1 received as dh_skip. The last step
      // has no successor and skips this.
      if (t < T - 1) gemm(ex, w.dzh + (t + 1) * Bc * GH, Whh, dh_in, Bc, H, GH, GH, 1, H, 1, true, H);
      const ops::CellBwdSlots s{
          .p = {.gates = w.gates[l] + t * Bc * GH, .zh = w.zh[l] + t * Bc * GH, .h_prev = w.hs[l] + t * Bc * H,
                .c_prev = w.cs[l] + t * Bc * H, .c = w.cs[l] + (t + 1) * Bc * H, .dh_a = dh_in,
                .dh_b = dhs + t * Bc * H, .dc = w.dc_next, .dzx = w.dzx + t * Bc * GH, .dzh = w.dzh + t * Bc * GH,
                .dh_skip = dh_out, .w_hh = Whh},
          .i = {.cell = net.cell, .rows = Bc, .hidden = H, .has_next = t < T - 1 ? 1 : 0, .gate_items = GH * Bc}};
      ex.launch<kernel::cell_bwd>(ops::record_of(s, dh_in), H * Bc);
      std::swap(dh_in, dh_out);
    }
    const float* input = l == 0 ? x : w.hs[l - 1] + Bc * H;
    float* gWih = grads + off;
    float* gWhh = gWih + GH * in;
    float* gbih = gWhh + GH * H;
    float* gbhh = gbih + GH;
    // Weight gradients treat the T · Bc step and row pairs as one long sum, which is possible only
    // after the step loop has filled dzx and dzh.
    wgrad_blocked(ex, w.dzx, input, gWih, GH, in, K, 1, GH, in, 1, in, w.scratch);
    // Starts at slot 0, unlike the layer input above, because the hidden term at step t was formed
    // from the state before that step. The final state is not used here.
    wgrad_blocked(ex, w.dzh, w.hs[l], gWhh, GH, H, K, 1, GH, H, 1, H, w.scratch);
    for (const auto& [src, dst] : {std::pair<float*, float*>{w.dzx, gbih}, std::pair<float*, float*>{w.dzh, gbhh}}) {
      if (one_chunk) {
        const ops::ColsumSlots s{.p = {.x = src, .out = dst}, .i = {.rows = K, .cols = GH, .ld = GH, .accumulate = 0}};
        ex.launch<kernel::colsum>(ops::record_of(s, src), GH);
      } else {
        // A bias gradient is a sum over K positions. With both strides of the first factor zero,
        // each term is multiplied by the same stored 1.0, which sends the sum through the same
        // chunks as the weights.
        wgrad_blocked(ex, w.one, src, dst, 1, GH, K, 0, 0, GH, 1, GH, w.scratch);
      }
    }
    // Gradient for the states of the layer below, over the T steps at once. It goes to the spare
    // buffer and overwrites it, so no clearing is needed; the swap makes it the input of the next
    // round. Layer 0 has no layer below.
    if (l > 0) {
      gemm(ex, w.dzx, Wih, other, K, H, GH, GH, 1, H, 1, false, H);
      std::swap(dhs, other);
    }
  }
}

// Processes the sequences in index order, with one Work sized for the largest chunk. N = 10 and
// chunk = 4 gives runs of 4, 4 and 2 rows. chunk must be at least 1 for the loop to advance.
void rnn_predict(exec::HostExec& ex, const Net& net, std::int64_t task, const float* X, std::int64_t N,
                 std::int64_t T, const float* params, float* out, float* seq, bool want_seq, std::int64_t chunk) {
  const std::int64_t I = net.input_size, H = net.hidden_size, O = net.outputs;
  const std::int64_t P = param_count(net, "rnn_predict");
  float* inputs = ex.alloc(N * T * I);
  ex.upload(inputs, X, N * T * I);
  float* idx = ex.alloc(N);
  // gather_steps takes its row order as floats, so prediction passes the identity order.
  for (std::int64_t i = 0; i < N; ++i) idx[i] = static_cast<float>(i);
  float* W = ex.alloc(P);
  ex.upload(W, params, P);
  float* outs = ex.alloc(N * O);
  float* hseq = ex.alloc(want_seq ? N * T * H : 1);
  const std::int64_t B = chunk < N ? chunk : N;
  Work w(ex, net, T, B, false);
  for (std::int64_t start = 0; start < N; start += B) {
    const std::int64_t rows = N - start < B ? N - start : B;
    gather_steps(ex, inputs, idx, w.x, T, rows, I, start);
    const float* h = forward(ex, net, W, w.x, T, rows, w);
    head(ex, net, W, h, rows, outs + start * O);
    if (task == 1) {
      const ops::SoftmaxSlots s{.p = {.x = outs + start * O, .y = outs + start * O}, .i = {.rows = 0, .cols = O}};
      ex.launch<kernel::softmax>(ops::record_of(s, outs), rows);
    }
    if (want_seq) {
      // Slot 0 is skipped, using this chunk's row count as the stride, since forward packed the
      // states by rows rather than by B.
      const catalogue::TimeToSampleSlots s{.p = {.src = w.hs[net.layers - 1] + rows * H, .dst = hseq},
                                           .i = {.steps = T, .rows = rows, .width = H, .first = start}};
      ex.launch<kernel::time_to_sample>(ops::record_of(s, hseq), T * rows * H);
    }
  }
  ex.download(out, outs, N * O);
  if (want_seq) ex.download(seq, hseq, N * T * H);
}

void rnn_fit(exec::HostExec& ex, const Net& net, std::int64_t task, const float* X, const float* y, std::int64_t N,
             std::int64_t T, std::int64_t epochs, std::int64_t B, bool shuffle, std::uint64_t seed, float* params,
             float* losses, const float* lrs, const OptConfig& cfg, float init2) {
  const std::int64_t I = net.input_size, O = net.outputs;
  const std::int64_t P = param_count(net, "rnn_fit");
  // N / B rounded up for N >= 1: N = 10 and B = 4 gives 9 / 4 + 1 = 3 batches, the last with 2
  // rows.
  const std::int64_t nb = (N - 1) / B + 1;
  const std::int64_t S = epochs * nb;
  const std::int64_t Bmax = N < B ? N : B;
  const std::int64_t ny = task == 1 ? N : N * O;
  float* Xd = ex.alloc(N * T * I);
  ex.upload(Xd, X, N * T * I);
  float* yd = ex.alloc(ny);
  ex.upload(yd, y, ny);
  float* order = ex.alloc(N);
  float* pvec = ex.alloc(P);
  ex.upload(pvec, params, P);
  float* grad = ex.alloc(P);
  float* st1 = ex.alloc(P);
  float* st2 = ex.alloc(P);
  float* st3 = ex.alloc(P);
  // Only the second state buffer takes a caller-chosen start value. NaN compares unequal to zero,
  // so it is filled in as well.
  if (!(init2 == 0.0f)) fill(ex, st2, P, init2);
  float* steploss = ex.alloc(S);
  Work w(ex, net, T, Bmax, true);
  OptState state;
  for (std::int64_t s = 0; s < S; ++s) {
    const std::int64_t e = s / nb, k = s % nb;
    // The order is rebuilt before the first gather of an epoch. When shuffling, its key comes from
    // the seed and the epoch number alone, so an epoch's order does not depend on the batches
    // before it.
    if (k == 0) {
      if (shuffle) {
        ex.launch<kernel::keyed_position>(mlp::mlp_perm_args(N, mlp::epoch_key(seed, e), order), N);
      } else {
        ex.launch<kernel::iota>(ops::record_of(catalogue::IotaSlots{.p = {.out = order}}, order), N);
      }
    }
    const std::int64_t start = k * B;
    const std::int64_t Bc = N - start < B ? N - start : B;
    gather_steps(ex, Xd, order, w.x, T, Bc, I, start);
    const float* h = forward(ex, net, pvec, w.x, T, Bc, w);
    head(ex, net, pvec, h, Bc, w.yhat);
    // The batch's targets, one label (or O values) per row, in the batch order.
    catalogue::RowGatherSlots gy{.p = {.x = yd, .order = order, .x_out = w.ybatch, .y = yd, .y_out = yd},
                                 .i = {.rows = Bc, .width = 0, .start = start, .target_width = 0}};
    catalogue::ScaledSumSlots ls{.p = {.x = w.loss_terms, .out = steploss}, .i = {.at = s, .n = 0},
                                 .f = {.scale = 0.0f}};
    if (task == 1) {
      gy.i.width = 1;
      ex.launch<kernel::row_gather>(ops::record_of(gy, yd), Bc);
      // The factor 1 / Bc averages over the actual rows, so a short last batch is not scaled as if
      // it were full.
      const ops::CrossEntropySlots c{.p = {.logits = w.yhat, .labels = w.ybatch, .grad = w.dyhat, .loss = w.loss_terms},
                                     .i = {.rows = Bc, .classes = O},
                                     .f = {.scale = 1.0f / static_cast<float>(Bc)}};
      ex.launch<kernel::cross_entropy>(ops::record_of(c, w.yhat), Bc);
      ls.i.n = Bc;
      ls.f.scale = 1.0f / static_cast<float>(Bc);
    } else {
      gy.i.width = O;
      ex.launch<kernel::row_gather>(ops::record_of(gy, yd), O * Bc);
      // The loss is the mean of O · Bc squares, whose derivative brings the factor 2. With O = 2
      // and Bc = 4 the gradient scale is 0.25 and the loss scale 0.125.
      const catalogue::SqResidualSlots c{.p = {.yhat = w.yhat, .y = w.ybatch, .grad = w.dyhat, .sq = w.loss_terms},
                                         .f = {.scale = 2.0f / static_cast<float>(O * Bc)}};
      ex.launch<kernel::sq_residual>(ops::record_of(c, w.yhat), O * Bc);
      ls.i.n = O * Bc;
      ls.f.scale = 1.0f / static_cast<float>(O * Bc);
    }
    // The recorded loss belongs to the parameters before this step's update.
    ex.launch<kernel::scaled_sum>(ops::record_of(ls, w.loss_terms), 1);
    backward(ex, net, pvec, grad, w.x, T, Bc, w);
    // Steps count from 1 across epochs and do not restart, in line with the beta powers carried in
    // state.
    state = opt_step(ex, cfg, state, s + 1, flush(lrs[s]), pvec, grad, st1, st2, st3, P);
  }
  // The caller's params and losses are written only once the whole loop has finished.
  ex.download(params, pvec, P);
  ex.download(losses, steploss, S);
}

}  // namespace deruzo::sequence::recurrent
