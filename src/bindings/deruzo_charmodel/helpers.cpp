// The argument helpers of deruzo_charmodel and the profile string of a shape.
#include <string>

#include "bindings/args.hpp"
#include "bindings/deruzo_charmodel/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"

namespace deruzo_charmodel {

namespace bc = deruzo::training::byte_lm_config;
using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;

std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

std::int64_t _index_item(PyObject* seq, Py_ssize_t i) {
  const deruzo::bindings::Item item(seq, i);
  return _index(item.get());
}

// The length is settled before any integer is read, so the loop below cannot run past the ten
// slots of v. Slots 0 to 6 are always supplied by the caller.
ByteConfig _host_config(PyObject* shape) {
  const Py_ssize_t len = deruzo::bindings::seq_length(shape);
  if (len != 7 && len != 9 && len != 10)
    throw Refusal("byte LM host: expected 7, 9 or 10 shape integers (B,L,DM,H,KV,HD,FF[,layers,vocab[,chunked_head_v2]])");
  // The tail holds the defaults: layers 2, vocab 256, selector 0. A shape of 7 leaves all three in
  // place, and a shape of 9 replaces the first two.
  std::int64_t v[10] = {0, 0, 0, 0, 0, 0, 0, 2, 256, 0};
  for (Py_ssize_t i = 0; i < len; ++i) {
    const Item item(shape, i);
    v[i] = _index(item.get());
  }
  // Tested before cfg is built, because v[9] == 1 would quietly turn a selector such as 2 into
  // false.
  if (len == 10 && v[9] != 0 && v[9] != 1) throw Refusal("byte LM host: chunked head selector must be 0 or 1");
  const ByteConfig cfg{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9] == 1};
  bc::validate(cfg);
  return cfg;
}

// The byte model's own text for a negative count, kept where the shared copier has another.
constexpr const char* kNegativeRows = "byte LM host: negative float32 copy length";

// The pointer is tested before the count, so a null src with n = -1 gets the null text.
std::vector<float> _read_f32_rows(const float* src, std::int64_t n) {
  deruzo::bindings::hostptr::require_pointer(src, "float32");
  if (n < 0) throw Refusal(kNegativeRows);
  return deruzo::bindings::hostptr::copy_f32(src, n);
}

PyObject* byte_lm_host_profile_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    const ByteConfig c = _host_config(args[0]);
    bc::validate(c);
    std::string name;
    // This one shape has a fixed name without a head width, so head_dim must be part of the test.
    if (c.batch == 2 && c.length == 32 && c.d_model == 32 && c.n_heads == 4 && c.n_kv == 2 && c.head_dim == 8 &&
        c.ffn == 64 && c.layers == 2 && c.vocab == 256 && !c.chunked_head_v2) {
      name = "deruzo.byte-lm.b2-l32-d32-h4-kv2-ff64-v256-blocks2.fp32.v1";
    } else {
      const auto s = [](std::int64_t x) { return std::to_string(x); };
      name = "deruzo.byte-lm.b" + s(c.batch) + "-l" + s(c.length) + "-d" + s(c.d_model) + "-h" + s(c.n_heads) +
             "-kv" + s(c.n_kv) + "-hd" + s(c.head_dim) + "-ff" + s(c.ffn);
      // The fixed shape with batch 1 instead of 2 ends in -v256-blocks2.fp32.v2; with 3 layers it
      // ends in -v256-blocks3.fp32.v3.
      name += c.vocab == 256 && c.layers == 2 ? std::string("-v256-blocks2.fp32.v2")
                                              : "-v" + s(c.vocab) + "-blocks" + s(c.layers) + ".fp32.v3";
      if (c.chunked_head_v2) name += "-lmhead-chunk256-v2";
    }
    name += bc::byte_lm_arithmetic_suffix();
    return deruzo::bindings::new_str(name.c_str());
  });
}

}  // namespace deruzo_charmodel
