"""The house-rule script finds each kind of breach in a tampered copy of the tree, and none
in the tree as it stands."""
import shutil

import pytest

from script_trees import append, copy_src, replace_once, run_script


def run(tree):
    return run_script("house_check.py", tree)


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    return copy_src(tmp_path_factory.mktemp("tree"))


# A unit that names Buffers, for the rules about listed pointers.
MOVES = "src/bindings/deruzo_factorize/moves.cpp"
# A unit that holds addresses without a listing, by its row of the check's table.
SPEARMAN = "src/bindings/deruzo_linmodels/spearman.cpp"


def test_the_tree_keeps_the_house_rules(pristine):
    assert run(pristine) == (0, "")


@pytest.mark.parametrize("tamper, finding", [
    (lambda t: append(t / "src/core/mxcsr.hpp", '#include "bindings/args.hpp"\n'),
     "src/core/mxcsr.hpp:"),
    (lambda t: append(t / "src/bindings/deruzo_gmix/module.cpp",
                      "#define ROW(name) {#name, &name##_binding},\n"),
     "defines its own registration macro ROW"),
    (lambda t: append(t / "src/bindings/deruzo_gmix/module.cpp",
                      "static std::int64_t _index(PyObject* obj) { return 0; }\n"),
     "defines its own index reader"),
    (lambda t: replace_once(t / "src/sequence/catalogue.hpp", '{3, "colsum"', '{1, "colsum"'),
     "kKernels has code 1 after 2"),
    (lambda t: replace_once(t / "src/x_metrics/op_table.cpp",
                            "static_assert(core::codes_ascending(kOps)", "static_assert(true || (kOps)"),
     "kOps lacks its static_assert"),
    (lambda t: append(t / "src/naive_bayes/nb.hpp", '#include "x_prep/common.hpp"\n'),
     "naive_bayes includes x_prep, which includes it back (x_prep -> naive_bayes)"),
    (lambda t: append(t / "src/gemm/host/gemm_oracle.hpp", '#include "ensemble/forest_walk.hpp"\n'),
     "gemm includes ensemble, which includes it back (ensemble -> core -> gemm)"),
    (lambda t: append(t / "src/bindings/deruzo_gmix/module.cpp",
                      "const float* out_f32(PyObject* obj) {\n"
                      "  const std::int64_t a = deruzo::bindings::int_truncating(obj);\n"
                      "  if (a == 0) throw deruzo::Refusal(\"deruzo: null float32 buffer address\");\n"
                      "  return reinterpret_cast<const float*>(a);\n}\n"),
     "out_f32 reads a Python integer as an address"),
    (lambda t: append(t / "src/bindings/deruzo_gmix/module.cpp",
                      "const float* out_f32(PyObject* obj) {\n"
                      "  const std::int64_t a = _index(obj);\n"
                      "  if (a == 0) throw deruzo::Refusal(\"deruzo: null float32 buffer address\");\n"
                      "  return reinterpret_cast<const float*>(a);\n}\n"),
     "out_f32 reads a Python integer as an address"),
    (lambda t: replace_once(t / "src/bindings/deruzo_trainer/module.hpp", '#include "bindings/args.hpp"\n', ""),
     "src/bindings/deruzo_trainer/module.hpp: does not compile on its own"),
    (lambda t: append(t / "src/x_metrics/op_table.cpp",
                      "bool overlaps(const char* lo, const char* hi, const char* a_lo, const char* a_hi) {\n"
                      "  return lo < a_hi && a_lo < hi;\n}\n"),
     "asks whether two address ranges meet"),
    (lambda t: append(t / MOVES, "const float* again(std::int64_t a) { return caller_ptr<const float>(a); }\n"),
     "names Buffers and converts an address again"),
    (lambda t: append(t / MOVES, "void unlisted(PyObject* const* args) {\n"
                      "  const float* x = kArgs.pointer<const float>(args[0], kF32);\n  use(x);\n}\n"),
     "names Buffers and converts an address again"),
    (lambda t: append(t / MOVES, "void dropped(Buffers& call, PyObject* const* args, std::int64_t n) {\n"
                      "  call.read<float>(args[0], kF32, n);\n}\n"),
     "names Buffers and drops the pointer a listing returns"),
    (lambda t: append(t / MOVES, "void dropped(Buffers& call, const Declared<float>& x, std::int64_t n) {\n"
                      "  call.resolve(x, n);\n}\n"),
     "names Buffers and drops the pointer a listing returns"),
    (lambda t: append(t / MOVES, "void dropped(Buffers& call, const float* x, std::int64_t n) {\n"
                      "  if (n > 0) call.list(As::read, x, n);\n}\n"),
     "names Buffers and drops the pointer a listing returns"),
    (lambda t: append(t / "src/bindings/deruzo_supportvec/module.cpp",
                      "float* unlisted_out(PyObject* obj) { return kArgs.pointer<float>(obj, kJudgedLater); }\n"),
     "holds an address without a listing and has no row in UNLISTED"),
    (lambda t: shutil.copy(t / SPEARMAN, t / "src/bindings/deruzo_linmodels/spearman_again.cpp"),
     "src/bindings/deruzo_linmodels/spearman_again.cpp:22: holds an address without a listing and has no row"),
    (lambda t: replace_once(t / SPEARMAN, "caller_ptr<const float>(a)", "caller_ptr<float>(a)"),
     "spearman.cpp:22: holds a writable address without a listing"),
    (lambda t: append(t / "src/bindings/deruzo_linmodels/module.cpp",
                      "const float* peek(PyObject* obj) { return kArgs.pointer<const float>(obj, kF32); }\n"),
     "outside x_linear_best_alpha_binding, the one function its row in UNLISTED covers"),
    (lambda t: replace_once(t / "src/bindings/deruzo_linmodels/module.cpp",
                            "kArgs.pointer<const float>(args[0], kF32)", "static_cast<const float*>(nullptr)"),
     "a row of UNLISTED, but x_linear_best_alpha_binding holds no address: drop the row"),
    (lambda t: append(t / "src/bindings/deruzo_linmodels/module.cpp",
                      "float* cast(std::int64_t address) { return reinterpret_cast<float*>(address); }\n"),
     "casts an integer to a pointer"),
    (lambda t: append(t / "src/bindings/deruzo_linmodels/module.cpp",
                      "void* cast(PyObject* obj) {\n  const auto a = kArgs.address(obj, kF32);\n"
                      "  return reinterpret_cast<void*>(a);\n}\n"),
     "casts an integer to a pointer"),
    (lambda t: append(t / "src/bindings/deruzo_linmodels/module.cpp",
                      "void* const unused = reinterpret_cast<void*>(std::uintptr_t{64});\n"),
     "casts an integer to a pointer"),
    (lambda t: append(t / "src/core/mxcsr.hpp", "inline deruzo::runtime::CpuContext* context = nullptr;\n"),
     "names the runtime's CpuContext outside core/parallel.cpp"),
], ids=["binding-include", "registration-macro", "index-reader", "table-order", "table-check",
        "package-pair", "cycle-through-a-kept-pair", "address-reader", "address-reader-through-index",
        "lone-header", "interval-test", "second-conversion", "pointer-beside-a-listing", "dropped-read",
        "dropped-resolve", "dropped-list", "writing-helper-without-buffers", "unit-missing-from-the-table",
        "writing-through-a-row", "outside-the-rows-function", "stale-row", "integer-cast", "integer-cast-of-a-read-address",
        "integer-cast-of-a-literal", "cpu-context"])
