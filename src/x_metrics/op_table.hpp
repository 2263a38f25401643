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

#include "core/op_table.hpp"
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

// The op table, sorted by code.
std::span<const OpRow> op_table();
// The row of an op code or name, or null.
const OpRow* find_op(std::int64_t code);
const OpRow* find_op(std::string_view name);

}  // namespace deruzo::x_metrics
