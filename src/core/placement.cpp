#include "core/placement.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace deruzo::core {

bool placement_trace() {
  static const bool on = [] {
    const char* t = std::getenv("DERUZO_PLACEMENT_TRACE");
    return t != nullptr && *t != '\0';
  }();
  return on;
}

void print_placement(const Placement& placement, bool apart) {
  static const char kUse[] = {'r', 'w', 'u', 'f'};
  // One write per verdict, so that lines of calls on other threads do not interleave.
  std::string text;
  char line[96];
  for (std::size_t i = 0; i < placement.size(); ++i) {
    const PlacedBuffer& b = placement[i];
    std::snprintf(line, sizeof line, "placement %#llx %llu %c %llu\n", static_cast<unsigned long long>(b.at),
                  static_cast<unsigned long long>(b.bytes), kUse[static_cast<int>(b.use)],
                  static_cast<unsigned long long>(b.lane));
    text += line;
  }
  text += apart ? "placement end apart\n" : "placement end meet\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool lists_meet(const Placement& a, const Placement& b) {
  bool meet = false;
  for (std::size_t j = 0; j < b.size() && !meet; ++j) {
    const PlacedBuffer& y = b[j];
    for (std::size_t i = 0; i < a.size() && !meet; ++i) meet = buffers_meet(a[i], y);
    // A written buffer of `b` against the others of `b`, before it and after it.
    if (!is_read(y.use))
      for (std::size_t k = 0; k < b.size() && !meet; ++k) meet = k != j && buffers_meet(b[k], y);
  }
  if (placement_trace()) [[unlikely]] {
    print_placement(a, !meet);
    print_placement(b, !meet);
  }
  return meet;
}

}  // namespace deruzo::core