def test_each_breach_is_found(pristine, tmp_path, tamper, finding):
    tree = tmp_path / "tree"
    shutil.copytree(pristine, tree)
    tamper(tree)
    code, out = run(tree)
    assert code == 1
    assert finding in out


@pytest.mark.parametrize("reader, refused", [
    ("std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }\n", False),
    ("std::int64_t _hw_index(PyObject* obj) {\n"
     "  // the module's text\n"
     "  return deruzo::bindings::int_no_bool(obj, \"hw host: integers expected, not booleans\");\n}\n", False),
    ("std::int64_t _index(PyObject* obj) { return PyLong_AsLongLong(obj); }\n", True),
    ("std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(PyNumber_Index(obj)); }\n", True),
    ("std::int64_t _index(PyObject* obj) {\n"
     "  if (deruzo::bindings::class_name(obj) == \"bool\") throw deruzo::Refusal(\"no booleans\");\n"
     "  return kArgs.int_no_bool(obj);\n}\n", True),
    ("std::int64_t _index(PyObject* obj) { return deruzo::bindings::int_truncating(obj); }\n", True),
    ("std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(unwrap(obj)); }\n", True),
    ("std::int64_t _index_item(PyObject* seq, Py_ssize_t i) {\n"
     "  const deruzo::bindings::Item item(seq, i);\n  return _index(item.get());\n}\n", False),
    ("std::int64_t _index_item(PyObject* seq, Py_ssize_t i) {\n"
     "  const deruzo::bindings::Item item(seq, i);\n  return PyLong_AsLongLong(item.get());\n}\n", True),
], ids=["forwards", "forwards-with-its-text", "reads-itself", "converts-first", "checks-first",
        "another-rule", "through-a-helper", "item-through-index", "item-reads-itself"])
def test_an_index_reader_only_forwards(pristine, tmp_path, reader, refused):
    tree = tmp_path / "tree"
    shutil.copytree(pristine, tree)
    append(tree / "src/bindings/deruzo_gmix/module.cpp", reader)
    code, out = run(tree)
    if refused:
        assert code == 1
        assert "src/bindings/deruzo_gmix/module.cpp:" in out and "defines its own index reader" in out
    else:
        assert (code, out) == (0, "")


@pytest.mark.parametrize("code", [
    "const float* x = call.resolve(x_at, n);\n",
    "const Tree tree{call.resolve(feature, n), call.resolve(threshold, n)};\n",
    "Pair p = {\n    call.resolve(a, n),\n    call.resolve(b, n)};\n",
    "static_cast<void>(call.at<const float>(As::read, x, n));\n",
    "const auto at = reinterpret_cast<const std::uint8_t*>(buffer_pointer);\n",
    "return call.list(As::read, x, n);\n",
], ids=["resolved", "brace-initialised", "brace-list-over-lines", "discarded-on-purpose", "pointer-cast",
        "returned"])
def test_a_listed_pointer_in_use_passes(pristine, tmp_path, code):
    tree = tmp_path / "tree"
    shutil.copytree(pristine, tree)
    append(tree / MOVES, "void uses(Buffers& call) {\n  " + code + "}\n")
    assert run(tree) == (0, "")
