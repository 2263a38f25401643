/*
 * Picks a seeded random subset of row indices by giving each row a 64-bit random value, sorting
 * the rows by it and keeping the first ones. The seed and a tag are hashed into a stream key, each
 * row's value is drawn from that key and the row number alone, and a parallel radix sort carries
 * the row ids along with the values. Two pairs of buffers swap roles after each pass.
 */
#include "kernel_methods/checks/random_features.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "common/refusal.hpp"
#include "core/fnv1a.hpp"
#include "core/parallel.hpp"

namespace deruzo::kernel_methods::checks {

namespace {

// Rows per task of the draw and the radix passes: below this a task costs more than it saves.
constexpr std::int64_t kRowsPerTask = 65536;

}  // namespace

// Distinct tags give the same seed separate key inputs, so draws for different purposes need not
// share a stream.
std::uint64_t km_stream_key(std::uint64_t seed, std::uint64_t tag) {
  std::array<std::uint8_t, 16> bytes{};
  for (int b = 0; b < 8; ++b) {
    // Shifts fix the byte order whatever the host's endianness: seed 1 and tag 17 set byte 0 to 1
    // and byte 8 to 17, the rest staying zero.
    bytes[b] = static_cast<std::uint8_t>(seed >> (8 * b));
    bytes[8 + b] = static_cast<std::uint8_t>(tag >> (8 * b));
  }
  return core::fnv1a64(bytes.data(), bytes.size());
}

std::vector<std::int32_t> km_basis_indices(std::int64_t n_samples, std::int64_t n_components, std::uint64_t seed) {
  const std::int64_t n = n_samples, m = n_components;
  if (n < 1) throw Refusal("km_basis_indices: n_samples must be positive, got " + std::to_string(n));
  if (m < 1) throw Refusal("km_basis_indices: n_components must be positive, got " + std::to_string(m) +
                           ". DEVIATION 1686");
  // Without this refusal the final resize would grow the list and pad it with zeros, repeating row
  // 0.
  if (m > n) {
    throw Refusal("km_basis_indices: n_components (" + std::to_string(m) + ") exceeds n_samples (" +
                  std::to_string(n) +
                  "). scikit-learn WARNS and clamps to n_samples (kernel_approximation.py:1038-1047, 'XXX should we "
                  "just bail?'); this lane RAISES, because a fit that silently returns a different number of "
                  "components than it was asked for produces an embedding whose width is not the width the caller "
                  "allocated for. DEVIATION 1673; pass n_components = n_samples explicitly for the full kernel");
  }
  // Keeps every row id within int32. The 24 bytes per row are two 8-byte value buffers and two
  // 4-byte id buffers.
  if (n > KM_MAX_BASIS_POOL) {
    throw Refusal("km_basis_indices: n_samples " + std::to_string(n) + " exceeds KM_MAX_BASIS_POOL = " +
                  std::to_string(KM_MAX_BASIS_POOL) +
                  ". Basis row ids are Int32 (component_indices_) and the position map is injective only below "
                  "2^32; the sort would also hold " +
                  std::to_string(24 * n) + " bytes of host scratch (24 per row). DEVIATION 1672");
  }
  const std::uint64_t key = km_stream_key(seed, kBasisTag);
  // At most one task per 65536 whole rows, and at least one: 200000 rows allow 3 tasks, fewer than
  // 131072 rows just one.
  const std::int64_t tasks = std::min(core::host_task_count(n), std::max<std::int64_t>(1, n / kRowsPerTask));
  std::vector<std::uint64_t> val(static_cast<std::size_t>(n)), val2(static_cast<std::size_t>(n));
  std::vector<std::int32_t> pos(static_cast<std::size_t>(n)), pos2(static_cast<std::size_t>(n));
  core::parallel_split(n, tasks, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      const core::PhiloxWords w = km_block(key, 0, 0, static_cast<std::uint32_t>(i), 0);
      // The second word is widened before the shift, as shifting a 32-bit value by 32 is
      // undefined.
      val[i] = w[0] | (std::uint64_t{w[1]} << 32);
      pos[i] = static_cast<std::int32_t>(i);
    }
  });
  // Stable LSD radix sort, one byte per pass. Each task counts its own chunk; the exclusive
  // prefix runs bucket-major, chunk-minor, so every chunk scatters into its own slots and
  // the order equals the serial one for any task count.
  std::vector<std::array<std::int64_t, 256>> counts(static_cast<std::size_t>(tasks));
  // Lowest byte first: stability keeps the order of earlier passes among equal bytes, so after the
  // eighth pass the whole 64-bit value is sorted and ties keep the ascending row order pos began
  // with.
  for (int pass = 0; pass < 8; ++pass) {
    const int shift = 8 * pass;
    core::host_parallelize(
        [&](std::int64_t c) {
          auto [b, e] = core::task_range(c, n, tasks);
          auto& h = counts[c];
          // The array still holds the scatter offsets of the previous pass.
          h.fill(0);
          for (std::int64_t i = b; i < e; ++i) ++h[(val[i] >> shift) & 0xFF];
        },
        tasks);
    std::int64_t offset = 0;
    for (int bucket = 0; bucket < 256; ++bucket)
      for (auto& h : counts) {
        const std::int64_t c = h[bucket];
        // Turns counts into start slots. With two tasks counting 3 and 2 in bucket 0, then 1 and 4
        // in bucket 1, the starts are 0 and 3, then 5 and 6.
        h[bucket] = offset;
        offset += c;
      }
    core::host_parallelize(
        [&](std::int64_t c) {
          // Must be the same range as in the counting step, or the slots reserved for this task
          // would not match its rows.
          auto [b, e] = core::task_range(c, n, tasks);
          auto& h = counts[c];
          for (std::int64_t i = b; i < e; ++i) {
            const std::int64_t p = h[(val[i] >> shift) & 0xFF]++;
            val2[p] = val[i];
            pos2[p] = pos[i];
          }
        },
        tasks);
    // Puts this pass's output back in val and pos, so the next pass, and the return after the
    // last, read from the same names.
    val.swap(val2);
    pos.swap(pos2);
  }
  // Each pass only permutes pos, so the ids kept are distinct; they stay in order of their random
  // values, not of row number.
  pos.resize(static_cast<std::size_t>(m));
  pos.shrink_to_fit();
  return pos;
}

}  // namespace deruzo::kernel_methods::checks
