// The deruzo_convnet module: init, registration table and probes.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_convnet/module.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_convnet {
namespace {

constexpr const char* kProfile =
    "deruzo.x_cnn.identical.v1;gemm=deruzo.identical.gemm.fp32.v1;bn-block=1;norm-ni17=0;gap-block=1;"
    "graph-ni57=0;loss-device=1;loss-leaf=32";

PyObject* x_cnn_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* x_cnn_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_cnn_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_cnn_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* idn2_flags_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 7); }
PyObject* neural_tape_budget_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, -1); }
PyObject* neural_numerical_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_str(n, kProfile);
}

}  // namespace
}  // namespace deruzo_convnet

PyMODINIT_FUNC PyInit_deruzo_convnet() {
  using namespace deruzo_convnet;
  // Registration order is the module's contract.
  static const deruzo::bindings::Entry entries[] = {
      {"x_cnn_host_numeric_mode", x_cnn_host_numeric_mode_binding},
      {"x_cnn_host_vendor", x_cnn_host_vendor_binding},
      {"x_cnn_host_column", x_cnn_host_column_binding},
      {"x_cnn_csr_build", csr_build_host_binding},
      {"x_cnn_gcn_loops", gcn_loops_host_binding},
      {"x_cnn_host_sabotage", x_cnn_host_sabotage_binding},
      {"x_cnn_gemm", gemm_binding},
      {"x_cnn_conv2d_forward", conv2d_forward_binding},
      {"x_cnn_conv2d_backward", conv2d_backward_binding},
      {"x_cnn_conv_shape", conv_shape_binding},
      {"x_cnn_conv_block_forward", conv_block_forward_binding},
      {"x_cnn_conv_block_backward", conv_block_backward_binding},
      {"x_cnn_pool_shape", pool_shape_binding},
      {"x_cnn_maxpool2d_forward", maxpool2d_forward_binding},
      {"x_cnn_maxpool2d_backward", maxpool2d_backward_binding},
      {"x_cnn_avgpool2d_forward", avgpool2d_forward_binding},
      {"x_cnn_avgpool2d_backward", avgpool2d_backward_binding},
      {"x_cnn_relu_forward", relu_forward_binding},
      {"x_cnn_relu_backward", relu_backward_binding},
      {"x_cnn_add", add_binding},
      {"x_cnn_linear_forward", linear_forward_binding},
      {"x_cnn_linear_backward", linear_backward_binding},
      {"x_cnn_softmax_xent", softmax_xent_binding},
      {"x_cnn_sgd", sgd_binding},
      {"x_cnn_adam", adam_binding},
      {"x_cnn_batchnorm_forward", batchnorm_forward_binding},
      {"x_cnn_batchnorm_backward", batchnorm_backward_binding},
      {"x_cnn_bounded_im2col", nn14_bounded_im2col_binding},
      {"x_cnn_dropout2d", dropout2d_binding},
      {"x_cnn_mul", mul_binding},
      {"x_cnn_spmm", spmm_binding},
      {"x_cnn_gcn_norm", gcn_norm_binding},
      {"x_cnn_pad2d_forward", pad2d_forward_binding},
      {"x_cnn_pad2d_backward", pad2d_backward_binding},
      {"x_cnn_adaptive_pool", adaptive_pool_binding},
      {"x_cnn_graph_op", graph_op_binding},
      {"x_cnn_numeric_mode", numeric_mode_binding},
      {"x_cnn_vendor", vendor_binding},
      {"x_cnn_res_alloc", res_alloc_binding},
      {"x_cnn_res_free", res_free_binding},
      {"x_cnn_res_upload", res_upload_binding},
      {"x_cnn_res_download", res_download_binding},
      {"x_cnn_res_argmax", res_argmax_binding},
      {"x_cnn_conv_block_forward_r", conv_block_forward_r_binding},
      {"x_cnn_conv_block_backward_r", conv_block_backward_r_binding},
      {"x_cnn_res_gather", res_gather_binding},
      {"x_cnn_linear_forward_r", linear_forward_binding},
      {"x_cnn_linear_backward_r", linear_backward_binding},
      {"x_cnn_softmax_xent_r", softmax_xent_binding},
      {"x_cnn_sgd_r", sgd_binding},
      {"x_cnn_adam_r", adam_binding},
      {"x_cnn_fit_epoch_r", fit_epoch_r_binding},
      {"x_cnn_idn2_flags", idn2_flags_binding},
      {"x_cnn_neural_tape_budget_bytes", neural_tape_budget_binding},
      {"x_cnn_numerical_profile", neural_numerical_profile_binding},
      {"x_cnn_epoch_rows", epoch_rows_binding},
      {"x_cnn_adam_hyper_d", adam_hyper_d_binding},
      {"x_cnn_fit_epoch_d", fit_epoch_d_binding}};
  return deruzo::bindings::create_module("deruzo_convnet", entries, std::size(entries), nullptr);
}
