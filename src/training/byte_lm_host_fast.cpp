/*
 * Runs the byte model's forward on several tasks and yields either all logits or the next byte of
 * each sequence. The parameters are first checked and repacked into a fast tensor set, which a
 * model object holds together with the rotary table for the tasks to read. With more workers than
 * sequences and the switch on, sequences go one after another, their positions cut into chunks
 * that pass through the block stages together; otherwise whole sequences are shared out among the
 * tasks. Tasks started through run_flagged record a failure as a flag, and the caller raises one
 * refusal once the range has closed.
 */
#include "training/byte_lm_host_fast.hpp"

#include <immintrin.h>

#include <algorithm>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "core/uninit_list.hpp"
#include "embedding/checks/embedding_oracle.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"
#include "training/byte_lm_host.hpp"

namespace deruzo::training::byte_lm_host {

namespace bc = byte_lm_config;
namespace kn = byte_lm_host_kernels;
using i64 = std::int64_t;

namespace {

// Clamps at 0, so a count of -1 doesn't turn into a huge unsigned number. A negative index would
// become 0 as well, so range tests have to look at the signed value first.
inline std::size_t sz(i64 n) { return static_cast<std::size_t>(n > 0 ? n : 0); }
// For a >= 0 and b > 0: ceil_div(10, 4) = 13 / 4 = 3.
inline i64 ceil_div(i64 a, i64 b) { return (a + b - 1) / b; }

constexpr i64 kUnitValues = i64{1} << 17;  // values per packing unit, about

// Runs task(i) for i in [0, n) and returns the lowest index whose task failed, or -1. Each
// task's failure is caught and only flagged: tasks never raise across the parallel-for.
template <class Task>
i64 run_flagged(i64 n, Task&& task) {
  // One char per task gives each its own memory location. A vector<bool> would pack neighbours
  // into one word, and tasks setting their flags together would race.
  std::vector<char> failed(sz(n), 0);
  core::host_parallelize(
      [&](i64 i) {
        try {
          task(i);
        } catch (...) {
          failed[sz(i)] = 1;
        }
      },
      n);
  // Scanning in index order after the range has closed makes the answer independent of which task
  // failed first in time.
  for (i64 i = 0; i < n; ++i)
    if (failed[sz(i)]) return i;
  return -1;
}

std::vector<std::int32_t> sequence_ids(std::span<const std::int32_t> ids, i64 b, i64 length) {
  return {ids.begin() + b * length, ids.begin() + (b + 1) * length};
}

// The next byte from one position's logits: the first maximum; NaN never wins.
std::int32_t arg_max(std::span<const float> z) {
  std::size_t best = 0;
  for (std::size_t v = 1; v < z.size(); ++v)
    if (z[v] > z[best]) best = v;
  return static_cast<std::int32_t>(best);
}

}  // namespace

// ---- fast tensor set ------------------------------------------------------------------------

std::int64_t _span(std::span<const std::int64_t> offsets, std::int64_t t, std::int64_t n) {
  // Tensor t ends at entry t + 1, so that entry must exist too. Twenty tensors have 21 offsets: t
  // = 19 passes and t = 20 aborts.
  if (t < 0 || static_cast<std::size_t>(t + 1) >= offsets.size()) {
    DERUZO_ABORT("index " + std::to_string(t + 1) + " is out of bounds, valid range is 0 to " +
                 std::to_string(static_cast<i64>(offsets.size()) - 1));
  }
  const i64 held = offsets[sz(t + 1)] - offsets[sz(t)];
  // The count from the shape and the count from the registry must agree here, because callers go
  // on to use the returned start with raw pointers.
  if (held != n) {
    throw Refusal("byte LM host: tensor " + std::to_string(t) + " holds " + std::to_string(held) +
                  " values, expected " + std::to_string(n));
  }
  return offsets[sz(t)];
}

// Works in three passes: describe each tensor as plain or packed, cut the descriptions into units
// of similar size, then run the units in parallel. Units only flag non-finite values; the refusal
// itself is worked out serially afterwards.
FastTensors byte_host_fast_tensors(std::span<const float> params, const ByteConfig& cfg) {
  const std::vector<i64> off = bc::offsets(cfg);
  bc::validate(cfg);
  // The callers have checked the count; a short buffer is refused here rather than read past.
  if (static_cast<i64>(params.size()) != off.back()) {
    throw Refusal("byte LM host: expected " + std::to_string(off.back()) + " parameters, got " +
                  std::to_string(params.size()));
  }
  const i64 L = cfg.layers, V = cfg.vocab, d = cfg.d_model, f = cfg.ffn;
  // Query width and key/value width differ when heads share keys: 8 heads, 2 key/value heads and
  // head_dim 16 give 128 and 32.
  const i64 qw = cfg.n_heads * cfg.head_dim, kw = cfg.n_kv * cfg.head_dim;
  const i64 n = bc::tensor_count(cfg);
  const i64 head_j = bc::head_tensor(cfg);
  // One entry per registry tensor: kind is 0 for a flushed copy and 1 for a packed matrix of tn
  // rows by tk inputs, tlo is its start in params and out its float count in the set.
  std::vector<i64> kind(sz(n), 0), tn(sz(n), 0), tk(sz(n), 0), tlo(sz(n), 0), out(sz(n), 0);
  auto plain = [&](i64 t, i64 count) {
    tlo[sz(t)] = _span(off, t, count);
    out[sz(t)] = count;
  };
  auto packed = [&](i64 t, i64 N, i64 K) {
    tlo[sz(t)] = _span(off, t, N * K);
    kind[sz(t)] = 1;
    tn[sz(t)] = N;
    tk[sz(t)] = K;
    // Rows are grouped into panels of 32 and the last panel is filled up. N = 100 and K = 64 need
    // 4 panels, so 6400 values take 4·64·32 = 8192 floats.
    out[sz(t)] = ceil_div(N, 32) * K * 32;
  };
  plain(0, d * V);
  for (i64 j = 0; j < L; ++j) {
    const i64 b = bc::block_tensor(j, 0);
    plain(b + bc::INPUT_LAYERNORM, d);
    plain(b + bc::POST_ATTENTION_LAYERNORM, d);
    packed(b + bc::Q_PROJ, qw, d);
    packed(b + bc::K_PROJ, kw, d);
    packed(b + bc::V_PROJ, kw, d);
    packed(b + bc::O_PROJ, d, qw);
    packed(b + bc::GATE_PROJ, f, d);
    packed(b + bc::UP_PROJ, f, d);
    packed(b + bc::DOWN_PROJ, d, f);
  }
  packed(head_j, V, d);

  FastTensors set(out);

  std::vector<i64> uj, ulo, uhi;
  for (i64 t = 0; t < n; ++t) {
    if (kind[sz(t)] == 0) {
      // For plain tensors the unit bounds count values: 300000 values become [0, 131072), [131072,
      // 262144) and [262144, 300000).
      for (i64 s = 0; s < out[sz(t)]; s += kUnitValues) {
        uj.push_back(t);
        ulo.push_back(s);
        uhi.push_back(std::min(s + kUnitValues, out[sz(t)]));
      }
      continue;
    }
    // For packed tensors the unit bounds count whole panels, so two units never write to one
    // panel. N = K = 1024 gives P = 32 panels and U = 8 units, hence q = 4 panels in each. With
    // fewer panels than wanted units, q stays at 1.
    const i64 P = ceil_div(tn[sz(t)], 32);
    const i64 U = std::max<i64>(1, ceil_div(tn[sz(t)] * tk[sz(t)], kUnitValues));
    const i64 q = std::max<i64>(1, P / U);
    for (i64 s = 0; s < P; s += q) {
      uj.push_back(t);
      ulo.push_back(s);
      uhi.push_back(std::min(s + q, P));
    }
  }
  const i64 units = static_cast<i64>(uj.size());
  std::vector<char> bad(sz(units), 0);
  auto _prep_task = [&](i64 i) {
    const i64 t = uj[sz(i)], lo = ulo[sz(i)], hi = uhi[sz(i)];
    const float* src = params.data() + tlo[sz(t)];
    float* dst = set[sz(t)].data();
    if (kind[sz(t)] == 0) {
      // The vector loop stops once fewer than 8 values are left and the scalar loop takes the
      // rest: a range of 20 is two vectors and 4 single values.
      i64 e = lo;
      for (; e + 8 <= hi; e += 8) _mm256_storeu_ps(dst + e, flush8(_mm256_loadu_ps(src + e)));
      for (; e < hi; ++e) dst[e] = flush(src[e]);
      if (!kn::all_finite_span(params, tlo[sz(t)] + lo, tlo[sz(t)] + hi)) bad[sz(i)] = 1;
      return;
    }
    const i64 N = tn[sz(t)], K = tk[sz(t)];
    // The finite tests cover the embedding and the block tensors. The head is packed without one,
    // and the scan after the range likewise ends at the head's offset.
    if (t != head_j) {
      // The last panel can reach past the matrix, so its end is clamped for reading. With N = 100,
      // panel 3 tests rows 96 to 99 and not 96 to 127.
      const i64 r1 = std::min(N, 32 * hi);
      if (!kn::all_finite_span(params, tlo[sz(t)] + 32 * lo * K, tlo[sz(t)] + r1 * K)) bad[sz(i)] = 1;
    }
    // Panel p holds, for input k, the 32 rows 32p … 32p + 31 side by side (zero past N).
    gemm::host::ghr_pack_b(src, dst, 1, N, K, -1, lo, hi);
  };
  core::host_parallelize(_prep_task, units);

  const bool flagged = std::any_of(bad.begin(), bad.end(), [](char c) { return c != 0; });
  if (!flagged && kn::all_finite_span(params, 0, off[sz(head_j)])) return set;

  // From here on the call refuses. The reference checks rerun on the raw values, embedding first
  // and then the blocks in order, so that the message can name the tensor; the last throw covers
  // the case where none of them objects.
  set = FastTensors();
  embedding::checks::embedding_oracle::refuse_nonfinite("W", _slice(params, off, 0));
  const TransformerDims dims = byte_host_dims(cfg);
  for (i64 j = 0; j < L; ++j) byte_host_block_weights(params, off, j, dims);
  throw Refusal("byte LM host: a non-finite parameter that no refusal named");
}

// ---- block pipeline -------------------------------------------------------------------------

namespace {

// The whole-sequence working lists of a block. Every block rewrites them whole before it
// reads them, so one set serves all blocks of a call: fresh pages for every block would be
// first touched by many tasks at once, and those faults serialise on the page tables.
struct BlockLists {
  // q, k and v hold one row per position. kpacks is ordered head, column, position and vpacks
  // head, position, column. Both have room for n_heads heads although k and v hold n_kv_heads,
  // because each query head gets its own copy of its group's keys and values.
  core::FloatList q, k, v, kpacks, vpacks;
  BlockLists(i64 T, const TransformerDims& dims)
      : q(sz(T * dims.n_heads * dims.head_dim)),
        k(sz(T * dims.n_kv_heads * dims.head_dim)),
        v(sz(T * dims.n_kv_heads * dims.head_dim)),
        kpacks(sz(dims.n_heads * dims.head_dim * T)),
        vpacks(sz(dims.n_heads * T * dims.head_dim)) {}
};

// One block over C token chunks of `chunk` positions: the pre, pack and post stages of
// hidden_par, each a parallel range closed by a barrier; the block's output goes to out.
void block_par(const FastTensors& fast, i64 j, const std::vector<float>& x, i64 T,
               const TransformerDims& dims, const RopeTable& rope, i64 C, BlockLists& w, std::vector<float>& out) {
  const i64 d = dims.d_model, H = dims.n_heads, G = dims.n_kv_heads, D = dims.head_dim;
  const i64 F = dims.intermediate_size;
  const i64 qw = H * D, kw = G * D;
  // Query heads per key/value head. With H = 8 and G = 2 it is 4, so heads 0 to 3 use group 0 and
  // heads 4 to 7 use group 1.
  const i64 n_rep = G > 0 ? H / G : 0;
  // Rounding up can use up the positions before the chunks. T = 10 and C = 4 give chunks of 3, 3,
  // 3 and 1, while T = 9 leaves the fourth empty; rows_of clamps it to [9, 9) and the tasks return
  // early.
  const i64 chunk = ceil_div(T, C);
  const i64 b = bc::block_tensor(j, 0);
  auto W = [&](i64 o) { return fast[sz(b + o)]; };
  auto rows_of = [&](i64 c) {
    const i64 s = std::min(c * chunk, T);
    return std::pair<i64, i64>{s, std::min(s + chunk, T)};
  };
  if (static_cast<i64>(x.size()) != T * d) throw Refusal("byte LM host: block input has the wrong length");
  // Tested on entry to each block, so a value that overflows in one block is refused by the next
  // instead of being carried further.
  if (!kn::all_finite_span(x, 0, T * d)) throw Refusal("byte LM host: non-finite block input x");

  core::FloatList &q = w.q, &k = w.k, &v = w.v;
  const std::span<const float> xs(x);
  auto _pre_task = [&](i64 c) {
    const auto [s, e] = rows_of(c);
    const i64 L = e - s;
    if (L <= 0) return;
    const std::vector<float> rows(xs.begin() + s * d, xs.begin() + e * d);
    const std::vector<float> u1 = kn::rms_norm_fast(rows, W(bc::INPUT_LAYERNORM), L, d);
    core::FloatList qc(sz(L * qw)), kc(sz(L * kw)), vc(sz(L * kw));
    kn::gemm_w(u1, W(bc::Q_PROJ), qw, d, 0, L, qc, false);
    kn::gemm_w(u1, W(bc::K_PROJ), kw, d, 0, L, kc, false);
    kn::gemm_w(u1, W(bc::V_PROJ), kw, d, 0, L, vc, false);
    // The rotation takes the absolute range s to e. Counting from 0 in each chunk would rotate
    // later chunks as if they opened the sequence. The values are stored without rotation.
    const std::vector<float> qr = kn::rope_rows(qc, H, D, s, e, rope);
    const std::vector<float> kr = kn::rope_rows(kc, G, D, s, e, rope);
    std::copy(qr.begin(), qr.end(), q.begin() + s * qw);
    std::copy(kr.begin(), kr.end(), k.begin() + s * kw);
    std::copy(vc.begin(), vc.end(), v.begin() + s * kw);
  };
  // A failed chunk leaves its rows of q, k and v unwritten, possibly with an earlier block's
  // numbers in them, so the block must stop before packing reads them.
  if (const i64 bad = run_flagged(C, _pre_task); bad >= 0) {
    throw Refusal("byte LM host: token chunk " + std::to_string(bad) + " raised in the projections");
  }

  const float scale = transformer::block_options::attention_scale(D);
  out.resize(sz(T * d));
  core::FloatList &kpacks = w.kpacks, &vpacks = w.vpacks;
  auto _pack_task = [&](i64 r) {
    // r numbers the pairs of head and chunk. With C = 4, r = 9 is head 2 and chunk 1.
    const i64 h = r / C, i = r - h * C;
    const i64 g = n_rep > 0 ? h / n_rep : 0;
    const auto [s, e] = rows_of(i);
    // Keys transposed: for each column the chunk's positions are adjacent in kpacks.
    for (i64 jj = 0; jj < D; ++jj) {
      float* dst = kpacks.data() + (h * D + jj) * T;
      for (i64 t = s; t < e; ++t) dst[t] = flush(k[sz(t * kw + g * D + jj)]);
    }
    for (i64 t = s; t < e; ++t) {
      const float* vt = v.data() + t * kw + g * D;
      // Position t of head h starts at (h·T + t)·D. A task writes just its own head and its own
      // positions, so the tasks need no lock.
      float* dst = vpacks.data() + (h * T + t) * D;
      for (i64 jj = 0; jj < D; ++jj) dst[jj] = flush(vt[jj]);
    }
  };
  // This range must close before the post stage starts, because a chunk there scores its queries
  // against the keys of all T positions, including those packed by other tasks.
  core::host_parallelize(_pack_task, C * H);

  auto _post_task = [&](i64 c) {
    const auto [s, e] = rows_of(c);
    const i64 L = e - s;
    if (L <= 0) return;
    // Scores and probabilities cover just this chunk's L query rows but have a column for each of
    // the T keys. The four buffers are reused from head to head.
    core::FloatList attn(sz(L * qw)), qh(sz(L * D)), scores(sz(L * T)), probs(sz(L * T));
    for (i64 h = 0; h < H; ++h) {
      // Within a position q holds the heads side by side, so head h is gathered into rows of D
      // adjacent values before the product.
      for (i64 r = 0; r < L; ++r) std::copy_n(q.data() + (s + r) * qw + h * D, D, qh.data() + r * D);
      const std::span<const float> kh(kpacks.data() + h * D * T, sz(D * T));
      const std::span<const float> vh(vpacks.data() + h * T * D, sz(T * D));
      kn::gemm_nt_rows(qh, kh, T, D, 0, L, scores, false, false);
      // Rows are numbered from 0 inside the chunk, so the chunk's start s goes along to place them
      // in the sequence.
      kn::_softmax_head(scores, {}, L, T, scale, probs, s);
      kn::_value_sum_head(probs, vh, L, T, D, qw, h, attn, s);
    }
    // The first residual adds the block's raw input, not the normalised rows that the projections
    // were made from.
    const std::span<const float> rows = xs.subspan(sz(s * d), sz(L * d));
    core::FloatList o(sz(L * d));
    kn::gemm_w(attn, W(bc::O_PROJ), d, qw, 0, L, o, false);
    const std::vector<float> h1 = kn::_residual_add(rows, o);
    const std::vector<float> u2 = kn::rms_norm_fast(h1, W(bc::POST_ATTENTION_LAYERNORM), L, d);
    core::FloatList gate(sz(L * F)), up(sz(L * F));
    kn::gemm_w(u2, W(bc::GATE_PROJ), F, d, 0, L, gate, false);
    kn::gemm_w(u2, W(bc::UP_PROJ), F, d, 0, L, up, false);
    const std::vector<float> a = kn::_silu_gated(gate, up);
    core::FloatList m(sz(L * d));
    kn::gemm_w(a, W(bc::DOWN_PROJ), d, F, 0, L, m, false);
    const std::vector<float> y = kn::_residual_add(h1, m);
    std::copy(y.begin(), y.end(), out.begin() + s * d);
  };
  if (const i64 bad = run_flagged(C, _post_task); bad >= 0) {
    throw Refusal("byte LM host: token chunk " + std::to_string(bad) + " raised in attention or the MLP");
  }
}

}  // namespace

std::vector<float> hidden_par(std::span<const FastTensors> held, std::span<const RopeTable> ropes,
                              std::span<const std::int32_t> ids, std::int64_t T, const TransformerDims& dims,
                              std::int64_t layers, std::int64_t workers) {
  const FastTensors& fast = held[0];
  const i64 d = dims.d_model;
  const std::span<const float> emb = fast[0];
  if (static_cast<i64>(ids.size()) < T) {
    DERUZO_ABORT("index " + std::to_string(T - 1) + " is out of bounds, valid range is 0 to " +
                 std::to_string(static_cast<i64>(ids.size()) - 1));
  }
  std::vector<float> x(sz(T * d));
  for (i64 p = 0; p < T; ++p) {
    const i64 id = ids[sz(p)];
    // The whole row id must lie inside the embedding, hence the test on (id + 1)·d and not on
    // id·d.
    if (id < 0 || static_cast<std::size_t>((id + 1) * d) > emb.size()) {
      DERUZO_ABORT("index " + std::to_string(id) + " is out of bounds, valid range is 0 to " +
                   std::to_string(static_cast<i64>(emb.size()) / std::max<i64>(d, 1) - 1));
    }
    std::copy_n(emb.data() + id * d, d, x.data() + p * d);
  }
  // There are never more chunks than positions: T = 3 with 8 workers gives three chunks of one
  // position.
  const i64 C = std::max<i64>(1, std::min(workers, T));
  BlockLists lists(T, dims);
  std::vector<float> out;
  for (i64 j = 0; j < layers; ++j) {
    block_par(fast, j, x, T, dims, ropes[0], C, lists, out);
    // The block's output becomes the next input, and the old input buffer, already T·d long,
    // becomes the next output. Two buffers therefore serve any number of layers.
    std::swap(x, out);
  }
  return x;
}

// ---- threaded rows and next byte ------------------------------------------------------------

std::int64_t byte_host_worker_count(std::int64_t threads) {
  if (threads < 0 || threads > 1024) throw Refusal("byte LM host: threads must be in [0, " + std::to_string(1024) + "]");
  // Zero asks for the machine's worker core count, with 1 as the floor.
  if (threads == 0) return std::max<i64>(1, runtime::worker_core_count());
  return threads;
}

bool byte_host_token_split_enabled() { return bc::byte_lm_switch_on("DERUZO_BYTE_LM_HOST_TOKEN_SPLIT"); }

std::vector<float> head_rows_par(std::span<const float> hs, std::span<const FastTensors> held, std::int64_t length,
                                 std::int64_t vocab, std::int64_t d_model, std::int64_t workers, bool reverse,
                                 std::int64_t head_index) {
  const std::span<const float> head = held[0][sz(head_index)];
  std::vector<float> logits(sz(length * vocab));
  const i64 t = std::max<i64>(1, std::min(workers, length));
  const i64 chunk = ceil_div(length, t);
  auto _head_task = [&](i64 i) {
    const i64 r0 = std::min(i * chunk, length), r1 = std::min(r0 + chunk, length);
    if (r0 >= r1) return;
    // The inputs are passed whole with a row range, while the output span begins at row r0. The
    // kernel writes relative to the start of its range, so dropping the subspan would make the
    // chunks overwrite each other at row 0.
    kn::gemm_w(hs, head, vocab, d_model, r0, r1, std::span<float>(logits).subspan(sz(r0 * vocab)), reverse);
  };
  if (const i64 bad = run_flagged(t, _head_task); bad >= 0) {
    throw Refusal("byte LM host: head chunk " + std::to_string(bad) + " raised");
  }
  return logits;
}

namespace {

// What both threaded forwards build first: the fast tensor set, validate, the rotary table.
struct FastModel {
  // The set and the table sit in lists because hidden_par and head_rows_par take them as spans.
  std::vector<FastTensors> held;
  std::vector<RopeTable> ropes;
  TransformerDims dims;
  i64 V, d, layers, head_index;
  const FastTensors& fast() const { return held[0]; }
  std::span<const float> head() const { return held[0][sz(head_index)]; }

