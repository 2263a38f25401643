#!/usr/bin/python3
"""Fails when the tree breaks one of the house's layout rules:

- a package outside src/bindings/ includes a binding header (the compute code must build
  without Python);
- a module under src/bindings/deruzo_*/ defines its own registration macro or its own
  `_index` reader instead of the shared ones in src/bindings/args.hpp;
- an interpreter's op table is not sorted by code, or has lost the compile-time check that
  keeps it so;
- packages include each other in a cycle, other than the pairs named in PACKAGE_PAIRS.

Prints one line per finding and exits 1 when there is any.
"""
import pathlib
import re
import sys

# The tree to check: this checkout, or the one named on the command line.
ROOT = (pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
SRC = ROOT / "src"

# An op table: its file, its array's name, and the check that must stand beside it.
OP_TABLES = [
    ("src/x_prep/host/op_table.hpp", "kOps"),
    ("src/x_metrics/op_table.cpp", "kOps"),
    ("src/sequence/catalogue.hpp", "kKernels"),
]

BINDING_INCLUDE = re.compile(r'^\s*#\s*include\s*"bindings/', re.M)
# A macro that writes method-table rows or binding declarations.
MACRO = re.compile(r"^\s*#\s*define\s+(\w+)\s*\(([^)]*)\)((?:.*\\\n)*.*)$", re.M)
REGISTERING = re.compile(r"_binding\b|PyMethodDef|METH_")
INDEX_READER = re.compile(r"^[\w:<>\s\*&]*\b_\w*index\s*\(\s*PyObject\s*\*", re.M)
ROW_CODE = re.compile(r'[({]\s*(\d+)\s*,\s*"[^"]*"')


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc"))


def rel(path):
    return path.relative_to(ROOT).as_posix()


def binding_includes():
    for path in sources(SRC):
        if path.is_relative_to(SRC / "bindings"):
            continue
        for m in BINDING_INCLUDE.finditer(path.read_text()):
            line = path.read_text().count("\n", 0, m.start()) + 1
            yield f"{rel(path)}:{line}: includes a binding header outside src/bindings/"


def module_helpers():
    for module in sorted((SRC / "bindings").glob("deruzo_*")):
        for path in sources(module):
            text = path.read_text()
            for m in MACRO.finditer(text):
                if REGISTERING.search(m.group(3)):
                    line = text.count("\n", 0, m.start()) + 1
                    yield (f"{rel(path)}:{line}: defines its own registration macro "
                           f"{m.group(1)}; use DERUZO_ENTRY")
            for m in INDEX_READER.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                yield (f"{rel(path)}:{line}: defines its own index reader; use the readers "
                       f"of bindings/args.hpp")


def table_rows(text, name):
    start = re.search(rf"\b{name}\s*\[\s*\]\s*=\s*\{{", text)
    if not start:
        return None
    depth, k = 1, start.end()
    while depth and k < len(text):
        depth += {"{": 1, "}": -1}.get(text[k], 0)
        k += 1
    body = re.sub(r"//[^\n]*", "", text[start.end():k - 1])
    return [int(c) for c in ROW_CODE.findall(body)]


def op_tables():
    for file, name in OP_TABLES:
        path = ROOT / file
        if not path.is_file():
            yield f"{file}: the op table's file is missing"
            continue
        text = path.read_text()
        codes = table_rows(text, name)
        if not codes:
            yield f"{file}: no rows found in {name}"
            continue
        for a, b in zip(codes, codes[1:]):
            if not a < b:
                yield f"{file}: {name} has code {b} after {a}; codes must be unique and ascending"
        if not re.search(rf"static_assert\(\s*core::codes_ascending\(\s*{name}\s*\)", text):
            yield f"{file}: {name} lacks its static_assert(core::codes_ascending({name}))"


# Pairs of packages that reach each other through includes, directly or through others,
# because the system places a unit at each end (the last pair: because the two forest
# families share one PCG stream, criterion list and node record): every other include
# between packages lies on no cycle.
PACKAGE_PAIRS = {
    frozenset(("core", "gemm")): "core's host GEMM and centred Gram cells run on the gemm "
                                 "engine and oracle; the engine runs on core's parallel-for",
    frozenset(("core", "ensemble")): "core's flat-forest prediction reads the random-forest "
                                     "tree record; the forest fit uses core's blocked absolute sums",
    frozenset(("core", "extratrees")): "core's flat-forest prediction reads the extra-trees node "
                                       "record; the extra-trees fit uses core's blocked absolute sums",
    frozenset(("decomposition", "x_decomp")): "PCA runs the round-robin eigen-solver of x_decomp; "
                                              "x_decomp's QR slices and eigenvalue order are PCA's",
    frozenset(("glm", "x_decomp")): "the least-squares solvers run the round-robin eigen-solver; "
                                    "the tall-skinny QR centres with glm's column sums",
    frozenset(("decomposition", "glm")): "the GLM solvers use PCA's halving sum and transposed "
                                         "product; decomposition reaches glm through x_decomp",
    frozenset(("core", "xtrees")): "the tree-ensemble kernels run on core's parallel-for; core "
                                   "reaches them through the forest records of ensemble",
    frozenset(("ensemble", "xtrees")): "the forest's out-of-bag sums round with the exact "
                                       "out-of-bag sum of xtrees, which reaches ensemble through core",
    frozenset(("ensemble", "extratrees")): "the extra-trees grower shares the random forest's "
                                           "PCG stream, criterion codes and node record rather "
                                           "than keep copies; ensemble reaches extratrees through core",
}
PACKAGE_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"(\w+)/[^"]*"', re.M)


def package_order():
    packages = {d.name for d in SRC.iterdir() if d.is_dir()} - {"bindings"}
    edges = {}
    for path in sources(SRC):
        own = path.relative_to(SRC).parts[0]
        if own not in packages:
            continue
        text = path.read_text()
        for m in PACKAGE_INCLUDE.finditer(text):
            dep = m.group(1)
            if dep in packages and dep != own:
                edges.setdefault((own, dep), f"{rel(path)}:{text.count(chr(10), 0, m.start()) + 1}")
    after = {}
    for a, b in edges:
        after.setdefault(a, set()).add(b)

    def path_back(start, goal):
        seen, trail = {start}, [[start]]
        while trail:
            way = trail.pop(0)
            for nxt in sorted(after.get(way[-1], ())):
                if nxt == goal:
                    return way + [goal]
                if nxt not in seen:
                    seen.add(nxt)
                    trail.append(way + [nxt])
        return None

    for (a, b), where in sorted(edges.items()):
        if frozenset((a, b)) in PACKAGE_PAIRS:
            continue
        back = path_back(b, a)
        if back:
            yield f"{where}: {a} includes {b}, which includes it back ({' -> '.join(back)})"


def main():
    findings = [*binding_includes(), *module_helpers(), *op_tables(), *package_order()]
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
