"""The dead-code script finds a function nothing in src/ calls in a tampered copy of the tree,
and none in the tree as it stands."""
import pathlib
import re
import shutil

import pytest

from script_trees import append, copy_src, run_script

pytestmark = pytest.mark.skipif(not (shutil.which("ctags-universal") or shutil.which("ctags")),
                                reason="Universal Ctags is not installed (scripts/setup.sh installs it)")


def run(tree):
    return run_script("dead_code.py", tree)


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    return copy_src(tmp_path_factory.mktemp("tree"))


@pytest.fixture
def tree(pristine, tmp_path):
    """A copy of the pristine tree for one test to tamper with."""
    return pathlib.Path(shutil.copytree(pristine, tmp_path / "tree"))


def test_the_tree_has_no_dead_function(pristine):
    assert run(pristine) == (0, "")


# Each tamper plants one function with no caller, in the forms a tree holds them.
@pytest.mark.parametrize("tamper, finding", [
    (lambda t: append(t / "src/core/isa.cpp",
                      "namespace deruzo::core {\nint planted_unused(int a) { return a + 1; }\n}\n"),
     "src/core/isa.cpp:"),
    (lambda t: (append(t / "src/core/isa.hpp", "namespace deruzo::core {\nint planted_unused(int a);\n}\n"),
                append(t / "src/core/isa.cpp",
                       "namespace deruzo::core {\nint planted_unused(int a) { return a + 1; }\n}\n")),
     "src/core/isa.cpp:"),
    (lambda t: append(t / "src/core/isa.hpp",
                      "namespace deruzo::core {\n// planted_unused(1) in a comment is no call\n"
                      "inline int planted_unused(int a) { return a; }\n"
                      "inline const char* planted_name() { return \"planted_unused\"; }\n}\n"),
     "src/core/isa.hpp:"),
    (lambda t: append(t / "src/core/isa.hpp",
                      "namespace deruzo::core {\nstruct Planted {\n  int planted_unused() const { return 1; }\n};\n"
                      "inline Planted planted_value() { return Planted{}; }\n}\n"),
     "src/core/isa.hpp:"),
    (lambda t: append(t / "src/core/isa.hpp",
                      "namespace deruzo::core {\ninline int planted_unused(int a) { return a; }\n"
                      "inline int planted_unused(int a, const char* b, int c = 0) { return a + *b + c; }\n"
                      "inline int planted_user() { return planted_unused(1, \"x, y\"); }\n}\n"),
     "src/core/isa.hpp:"),
], ids=["definition", "declaration-and-definition", "named-only-in-text", "member", "overload"])
def test_a_planted_dead_function_is_found(tree, tamper, finding):
    tamper(tree)
    code, out = run(tree)
    assert code == 1
    assert re.search(r"planted_unused (of 1 argument )?is declared but called nowhere in src/", out)
    assert out.startswith(finding)


# The uses the script must count, each keeping the planted function off the list.
@pytest.mark.parametrize("use", [
    "inline int planted_user() { return planted_unused(2); }\n",
    "inline int (*planted_pointer)(int) = &planted_unused;\n",
    "inline int planted_unused(int a, int b) { return a + b; }\n"
    "inline int planted_user() { return planted_unused(1) + planted_unused({1}, 2); }\n",
    "inline int planted_unused(int a, int b) { return a + b; }\n"
    "inline int planted_user() { return planted_unused(1) + planted_unused(1 < 2, 3); }\n",
], ids=["call", "address-taken", "each-overload-called", "uncounted-call"])
def test_a_used_function_is_not_listed(tree, use):
    append(tree / "src/core/isa.hpp", "namespace deruzo::core {\ninline int planted_unused(int a) { return a; }\n"
           + use + "}\n")
    assert "planted_unused" not in run(tree)[1]


def test_a_method_table_row_is_a_use(tree):
    module = tree / "src/bindings/deruzo_gmix/module.cpp"
    append(module, "PyObject* planted_entry_binding(PyObject*, PyObject* const*, Py_ssize_t) { return nullptr; }\n")
    assert "planted_entry_binding" in run(tree)[1]
    append(module, "#define PLANTED_ROWS(X) X(planted_entry)\n")
    assert "planted_entry_binding" not in run(tree)[1]


def test_a_test_hook_that_gains_a_caller_is_a_stale_row(tree):
    append(tree / "src/core/isa.cpp", "namespace deruzo::core {\nvoid planted_caller() { _force_avx2_kernels(false); }\n}\n")
    code, out = run(tree)
    assert code == 1
    assert "TEST_HOOKS row _force_avx2_kernels has a caller in src/ now" in out
