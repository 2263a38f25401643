#pragma once
// The metric programs' op table: one row per op code, sorted by code, {code, name, unit,
// checks, weight}. `unit` is the task unit that runs items [lo, hi) of a record (null for a
// program op that the planner always expands into other tasks); `checks` gives the arena
// regions a program record addresses (null for an op that only the planner emits: a row
// with checks is a built program op); `weight` is the work of one item, which sizes the
// parallel split. A new op lands here together with its unit.
#include <cstdint>
#include <span>
#include <string_view>

#include "x_metrics/common.hpp"
#include "x_metrics/extent.hpp"

namespace deruzo::x_metrics {

// Runs items [lo, hi) of one task record with slots p0..p13.
using Unit = void (*)(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);

struct OpRow {
  std::int32_t code;
  std::string_view name;
  Unit unit;
  extent::Rows checks;
  std::int64_t weight;
};

template <std::size_t N>
constexpr bool codes_ascending(const OpRow (&rows)[N]) {
  for (std::size_t k = 1; k < N; ++k)
    if (rows[k - 1].code >= rows[k].code) return false;
  return true;
}
template <std::size_t N>
constexpr bool names_unique(const OpRow (&rows)[N]) {
  for (std::size_t a = 0; a < N; ++a)
    for (std::size_t b = a + 1; b < N; ++b)
      if (rows[a].name == rows[b].name) return false;
  return true;
}

// The op table, sorted by code.
std::span<const OpRow> op_table();
// The row of an op code or name, or null.
const OpRow* find_op(std::int64_t code);
const OpRow* find_op(std::string_view name);

}  // namespace deruzo::x_metrics
