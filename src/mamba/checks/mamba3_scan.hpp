#pragma once
// The chunked scan of the Mamba-3 block: the inter-chunk pass (whole per (sequence, head)
// pair, or split into head-dimension blocks) and the chunk attention. Chunks of 64 work
// rows; state 64 × 128 per head. The bits do not depend on task counts or blocking.
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::mamba::checks {

// What the scan reads (work lists indexed by work row b·T + t; see the block's header).
struct Mamba3ScanInputs {
  std::int64_t B, T, L, nh, nc, q0, W;
  std::span<const float> rotq;   // [B·T, nh, 128]
  std::span<const float> ksw;    // [B·T, nh, 128] scaled keys
  std::span<const float> vw;     // [B·T, nh, 64]
  std::span<const float> dacs;   // [B, nh, nc, 64]
  std::span<const float> segl;   // [B, nc, nh, 64, 64]
  std::span<const float> ksa;    // [B, nh, nc, 64, 128] zero-padded key blocks (blocked pass only)
  std::span<const float> qkd;    // [B·L, nh]
  std::span<const float> D;      // [nh]
  std::span<const float> proj;   // [B·L, W], z in the first 64·nh columns
};

// The state entering every chunk into pass [B, nc, nh, 64, 128], the state after the last
// work row into hlast [B, nh, 64, 128], the state entering the last chunk into h_out;
// h_in holds the state entering chunk 0. Rows (b, h, head-dimension block of `pblock` rows)
// run as `tasks` parallel tasks; pblocks = 1 walks whole pairs from the unpadded keys.
// Sets `failed` when a product refuses its operands (valid dimensions never do).
void mamba3_inter_chunk(const Mamba3ScanInputs& in, std::span<const float> h_in, std::int64_t pblocks,
                        std::int64_t tasks, std::span<float> pass, std::span<float> hlast, std::span<float> h_out,
                        std::atomic<bool>& failed);

// The chunk attention of the new rows: yintra, ystate, skip and gate [B·L, nh, 64], rows
// (sequence, chunk, head) split over `tasks` tasks.
void mamba3_chunk_attention(const Mamba3ScanInputs& in, std::span<const float> pass, std::int64_t tasks,
                            std::span<float> yintra, std::span<float> ystate, std::span<float> skip,
                            std::span<float> gate);

}  // namespace deruzo::mamba::checks
