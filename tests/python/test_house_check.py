"""The house-rule script finds each kind of breach in a tampered copy of the tree, and none
in the tree as it stands."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "house_check.py"


def run(tree):
    out = subprocess.run([sys.executable, str(SCRIPT), str(tree)], capture_output=True, text=True)
    return out.returncode, out.stdout


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    tree = tmp_path_factory.mktemp("tree")
    shutil.copytree(ROOT / "src", tree / "src")
    return tree


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def replace_once(path, old, new):
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new, 1))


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
], ids=["binding-include", "registration-macro", "index-reader", "table-order", "table-check",
        "package-pair", "cycle-through-a-kept-pair", "address-reader", "address-reader-through-index",
        "lone-header"])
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
