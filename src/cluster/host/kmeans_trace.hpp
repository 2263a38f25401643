#pragma once
// The identity trace of the k-means fit.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace deruzo::cluster::host {

// Identity trace: a text file to which a fit appends one line per recorded tensor,
// "seq\ttag\tf32|u32|i32\tcount\tfnv1a64-hex". A writer's first record is preceded by
// "# format: deruzo-identity-trace v1". Every line goes through a fresh open-for-append,
// which first creates missing parent directories. A disabled writer touches nothing.
// A path that cannot be opened refuses with "Failed to open file '<path>': <reason>";
// the writer value the caller holds stays as it was.
struct KMeansHostTrace {
  bool enabled = false;
  std::string path;
  std::int64_t seq = 0;
};

// The writer of one fit: enabled exactly when DERUZO_IDENTITY_TRACE is set and not empty.
KMeansHostTrace trace_from_env();

// Appends "# <text>" (seq unchanged).
KMeansHostTrace header(KMeansHostTrace trace, std::string_view text);
KMeansHostTrace record_f32(KMeansHostTrace trace, std::string_view tag, std::span<const float> values);
KMeansHostTrace record_u32(KMeansHostTrace trace, std::string_view tag, std::span<const std::uint32_t> values);
KMeansHostTrace record_i32(KMeansHostTrace trace, std::string_view tag, std::span<const std::int32_t> values);
KMeansHostTrace _record_words(KMeansHostTrace trace, std::string_view tag, std::string_view dtype,
                              std::span<const std::uint32_t> words);

// FNV-1a 64 over the little-endian bytes of the words.
std::uint64_t trace_digest(std::span<const std::uint32_t> words);

// Decimal text of n with one leading "0" when n <= 9 (7 -> "07", 105 -> "105").
std::string _trace_pad2(std::int64_t n);

}  // namespace deruzo::cluster::host
