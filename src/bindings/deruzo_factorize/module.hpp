#pragma once
// Entry functions of deruzo_factorize and the argument readers they share. Readers run
// with the interpreter lock held and keep no reference to what they read; a failed
// conversion raises the interpreter's own text, a refused value the reader's message.
// An entry whose written buffers meet another of its buffers runs as with one worker (core/placement.hpp).
#include <cstdint>

#include "bindings/args.hpp"

namespace deruzo::x_decomp {
// Scalar counts, flags and addresses passed directly are read with the shared ssize_truncating
// (int() as a Py_ssize_t), option flags and codes in a sequence with ssize_truncating_item.
using bindings::ssize_truncating;
using bindings::ssize_truncating_item;

// Addresses are read the same way (int() as a Py_ssize_t); 0 is refused with the buffer's text.
inline constexpr bindings::Readers kArgs{"x_decomp"};
inline constexpr bindings::AddressRule kF32{"x_decomp: null float32 buffer address",
                                            bindings::IntRule::ssize_truncating};
inline constexpr bindings::AddressRule kI32{"x_decomp: null int32 buffer address",
                                            bindings::IntRule::ssize_truncating};
inline constexpr bindings::AddressRule kF64{"x_decomp: null float64 buffer address",
                                            bindings::IntRule::ssize_truncating};
// The multidimensional-scaling entries' one text for every buffer.
inline constexpr bindings::AddressRule kAny{"x_decomp: null buffer address", bindings::IntRule::ssize_truncating};
}  // namespace deruzo::x_decomp

namespace deruzo::x_decomp::api {

// An address as int(obj) read as a signed 64-bit value, by kArgs; 0 is refused with
// "x_decomp: null float32 buffer address" (_f), "... int32 ..." (_i), "... float64 ..." (_d).
std::int64_t _f(PyObject* obj);
std::int64_t _i(PyObject* obj);
std::int64_t _d(PyObject* obj);
// seq[i] read as int(); a value outside [0, 2^31) is refused with "x_decomp: dimension dst of range".
std::int64_t _n(PyObject* seq, Py_ssize_t i);
// `count` values of `elem_bytes` bytes in caller memory, for counts the readers leave
// unbounded: a positive count whose byte count does not fit int64 (no buffer can hold it)
// is refused with "x_decomp: size product overflows int64"; other counts pass unchanged.
void _fits(std::int64_t count, std::int64_t elem_bytes = 4);
// seq[i] read as int(), its low 32 bits kept (seeds, stream numbers).
std::uint32_t _u32(PyObject* seq, Py_ssize_t i);

PyObject* gemm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* ew_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* colsum_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* rowsum_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sqdist_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* knn_select_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lda_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* rand_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* rand_gamma_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* absmax_sign_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lu_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lu_solve_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* trisolve_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lu_gesv_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lu_aux_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* chol_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* r_signs_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* rank_above_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gather_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* scatter_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* triu_nonzero_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* argsort_f32_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* iso_order_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* move_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* order_f_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* select_smallest_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* argmin_all_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* sign_labels_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* accuracy_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* topn_desc_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* eigh_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* eigh_batch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* svd_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* qr_r_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* geqrf_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* orgqr_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* orth_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* orth_diag_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* tsqr_r_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* tsqr_q_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* ols_tsqr_r_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lanczos_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::api

namespace deruzo::x_decomp::select_ops {

// seq[i] as a count in [0, 2^31), else "x_decomp: dimension out of range".
std::int64_t _cnt(PyObject* seq, Py_ssize_t i);

PyObject* reduce_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* order_small_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::select_ops