  // held starts with one empty set that is filled here, so fast() and head() can be used once
  // construction is done. The spans they give out point into this object and must not outlive it.
  FastModel(std::span<const float> params, const ByteConfig& cfg) : held(1) {
    held[0] = byte_host_fast_tensors(params, cfg);
    bc::validate(cfg);
    ropes.push_back(byte_host_rope(cfg));
    dims = byte_host_dims(cfg);
    V = cfg.vocab;
    d = cfg.d_model;
    layers = cfg.layers;
    head_index = bc::head_tensor(cfg);
  }

  // The hidden rows of sequence b: the block pipeline over `workers`, or the single-task forward.
  std::vector<float> hidden(std::span<const std::int32_t> ids, i64 b, i64 length, bool split, i64 workers) const {
    const std::vector<std::int32_t> row = sequence_ids(ids, b, length);
    // hidden_par opens parallel ranges of its own, so the callers that already run inside a row
    // task pass split = false. workers is read only when split is set.
    if (split) return hidden_par(held, ropes, row, length, dims, layers, workers);
    return kn::hidden_fast(fast(), ropes[0], row, length, dims, layers);
  }
};

}  // namespace

std::vector<float> _threaded_rows(std::span<const float> params, std::span<const std::int32_t> ids,
                                  std::int64_t batch, std::int64_t length, const ByteConfig& cfg,
                                  std::int64_t workers) {
  const FastModel fm(params, cfg);
  const i64 V = fm.V;
  std::vector<float> logits(sz(batch * length * V));
  // Eight workers with 2 sequences take this path, and each sequence in turn is cut into up to 8
  // chunks. Two workers with 8 sequences skip it and run two tasks of 4 sequences. Equal counts
  // also go by whole sequences.
  if (workers > batch && byte_host_token_split_enabled()) {
    for (i64 b = 0; b < batch; ++b) {
      const std::vector<float> hs = fm.hidden(ids, b, length, true, workers);
      const std::vector<float> z = head_rows_par(hs, fm.held, length, V, fm.d, workers, false, fm.head_index);
      std::copy(z.begin(), z.end(), logits.begin() + b * length * V);
    }
    return logits;
  }
  const i64 n = std::max<i64>(1, std::min(workers, batch));
  const i64 chunk = ceil_div(batch, n);
  auto _row_task = [&](i64 i) {
    // The upper bound is clamped to the batch. With batch 5 and n = 4, chunk is 2: the tasks take
    // sequences 0 and 1, 2 and 3, then 4, and the last task's loop never runs.
    for (i64 b = i * chunk; b < std::min((i + 1) * chunk, batch); ++b) {
      const std::vector<float> hs = fm.hidden(ids, b, length, false, 1);
      kn::gemm_w(hs, fm.head(), V, fm.d, 0, length,
                 std::span<float>(logits).subspan(sz(b * length * V), sz(length * V)), false);
    }
  };
  if (const i64 bad = run_flagged(n, _row_task); bad >= 0) {
    throw Refusal("byte LM host: threaded row chunk " + std::to_string(bad) + " raised");
  }
  return logits;
}

std::vector<std::int32_t> byte_host_next_threaded(std::span<const float> params, std::span<const std::int32_t> ids,
                                                  std::int64_t batch, std::int64_t length, const ByteConfig& cfg,
                                                  std::int64_t threads) {
  // _threaded_rows leaves this check to its caller, while this entry runs it itself, before
  // FastModel reads the parameters.
  _validate_logits_inputs(params, ids, batch, length, cfg);
  const FastModel fm(params, cfg);
  std::vector<std::int32_t> next(sz(batch), 0);
  const i64 workers = byte_host_worker_count(threads);
  // Only the last position gets a head product.
  auto predict = [&](i64 b, bool split, std::vector<float>& z) {
    const std::vector<float> hs = fm.hidden(ids, b, length, split, workers);
    // The kernel writes relative to the start of its range, so row length - 1 fills z from index 0
    // and V floats are enough.
    kn::gemm_w(hs, fm.head(), fm.V, fm.d, length - 1, length, z, false);
    next[sz(b)] = arg_max(z);
  };
  if (workers > batch && byte_host_token_split_enabled()) {
    // Sequences run one after another here, so a single z can be reused. The row tasks below run
    // together and need one each, since predict overwrites it.
    std::vector<float> z(sz(fm.V));
    for (i64 b = 0; b < batch; ++b) predict(b, true, z);
    return next;
  }
  const i64 n = std::max<i64>(1, std::min(workers, batch));
  const i64 chunk = ceil_div(batch, n);
  auto _row_task = [&](i64 i) {
    std::vector<float> z(sz(fm.V));
    for (i64 b = i * chunk; b < std::min((i + 1) * chunk, batch); ++b) predict(b, false, z);
  };
  if (const i64 bad = run_flagged(n, _row_task); bad >= 0) {
    throw Refusal("byte LM host: threaded next-byte chunk " + std::to_string(bad) + " raised");
  }
  return next;
}

}  // namespace deruzo::training::byte_lm_host
