#include "x_prep/host/target.hpp"

#include <vector>

#include "x_prep/target_enc.hpp"

namespace deruzo::x_prep::host::target {

using x_prep::target::CatStats;

void te_enc_host_group(int64_t i, float* a, const int32_t* p) {
  const int64_t N = p[1] > 0 ? p[1] : 0, C = p[2], M = p[4], K = p[6];
  const auto [u, c] = split(i, M);
  const auto [f, j] = split(u, C);
  const int64_t ncat = fcode(a[int64_t{p[7]} + j]);
  const int64_t Kp = ncat < K ? ncat : K;
  if (Kp <= 0) return;
  const int64_t g = int64_t{p[8]} + 2 * (f * M + c);
  const float s = a[p[9]], mean_g = a[g], var_g = a[g + 1];
  const int64_t codes = p[0];

  // Counting sort; each listed row carries its fold code and target so the category
  // passes read consecutive cells (the same values the plain list would read).
  std::vector<int64_t> start(static_cast<size_t>(Kp) + 1, 0);
  for (int64_t r = 0; r < N; ++r) {
    const int64_t k = fcode(a[codes + r * C + j]);
    if (k >= 0 && k < Kp) ++start[k + 1];
  }
  for (int64_t k = 1; k <= Kp; ++k) start[k] += start[k - 1];
  const int64_t grouped = start[Kp];
  std::vector<int64_t> next(start.begin(), start.end() - 1);
  // Fold codes at [0, grouped), targets at [grouped, 2·grouped).
  std::vector<float> buf(static_cast<size_t>(2 * grouped + 1));
  const int64_t folds = p[5], Y = p[3];
  for (int64_t r = 0; r < N; ++r) {
    const int64_t k = fcode(a[codes + r * C + j]);
    if (k < 0 || k >= Kp) continue;
    const int64_t q = next[k]++;
    buf[q] = a[folds + r];
    buf[grouped + q] = a[Y + r * M + c];
  }
  const int64_t out = int64_t{p[10]} + (f * C + j) * K * M + c;
  for (int64_t k = 0; k < Kp; ++k) {
    const CatStats st = x_prep::target::te_enc_lt_fold(
        buf.data(), [](int64_t q) { return q; }, 0, grouped, 0, s, M, c, 0, start[k], start[k + 1], f);
    a[out + k * M] = x_prep::target::te_encode(st, mean_g, var_g, s);
  }
}

}  // namespace deruzo::x_prep::host::target
