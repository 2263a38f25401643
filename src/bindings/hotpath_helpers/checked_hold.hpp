#pragma once
// The values of a caller array that a call checks and then reads again (indices, codes,
// lengths, offsets). When the call's buffers meet, an output could change a value between
// its check and its use, so the call runs from a copy; the check runs first, on the
// caller's values, reading them in the call's order and refusing at the first bad one, and
// only then are the values it passed copied. So the value checked is the value used, and
// the copy never reads or allocates past what the check read (a count the caller declares
// may describe more than its array holds once a refusal is due).
#include <cstdint>
#include <vector>

#include "bindings/buffers.hpp"

namespace deruzo::bindings {

template <class T>
class CheckedHold {
 public:
  // check(p) throws the call's refusal for the first bad value of p[0 .. n).
  template <class Check>
  CheckedHold(const T* p, std::int64_t n, bool copy, Check&& check) : p_(p) {
    if (!copy || p == nullptr || n <= 0) return;
    check(p);
    copy_.assign(p, p + n);
    p_ = copy_.data();
  }
  CheckedHold(const CheckedHold&) = delete;
  CheckedHold& operator=(const CheckedHold&) = delete;
  const T* get() const { return p_; }

 private:
  std::vector<T> copy_;
  const T* p_;
};

// A buffer whose address a helper received as a pointer (its binding read the address
// earlier, in the entry's refusal order), listed in the call's placement once its count is
// known.
template <class T>
T* listed(Buffers& call, As as, T* p, std::int64_t n, std::int64_t cols = 0) {
  return call.at<T>(as, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p)), n, cols);
}

// A call that stores nothing in caller memory: its buffers are listed and the rule asked
// all the same (reads never meet reads, so the answer is apart), so that every buffer it
// reads is on a verdict's list.
inline void reads_only(const Buffers& call) { static_cast<void>(call.apart()); }

// A call that reads (or copies) every input before its first store, then stores its outputs
// one after another on the calling thread: the rule is asked for the record, and whatever it
// answers (outputs over each other are stored in the call's order at any worker count) no
// loop of the call needs the scope.
inline void stores_in_order(Buffers& call) { static_cast<void>(call.reads_first().apart()); }

}  // namespace deruzo::bindings
