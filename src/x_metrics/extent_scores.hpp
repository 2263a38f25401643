#pragma once
// Extent rows of the score, check, fold and apportionment ops (36, 41, 45, 52..60, 62, 81):
// the caller-arena regions each record addresses, per kind where a kind word chooses the
// kernel. Regions are hulls: a row may cover a few words its record leaves untouched.
#include <cstdint>
#include <vector>

#include "x_metrics/extent.hpp"

namespace deruzo::x_metrics::extent {

using Out = std::vector<Region>;

void folds_rows(const std::int32_t* p, std::int64_t h, Out& out);       // 36
void widen_rows(const std::int32_t* p, std::int64_t h, Out& out);       // 41
void stratified_rows(const std::int32_t* p, std::int64_t h, Out& out);  // 45
void indicator_rows(const std::int32_t* p, std::int64_t h, Out& out);   // 52
void repeat_rows(const std::int32_t* p, std::int64_t h, Out& out);      // 53
void interleave_rows(const std::int32_t* p, std::int64_t h, Out& out);  // 54
void cls_epi_rows(const std::int32_t* p, std::int64_t h, Out& out);     // 55
void counts_rows(const std::int32_t* p, std::int64_t h, Out& out);      // 56
void domain_rows(const std::int32_t* p, std::int64_t h, Out& out);      // 57
void prob_rows(const std::int32_t* p, std::int64_t h, Out& out);        // 58
void confusion_rows(const std::int32_t* p, std::int64_t h, Out& out);   // 59
void regression_rows(const std::int32_t* p, std::int64_t h, Out& out);  // 60
void cluster_rows(const std::int32_t* p, std::int64_t h, Out& out);     // 62
void apportion_rows(const std::int32_t* p, std::int64_t h, Out& out);   // 81
void contingency_rows(const std::int32_t* p, std::int64_t h, Out& out); // 70

}  // namespace deruzo::x_metrics::extent
