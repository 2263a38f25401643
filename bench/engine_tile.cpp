// One core's rate of the engine's register tiles on operands packed already, beside the
// rate of a plain loop of independent fused multiply-adds of the same width (the core's
// peak as this host runs it). No packing, no tasks: run_tiles over blocks × groups of one
// job, again and again, so the packed operands stay in the caches they fit.
// Usage: engine_tile [--avx2] [shape ...], a shape MxNxK[:chain] (chain 0: one chain over
// k; default 128, the standard leaf, folded by the tree). Defaults: the shapes of the MoE's
// pieces and of the convolution's products. Prints per shape "tile shape=... chain=...
// gflops=<best> peak=<best of the plain loop> of_peak=<median of rounds' ratios>".
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "avx2_flag.hpp"
#include "core/float_buffer.hpp"
#include "core/isa.hpp"
#include "gemm/host/gemm_engine_tile.hpp"

namespace {

namespace gh = deruzo::gemm::host;
namespace ed = deruzo::gemm::host::engine_detail;

struct Shape {
  long m, n, k, chain;
};

Shape parse(const std::string& s) {
  Shape r{0, 0, 0, 128};
  const auto colon = s.find(':');
  const std::string dims = s.substr(0, colon);
  if (colon != std::string::npos) r.chain = std::atol(s.substr(colon + 1).c_str());
  const auto x1 = dims.find('x'), x2 = dims.find('x', x1 + 1);
  r.m = std::atol(dims.substr(0, x1).c_str());
  r.n = std::atol(dims.substr(x1 + 1, x2 - x1 - 1).c_str());
  r.k = std::atol(dims.substr(x2 + 1).c_str());
  return r;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Independent multiply-adds in as many registers as the tile keeps (24 of 16 lanes, or
// 12 of 8), written out so the compiler neither keeps them in memory nor drops them.
#define DERUZO_FMA16(i) "vfmadd231ps %%zmm30, %%zmm31, %%zmm" #i "\n\t"
#define DERUZO_FMA8(i) "vfmadd231ps %%ymm14, %%ymm15, %%ymm" #i "\n\t"
[[gnu::target("avx512f"), gnu::noinline]] void fma_loop16(long steps) {
  asm volatile(
      "vxorps %%xmm31, %%xmm31, %%xmm31\n\tvxorps %%xmm30, %%xmm30, %%xmm30\n\t"
      "1:\n\t" DERUZO_FMA16(0) DERUZO_FMA16(1) DERUZO_FMA16(2) DERUZO_FMA16(3) DERUZO_FMA16(4) DERUZO_FMA16(5)
          DERUZO_FMA16(6) DERUZO_FMA16(7) DERUZO_FMA16(8) DERUZO_FMA16(9) DERUZO_FMA16(10) DERUZO_FMA16(11)
              DERUZO_FMA16(12) DERUZO_FMA16(13) DERUZO_FMA16(14) DERUZO_FMA16(15) DERUZO_FMA16(16) DERUZO_FMA16(17)
                  DERUZO_FMA16(18) DERUZO_FMA16(19) DERUZO_FMA16(20) DERUZO_FMA16(21) DERUZO_FMA16(22)
                      DERUZO_FMA16(23) "dec %0\n\tjnz 1b\n\t"
      : "+r"(steps)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",
        "xmm30", "xmm31");
}
[[gnu::noinline]] void fma_loop8(long steps) {
  asm volatile(
      "vxorps %%xmm15, %%xmm15, %%xmm15\n\tvxorps %%xmm14, %%xmm14, %%xmm14\n\t"
      "1:\n\t" DERUZO_FMA8(0) DERUZO_FMA8(1) DERUZO_FMA8(2) DERUZO_FMA8(3) DERUZO_FMA8(4) DERUZO_FMA8(5)
          DERUZO_FMA8(6) DERUZO_FMA8(7) DERUZO_FMA8(8) DERUZO_FMA8(9) DERUZO_FMA8(10) DERUZO_FMA8(11) "dec %0\n\tjnz 1b\n\t"
      : "+r"(steps)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm14", "xmm15");
}

// GFLOP/s of the plain loop at the running vector width over `steps` steps.
double peak_once(bool wide, long steps) {
  const auto t0 = std::chrono::steady_clock::now();
  if (wide) {
    fma_loop16(steps);
  } else {
    fma_loop8(steps);
  }
  return 2.0 * static_cast<double>(steps) * (wide ? 24 * 16 : 12 * 8) / seconds_since(t0) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int first = take_avx2_flag(argc, argv);
  std::vector<Shape> shapes;
  for (int i = first; i < argc; ++i) shapes.push_back(parse(argv[i]));
  if (shapes.empty()) {
    // A 12 × 32 tile alone; a MoE gate-and-up piece (96 rows over D 1024) and down piece
    // (96 rows over F 2048) against 256 pairs; a convolution's forward window (96 positions
    // against the 128 packed filters over 1152) and a sample's weight gradient (128 × 1152
    // over its 3136 positions); one chain over k for comparison.
    shapes = {{12, 32, 1024, 128},  {96, 256, 1024, 128},  {96, 256, 2048, 128},
              {96, 128, 1152, 128}, {128, 1152, 3136, 128}, {96, 256, 1024, 0}};
  }
  const bool wide = deruzo::core::wide_kernels();
  peak_once(wide, 100'000'000);  // brings the core up to its clock
  std::printf("path %s\n", wide ? "avx512" : "avx2");
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const Shape& s : shapes) {
    ed::Job j{};
    gh::EngineOptions options;
    ed::shape_job(j, {s.chain, gh::ChainFold::Tree, false, gh::ChainStep::Fused}, s.m, s.n, s.k, options);
    const long fa = ed::packed_a_floats(j), fb = ed::packed_b_floats(j);
    deruzo::core::FloatBuffer A = deruzo::core::alloc_floats(fa), B = deruzo::core::alloc_floats(fb);
    std::vector<float> C(static_cast<std::size_t>(s.m * s.n));
    for (long i = 0; i < fa; ++i) A[i] = dist(rng);
    for (long i = 0; i < fb; ++i) B[i] = dist(rng);
    j.Ap = A.get();
    j.Bp = B.get();
    j.C = C.data();
    j.crs = s.n;
    j.ccs = 1;
    const double flops = 2.0 * static_cast<double>(s.m) * static_cast<double>(s.n) * static_cast<double>(s.k);
    // Rounds of about 25 ms each of the plain loop and of the tiles, so that both see the
    // same clock; the figure is the median of the rounds' ratios.
    const long reps = std::max<long>(1, static_cast<long>(5e9 / flops));
    const long steps = static_cast<long>(6e9 / (2.0 * (wide ? 24 * 16 : 12 * 8)));
    ed::run_tiles(j, 0, j.nblk, 0, j.ng, false);
    std::vector<double> ratios;
    double best = 0.0, top = 0.0;
    for (int round = 0; round < 9; ++round) {
      const double p = peak_once(wide, steps);
      const auto t0 = std::chrono::steady_clock::now();
      for (long r = 0; r < reps; ++r) ed::run_tiles(j, 0, j.nblk, 0, j.ng, false);
      const double g = flops * static_cast<double>(reps) / seconds_since(t0) / 1e9;
      ratios.push_back(g / p);
      best = std::max(best, g);
      top = std::max(top, p);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("tile shape=%ldx%ldx%ld chain=%ld gflops=%.1f peak=%.1f of_peak=%.3f\n", s.m, s.n, s.k, s.chain, best,
                top, ratios[ratios.size() / 2]);
    std::fflush(stdout);
  }
  return 0;
}
