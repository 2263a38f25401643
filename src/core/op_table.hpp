#pragma once
// The checks and lookups every interpreter's op table shares. A table is a constexpr array
// of rows with an integer `code` and a `name`, sorted by code.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace deruzo::core {

// True when the codes are strictly ascending (so also unique).
template <class Row, std::size_t N>
constexpr bool codes_ascending(const Row (&rows)[N]) {
  for (std::size_t k = 1; k < N; ++k)
    if (!(rows[k - 1].code < rows[k].code)) return false;
  return true;
}

template <class Row, std::size_t N>
constexpr bool names_unique(const Row (&rows)[N]) {
  for (std::size_t a = 0; a < N; ++a)
    for (std::size_t b = a + 1; b < N; ++b)
      if (rows[a].name == rows[b].name) return false;
  return true;
}

// True when `codes` lists the rows in order, each with its row's code and name: the check
// that ties an enum of the codes to its table (a row or an enumerator added alone, moved
// or misnamed fails it).
template <class Row, std::size_t N, class Code, std::size_t M>
constexpr bool lists_rows(const Row (&rows)[N], const std::pair<Code, std::string_view> (&codes)[M]) {
  if (N != M) return false;
  for (std::size_t k = 0; k < N; ++k)
    if (rows[k].code != static_cast<decltype(rows[k].code)>(codes[k].first) || rows[k].name != codes[k].second)
      return false;
  return true;
}

// The rows indexed by code, null where a code has no row; every code is below Codes.
template <std::size_t Codes, class Row, std::size_t N>
constexpr std::array<const Row*, Codes> rows_by_code(const Row (&rows)[N]) {
  std::array<const Row*, Codes> at{};
  for (const Row& r : rows) at[static_cast<std::size_t>(r.code)] = &r;
  return at;
}

// The row called `name`, or null.
template <class Row>
constexpr const Row* find_by_name(std::span<const Row> rows, std::string_view name) {
  for (const Row& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace deruzo::core
