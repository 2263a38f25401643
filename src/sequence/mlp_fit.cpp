#include "sequence/mlp_fit.hpp"

#include <string>

#include "common/refusal.hpp"
#include "checks/numerics.hpp"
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

void mlp_forward(exec::HostExec& ex, const MLPNet& net, const float* params, const std::vector<float*>& acts,
                 std::int64_t rows) {
  const std::int64_t L = net.layers();
  for (std::int64_t l = 0; l < L; ++l) {
    const std::int64_t fin = net.sizes[l], fout = net.sizes[l + 1];
    const std::int64_t act = l == L - 1 ? net.act_out : net.act_hidden;
    // The product and its bias-and-activation epilogue read one record.
    const mlp::EpiTailSlots e{
        .p = {.a = acts[l], .b = params + MLPNet::w_off(net, l), .c = acts[l + 1], .q = params + MLPNet::b_off(net, l)},
        .i = {.m = rows, .n = fout, .k = fin, .a_row = fin, .a_depth = 1, .b_depth = fout, .b_col = 1, .accumulate = 0,
              .c_ld = fout, .mode = 1, .activation = act == 4 ? 0 : act},
        .f = {.scale = 0.0f, .divisor = 0.0f}};
    const ops::Args a = ops::record_of(e, acts[l]);
    if (rows * fout >= 1) {
      ex._gemm(a);
      ex.launch<kernel::gemm_epi_tail>(a, rows * fout);
    }
    if (act == 4) {
      const ops::SoftmaxSlots s{.p = {.x = acts[l + 1], .y = acts[l + 1]}, .i = {.rows = 0, .cols = fout}};
      ex.launch<kernel::softmax>(ops::record_of(s, acts[l + 1]), rows);
    }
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

void _l2_blocked(exec::HostExec& ex, const MLPNet& net, const float* params, float* layer_sums, float* partials) {
  const std::int64_t L = net.layers();
  if (L <= 4) {
    mlp::L2Slots s{};
    s.p = {.x = params, .out = partials};
    s.i.block = 4096;
    s.i.matrices = L;
    std::int64_t* slots[4][2] = {{&s.i.off0, &s.i.count0}, {&s.i.off1, &s.i.count1}, {&s.i.off2, &s.i.count2},
                                 {&s.i.off3, &s.i.count3}};
    std::int64_t total = 0;
    for (std::int64_t l = 0; l < L; ++l) {
      const std::int64_t K = net.sizes[l] * net.sizes[l + 1];
      *slots[l][0] = MLPNet::w_off(net, l);
      *slots[l][1] = K;
      total += blocks_of(K);
    }
    if (total >= 1) ex.launch<kernel::mlp_l2part>(ops::record_of(s, partials), total);
    s.p = {.x = partials, .out = layer_sums};
    ex.launch<kernel::mlp_l2fold>(ops::record_of(s, partials), L);
    return;
  }
  std::int64_t offset = 0;
  for (std::int64_t l = 0; l < L; ++l) {
    const std::int64_t K = net.sizes[l] * net.sizes[l + 1], nb = blocks_of(K);
    const ops::BlockSlots b{.p = {.x = params + MLPNet::w_off(net, l), .out = partials + offset},
                            .i = {.n = K, .block = 4096}};
    ex.launch<kernel::af_blk_sumsq>(ops::record_of(b, partials), nb);
    mlp::L2Slots f{};  // one matrix folded directly: no matrix table
    f.p = {.x = partials + offset, .out = layer_sums};
    f.i.at = l;
    f.i.block = nb;
    ex.launch<kernel::mlp_l2fold>(ops::record_of(f, partials), 1);
    offset += nb;
  }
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
    for (std::int64_t j = 0; j < nb; ++j) {
      const std::int64_t bs = j * B + B <= N ? B : N - j * B;
      const float q1 = flush(p1 * beta1), q2 = flush(p2 * beta2);
      const float c1 = flush(1.0f - q1);
      const catalogue::RowGatherSlots g{.p = {.x = xin, .order = order, .x_out = A[0], .y = tmat, .y_out = bt},
                                        .i = {.rows = bs, .width = D, .start = j * B, .target_width = O}};
      ex.launch<kernel::row_gather>(ops::record_of(g, xin), bs * (D + O));
      mlp_forward(ex, net, w, A, bs);

      const mlp::RowLossSlots rl{.p = {.y = A[L], .t = bt, .grad = Dl[L], .loss = rowloss},
                                 .i = {.kind = loss_kind, .outputs = O}};
      ex.launch<kernel::mlp_rowloss>(ops::record_of(rl, bt), bs);
      _l2_blocked(ex, net, w, lsq, sq);
      const std::int64_t ns = (bs + 255) / 256;
      const ops::BlockSlots bsum{.p = {.x = rowloss, .out = bsums}, .i = {.n = bs, .block = 256}};
      ex.launch<kernel::block_sums>(ops::record_of(bsum, rowloss), ns);
      const mlp::BatchLossSlots bl{
          .p = {.row_loss = rowloss, .layer_sums = lsq, .out = bloss, .block_sums = bsums},
          .i = {.at = j, .rows = bs, .outputs = O, .layers = L, .kind = loss_kind, .blocks = ns},
          .f = {.alpha = f_pen}};
      ex.launch<kernel::mlp_bloss>(ops::record_of(bl, rowloss), 1);

      for (std::int64_t l = L - 1; l >= 0; --l) {
        const std::int64_t fin = net.sizes[l], fout = net.sizes[l + 1];
        float* Wl = w + MLPNet::w_off(net, l);
        float* gW = grad + MLPNet::w_off(net, l);
        float* gb = grad + MLPNet::b_off(net, l);
        // The weight gradient and its penalty epilogue read one record.
        const mlp::EpiTailSlots wgs{
            .p = {.a = A[l], .b = Dl[l + 1], .c = gW, .q = Wl},
            .i = {.m = fin, .n = fout, .k = bs, .a_row = 1, .a_depth = fin, .b_depth = fout, .b_col = 1,
                  .accumulate = 0, .c_ld = fout, .mode = 2, .activation = 0},
            .f = {.scale = alpha, .divisor = static_cast<float>(bs)}};
        const ops::Args wg = ops::record_of(wgs, A[l]);
        ex._gemm(wg);
        ex.launch<kernel::gemm_epi_tail>(wg, fin * fout);
        const catalogue::ColsumScaledSlots bg{.p = {.x = Dl[l + 1], .out = gb},
                                              .i = {.rows = bs, .cols = 0, .ld = fout, .accumulate = 0},
                                              .f = {.divisor = static_cast<float>(bs)}};
        ex.launch<kernel::colsum_scaled>(ops::record_of(bg, Dl[l + 1]), fout);
        if (l >= 1) {
          // The gradient into layer l and its activation-derivative epilogue.
          const mlp::EpiTailSlots dps{
              .p = {.a = Dl[l + 1], .b = Wl, .c = Dl[l], .q = A[l]},
              .i = {.m = bs, .n = fin, .k = fout, .a_row = fout, .a_depth = 1, .b_depth = 1, .b_col = fout,
                    .accumulate = 0, .c_ld = fin, .mode = 3, .activation = net.act_hidden},
              .f = {.scale = 0.0f, .divisor = 0.0f}};
          const ops::Args dp = ops::record_of(dps, A[l]);
          ex._gemm(dp);
          ex.launch<kernel::gemm_epi_tail>(dp, bs * fin);
        }
      }

      ops::OptSlots o{};
      o.p = {.params = w, .grads = grad, .state1 = s1, .state2 = s2, .state3 = s3};
      if (solver != 0) {
        o.i.kind = 6;
        o.i.flag = nesterov ? 1 : 0;
        o.f.lr = lr;
        o.f.c0 = momentum;
        ex.launch<kernel::opt_update>(ops::record_of(o, w), P);
      } else {
        o.i.kind = 5;
        o.f.c0 = beta1;
        o.f.c1 = beta2;
        o.f.c2 = eps;
        o.f.s0 = flush(flush(flush(checks::numerics::portable_sqrtf(1.0f - q2)) * lr) / c1);
        ex.launch<kernel::opt_update>(ops::record_of(o, w), P);
        p1 = q1;
        p2 = q2;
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
