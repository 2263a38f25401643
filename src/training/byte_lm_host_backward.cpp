/*
 * Computes the byte model's loss and full gradient on the host and applies one optimizer step with
 * it. The gradient runs forward through the embedding and the blocks while keeping their weights
 * and stages, takes the loss and the first backward signal from the head, then walks the blocks in
 * reverse and ends at the embedding. Tensor gradients are copied into the registry layout as they
 * appear, and the copied sizes are summed to show that the whole buffer was filled. The train step
 * checks its lengths, obtains the gradient and then updates the parameter and moment vectors it
 * owns.
 */
#include "training/byte_lm_host_backward.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "common/refusal.hpp"
#include "embedding/checks/embedding_oracle.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "training/byte_lm_host.hpp"
#include "training/checks/loss_contract.hpp"
#include "training/checks/loss_oracle.hpp"
#include "training/checks/optimizer_oracle.hpp"
#include "training/chunked_lm_head_gemm_host.hpp"
#include "training/loss_host_rows.hpp"
#include "training/optimizer_host_rows.hpp"
#include "transformer/checks/transformer_backward_oracle.hpp"

namespace deruzo::training::byte_lm_host_backward {

namespace bc = byte_lm_config;
namespace bh = byte_lm_host;
namespace eo = embedding::checks::embedding_oracle;
namespace lc = checks::loss_contract;
namespace lo = checks::loss_oracle;
namespace oo = checks::optimizer_oracle;
namespace to = transformer::checks::transformer_oracle;
namespace tb = transformer::checks::transformer_backward_oracle;
using gemm::host::gemm_host_rows;
using transformer::block_options::TransformerKVCache;

bool byte_host_step_rows() { return bc::byte_lm_switch_on("DERUZO_BYTE_LM_HOST_STEP_ROWS"); }

std::int64_t _place(std::span<float> grad, std::span<const std::int64_t> offsets, std::int64_t i,
                    std::span<const float> tensor) {
  const std::int64_t b = offsets[static_cast<std::size_t>(i)];
  const std::int64_t size = offsets[static_cast<std::size_t>(i + 1)] - b;
  // The test guards the copy: a longer tensor would run into its neighbour's range, and a shorter
  // one would leave part of its own range at the initial zeros.
  if (static_cast<std::int64_t>(tensor.size()) != size)
    throw Refusal("byte LM host step: gradient tensor " + std::to_string(i) + " holds " +
                  std::to_string(tensor.size()) + " floats, the registry says " + std::to_string(size));
  std::copy(tensor.begin(), tensor.end(), grad.begin() + b);
  return size;
}

namespace {

// What the backward walk starts from: the loss, dx as the gradient at the last block's output
// (rows × d_model), and dw as the gradient of the head tensor (vocab × d_model).
struct HeadGrads {
  float loss = 0.0f;
  std::vector<float> dx, dw;
};

HeadGrads head_backward(const std::vector<float>& x, const std::vector<float>& W, std::span<const std::int32_t> targets,
                        const ByteConfig& cfg) {
  const std::int64_t R = cfg.batch * cfg.length;
  if (cfg.chunked_head_v2) {
    chunked_lm_head_gemm_host::ByteChunkedHeadResult r =
        chunked_lm_head_gemm_host::byte_chunked_head_backward(x, W, targets, R, cfg.vocab, cfg.d_model);
    return {r.loss, std::move(r.dHidden), std::move(r.dWeight)};
  }
  const std::vector<float> logits = gemm_host_rows(x, W, 1, R, cfg.vocab, cfg.d_model, false);
  const lc::CeConfig ce{cfg.vocab, -100, lc::REDUCTION_MEAN, 0, 0.0f};
  HeadGrads out;
  lo::FloatList dlogits;
  // Both branches deliver just the loss and dlogits. The two products below are shared, so the
  // switch affects the cross-entropy alone here.
  if (byte_host_step_rows()) {
    auto r = loss_host_rows::ce_host_rows(logits, targets, ce);
    out.loss = r.first;
    dlogits = std::move(r.second);
  } else {
    lo::CeStages st = lo::ce_forward_oracle(logits, targets, ce, false);
    lo::ce_backward_oracle(st, targets, ce, false);
    out.loss = st.loss[0];
    dlogits = std::move(st.dlogits);
  }
  const std::span<const float> dl(dlogits.data(), dlogits.size());
  // dlogits (R × vocab) times the head (vocab × d_model) gives R × d_model, the shape of x.
  out.dx = gemm_host_rows(dl, W, 0, R, cfg.d_model, cfg.vocab, false);
  // The transposed dlogits (vocab × R) times x (R × d_model) sums over the rows and lands in the
  // head's own layout. With R = 6, vocab 256 and d_model 64, dx holds 384 floats and dw 16384.
  out.dw = gemm_host_rows(dl, x, 2, cfg.vocab, cfg.d_model, R, false);
  return out;
}

}  // namespace

std::pair<float, std::vector<float>> byte_host_gradient(std::span<const float> params,
                                                        std::span<const std::int32_t> ids, const ByteConfig& cfg) {
  bc::validate(cfg);
  const std::vector<std::int64_t> off = bc::offsets(cfg);
  const to::RopeTable rope = bh::byte_host_rope(cfg);
  if (static_cast<std::int64_t>(ids.size()) != cfg.batch * (cfg.length + 1))
    throw Refusal("byte LM host step: ids must be [batch, length + 1]");
  std::vector<std::int32_t> inputs, targets;
  bh::byte_host_split_ids(ids, cfg, inputs, targets);
  const eo::EmbConfig emb{cfg.vocab, cfg.d_model, -1, false};
  std::vector<float> x = eo::emb_forward_oracle(bh::_slice(params, off, 0), inputs, emb);

  const bh::TransformerDims dims = bh::byte_host_dims(cfg);
  const to::ScorePlant plant{};
  // The reverse walk needs each block's weights and forward stages again, so all layers are held
  // at once and memory grows with the layer count.
  std::vector<bh::TransformerWeights> weights;
  std::vector<to::TransformerStages> stages;
  weights.reserve(static_cast<std::size_t>(cfg.layers));
  stages.reserve(static_cast<std::size_t>(cfg.layers));
  for (std::int64_t l = 0; l < cfg.layers; ++l) {
    weights.push_back(bh::byte_host_block_weights(params, off, l, dims));
    TransformerKVCache cache = TransformerKVCache::create(cfg.batch, dims, cfg.length, 0);
    stages.push_back(to::transformer_block_oracle(weights.back(), x, cfg.batch, cfg.length, cache, rope, plant, false));
    // A copy rather than a move, so the stored stages reach the backward with residual2_out
    // intact.
    x = stages.back().residual2_out;
  }

  const std::int64_t head = bc::head_tensor(cfg);
  HeadGrads hg = head_backward(x, bh::_slice(params, off, head), targets, cfg);

  bc::validate(cfg);
  const std::int64_t total = bc::n_total(cfg);
  std::vector<float> grad(static_cast<std::size_t>(total));
  // The head is the last registry tensor but the first to be placed; the offsets decide where it
  // goes, so the order of placements doesn't matter.
  std::int64_t placed = _place(grad, off, head, hg.dw);
  std::vector<float> dx = std::move(hg.dx);
  // Block l needs the gradient at its output, which is d_x of block l + 1, or the head's dx for
  // the last block. Running the layers in any other order would feed a block the wrong signal.
  for (std::int64_t l = cfg.layers - 1; l >= 0; --l) {
    const auto li = static_cast<std::size_t>(l);
    tb::TransformerGrads g =
        tb::transformer_block_backward_oracle(weights[li], stages[li], dx, cfg.batch, cfg.length, 0, rope, 0);
    // Each block's stages are dead once its backward has run.
    stages[li] = {};
    // The target ranges come from the same registry positions that the weights were cut from:
    // UP_PROJ of layer 1 is tensor 1 + 9·1 + 7 = 17 in both directions.
    placed += _place(grad, off, bc::block_tensor(l, bc::INPUT_LAYERNORM), g.d_input_layernorm_weight);
    placed += _place(grad, off, bc::block_tensor(l, bc::Q_PROJ), g.d_q_proj_weight);
    placed += _place(grad, off, bc::block_tensor(l, bc::K_PROJ), g.d_k_proj_weight);
    placed += _place(grad, off, bc::block_tensor(l, bc::V_PROJ), g.d_v_proj_weight);
    placed += _place(grad, off, bc::block_tensor(l, bc::O_PROJ), g.d_o_proj_weight);
    placed += _place(grad, off, bc::block_tensor(l, bc::POST_ATTENTION_LAYERNORM), g.d_post_attention_layernorm_weight);
    placed += _place(grad, off, bc::block_tensor(l, bc::GATE_PROJ), g.d_gate_proj_weight);
    placed += _place(grad, off, bc::block_tensor(l, bc::UP_PROJ), g.d_up_proj_weight);
    placed += _place(grad, off, bc::block_tensor(l, bc::DOWN_PROJ), g.d_down_proj_weight);
    dx = std::move(g.d_x);
  }
  // After block 0, dx is the gradient at the embedding output, and the same inputs that chose the
  // rows in the forward say which rows it belongs to.
  const std::vector<float> dE = eo::emb_backward_oracle(dx, inputs, emb, {});
  placed += _place(grad, off, 0, dE);
  const std::int64_t again = bc::n_total(cfg);
  // Two layers make 1 + 18 + 1 = 20 placements. Since _place has already matched each size, the
  // sum can differ from the total only if a tensor was missed or placed twice.
  if (placed != again)
    throw Refusal("byte LM host step: placed gradient is " + std::to_string(placed) + " floats, the registry says " +
                  std::to_string(again));
  return {hg.loss, std::move(grad)};
}

TrainStepResult byte_host_train_step(std::vector<float> params, std::vector<float> m, std::vector<float> v,
                                     std::span<const std::int32_t> ids, const ByteConfig& cfg,
                                     const OptimizerConfig& opt, std::int64_t completed_steps) {
  bc::validate(cfg);
  const std::int64_t total = bc::n_total(cfg);
  const auto n = static_cast<std::size_t>(total);
  // Tested before the gradient, which slices params by offset without looking at its length.
  if (v.size() != n || params.size() != n || m.size() != n)
    throw Refusal("byte LM host step: parameters and moments must be n_total");
  if (completed_steps < 0) throw Refusal("byte LM host step: completed_steps must not be negative");
  auto [loss, grad] = byte_host_gradient(params, ids, cfg);
  // beta^t is 0 long before the last int64, so saturating the step number keeps every bit.
  const std::int64_t t =
      completed_steps == std::numeric_limits<std::int64_t>::max() ? completed_steps : completed_steps + 1;
  // The first step has completed_steps = 0 and so t = 1. Adam's bias correction divides by 1 -
  // beta^t, which would be 0 at t = 0.
  if (byte_host_step_rows()) {
    optimizer_host_rows::adam_host_rows(params, grad, m, v, opt, t);
  } else {
    // The optimizer works on this copy, so the returned grad stays as computed whatever the step
    // does to g.
    std::vector<float> g = grad;
    std::vector<std::uint8_t> flags(static_cast<std::size_t>(bc::tensor_count(cfg)), 1);
    oo::OptimizerStages st;
    const std::vector<std::int64_t> off = bc::offsets(cfg);
    oo::optimizer_step_oracle(params, g, m, v, flags, off, opt, t, st);
  }
  // The names are moved explicitly, because naming them in the braces would copy buffers of
  // n_total floats.
  return {loss, std::move(grad), std::move(params), std::move(m), std::move(v)};
}

}  // namespace deruzo::training::byte_lm_host_backward
