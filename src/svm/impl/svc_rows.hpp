#pragma once
// Per-row terms of the Platt sigmoid fit and their fixed-order binary64 sums.
#include <array>
#include <cstdint>
#include <span>

namespace deruzo::svm::impl {

// Sums of one pass over the rows: up to eight binary64 bit patterns, unused slots +0.
using PlattSlots = std::array<std::uint64_t, 8>;

// The solver's view of the rows.
class PlattSums {
 public:
  virtual ~PlattSums() = default;
  // Mode 0: slot 0 = number of positive rows. Mode 1: slot 0 = the objective at (A, B).
  // Mode 2: slots 0..4 = sums of f^2 d2, d2, f d2, f d1, d1 (Newton terms).
  virtual PlattSlots platt_sums(int mode, std::uint64_t A, std::uint64_t B, std::uint64_t hi,
                                std::uint64_t lo) const = 0;
};

// Borrowed caller data: n binary64 decision values and labels (positive when > 0).
class HostPlatt final : public PlattSums {
 public:
  HostPlatt(const double* dec, const double* labels, std::int64_t n) : dec_(dec), labels_(labels), n_(n) {}
  PlattSlots platt_sums(int mode, std::uint64_t A, std::uint64_t B, std::uint64_t hi,
                        std::uint64_t lo) const override;

 private:
  const double* dec_;
  const double* labels_;
  std::int64_t n_;
};

// Binary64 sum of a list in blocks of 256 (+0 padded) halved by strides 128..1, block
// sums summed again the same way; an empty list sums to +0.
std::uint64_t block_tree_sum64(std::span<const std::uint64_t> values);

}  // namespace deruzo::svm::impl
