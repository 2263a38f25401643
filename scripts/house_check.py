#!/usr/bin/python3
"""Fails when the tree breaks one of the house's layout rules:

- a package outside src/bindings/ includes a binding header (the compute code must build
  without Python);
- a module under src/bindings/deruzo_*/ defines its own registration macro, or an `_index`
  reader that reads the integer itself rather than only forwarding to the shared readers of
  src/bindings/args.hpp;
- a helper in src/bindings/ reads a Python integer as an address (refuses 0, or makes it a
  pointer) instead of through the shared address reader (Readers::address);
- a header under src/bindings/ does not compile on its own with the project's flags;
- an interpreter's op table is not sorted by code, or has lost the compile-time check that
  keeps it so;
- packages include each other in a cycle, other than the pairs named in PACKAGE_PAIRS;
- a unit outside src/core/placement.* asks whether two address ranges meet itself (the
  interval test of two comparisons joined by &&, over begin/end, lo/hi or address words)
  instead of asking core/placement.hpp;
- a unit under src/bindings/ converts an address to a pointer outside a listing (caller_ptr,
  a module's at<T>, the address forms of the copy helpers, the cast, Readers::pointer), unless
  UNLISTED gives it (or the one function it names) a row with its reason, and then only as a
  const pointer; or a unit that names Buffers drops the pointer a listing returns (a read, a
  declared buffer's resolve(), a list()): the pointer a kernel gets is the one the listing
  returns;
- a unit under src/bindings/ other than the address readers casts an integer to a pointer
  (reinterpret_cast of an integer address, however it was read or written);
- a unit outside src/runtime/ and src/core/parallel.cpp names the runtime's CpuContext.

Prints one line per finding and exits 1 when there is any.
"""
import pathlib
import re
import sys

# The tree to check: this checkout, or the one named on the command line.
_ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
ROOT = (pathlib.Path(_ARGS[0]) if _ARGS else pathlib.Path(__file__).parent.parent).resolve()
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
# A module's integer reader keeps its name (`_index`, `_hw_index`, `_index_item` ...) only as a
# body that hands its arguments, as they are, straight to the shared boolean-refusing reader
# (`{ return kArgs.int_no_bool(obj); }`), or, for an item, fetches it and hands it to the
# module's own `_index`.
INDEX_READER = re.compile(r"_\w*index(?:_item)?")
SHARED_INT_CALL = r"(?:[\w:]+::|\w+\s*\.\s*)?\b(?:int_no_bool|int_truncating|ssize_truncating)(?:_item)?\s*\("
PLAIN_ARGS = r"\s*(?:(?:\w+(?:\s*\.\s*get\s*\(\s*\))?|\"[^\"]*\")\s*(?:,\s*(?=[\w\"]))?)*"
FORWARDING = re.compile(r"\s*return\s+(?:[\w:]+::|\w+\s*\.\s*)?\bint_no_bool(?:_item)?\s*\(" + PLAIN_ARGS
                        + r"\)\s*;\s*\}\s*"
                        r"|\s*(?:const\s+)?(?:[\w:]+::)?Item\s+(\w+)\s*\(\s*\w+\s*,\s*\w+\s*\)\s*;"
                        r"\s*return\s+_\w*index\s*\(\s*\1\s*\.\s*get\s*\(\s*\)\s*\)\s*;\s*\}\s*")
PYTHON_CALL = re.compile(r"\bPy[A-Z]\w*\s*\(")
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
            for m, body in function_bodies(text):
                if not INDEX_READER.fullmatch(m.group(1)):
                    continue
                body = re.sub(r"//[^\n]*", "", body)
                if FORWARDING.fullmatch(body) and not PYTHON_CALL.search(body):
                    continue
                line = text.count("\n", 0, m.start()) + 1
                yield (f"{rel(path)}:{line}: defines its own index reader; use the readers "
                       f"of bindings/args.hpp")


# A helper's head: its name, its parameters (one a PyObject*), then its body's brace.
FUNCTION = re.compile(r"\b(\w+)\s*\(([^;{}()]*PyObject\s*\*[^;{}()]*)\)\s*(?:const\s*)?\{")
# An integer read: a shared reader, a module's `_index` (which forwards to one), or the C API.
INT_READ = SHARED_INT_CALL + r"|\b_\w*index(?:_item)?\s*\(|\bPyLong_As\w+\s*\("
# The read's value taken as an address: refused as a null one, or made a pointer.
AS_ADDRESS = (r"(?:\b{v}\s*==\s*0\s*(?:&&[^)]*)?\)\s*throw\s+[\w:]*Refusal\s*\([^;]*(?:null|Null|NULL|address)"
              r"|require_address\s*\(\s*{v}\b|caller_ptr\s*<[^>]*>\s*\(\s*{v}\s*\)"
              r"|reinterpret_cast\s*<[^>]*>\s*\(\s*{v}\s*\)|\bat\s*<[^>]*>\s*\(\s*{v}\s*\))")
READ_INTO = re.compile(r"\b(\w+(?:\[[^\]]*\])?|\w+\.\w+)\s*=\s*(?:" + INT_READ + ")")
NESTED_READ = re.compile(r"(?:require_address|caller_ptr\s*<[^>]*>|reinterpret_cast\s*<[^>]*>|\bat\s*<[^>]*>"
                         r"|\bnonnull(?:\s*<[^>]*>)?)\s*\(\s*(?:" + INT_READ + ")")


def function_bodies(text):
    for m in FUNCTION.finditer(text):
        depth, k = 1, m.end()
        while depth and k < len(text):
            depth += {"{": 1, "}": -1}.get(text[k], 0)
            k += 1
        yield m, text[m.end():k]


def address_readers():
    shared = {SRC / "bindings" / "args.cpp", SRC / "bindings" / "args.hpp"}
    for path in sources(SRC / "bindings"):
        if path in shared:
            continue
        text = path.read_text()
        if not re.search(INT_READ, text):
            continue
        for m, body in function_bodies(text):
            name, params = m.group(1), m.group(2)
            # An entry reads its own arguments; the rule is about the helpers entries call.
            if name.endswith("_binding") or "nargs" in params:
                continue
            found = bool(NESTED_READ.search(body))
            for r in READ_INTO.finditer(body):
                v = re.escape(r.group(1))
                if re.search(AS_ADDRESS.format(v=v), body[r.end():]):
                    found = True
            if found:
                line = text.count("\n", 0, m.start()) + 1
                yield (f"{rel(path)}:{line}: {name} reads a Python integer as an address; use "
                       f"Readers::address or Readers::address_item of bindings/args.hpp")


def project_flags():
    """The compile options of the top-level CMakeLists.txt, with its standard and warnings
    as errors (as CI builds)."""
    lists = ROOT / "CMakeLists.txt"
    if not lists.is_file():  # a tree of sources only: this checkout's flags
        lists = pathlib.Path(__file__).resolve().parent.parent / "CMakeLists.txt"
    text = lists.read_text()
    options = re.search(r"add_compile_options\(([^)]*)\)", text)
    standard = re.search(r"CMAKE_CXX_STANDARD\s+(\d+)", text)
    return [f"-std=c++{standard.group(1) if standard else 20}", *(options.group(1).split() if options else []),
            "-Werror"]


def include_closure(path, seen):
    """The project files `path` includes, directly or through other project files."""
    for name in re.findall(r'^\s*#\s*include\s*"([^"]+)"', path.read_text(), re.M):
        target = SRC / name
        if target.is_file() and target not in seen:
            seen.add(target)
            include_closure(target, seen)
    return seen


def lone_headers():
    """Compiles every header under src/bindings/ alone (a unit holding only its #include),
    in parallel. A header passes once per content: the digest of its text, of every project
    file it includes and of the flags is kept in the temporary directory, so a rerun compiles
    only what changed (a first run takes some seconds, a rerun well under one)."""
    import concurrent.futures
    import hashlib
    import json
    import os
    import shutil
    import subprocess
    import sysconfig
    import tempfile
    compiler = shutil.which("g++") or shutil.which("c++")
    if not compiler:
        yield "src/bindings: no C++ compiler found to compile the headers alone"
        return
    command = [compiler, f"-I{SRC}", f"-I{sysconfig.get_paths()['include']}", *project_flags(), "-fsyntax-only",
               "-x", "c++", "-"]
    flags = command[2:]
    cache_file = pathlib.Path(tempfile.gettempdir()) / "deruzo-lone-headers.json"
    try:
        passed = set(json.loads(cache_file.read_text()))
    except (OSError, ValueError):
        passed = set()

    def digest(path):
        h = hashlib.sha1(" ".join([compiler, *flags]).encode())
        for f in [path, *sorted(include_closure(path, set()))]:
            h.update(f.relative_to(SRC).as_posix().encode() + b"\0" + f.read_bytes())
        return h.hexdigest()

    def compile_alone(path):
        unit = f'#include "{path.relative_to(SRC).as_posix()}"\n'
        run = subprocess.run(command, input=unit, capture_output=True, text=True)
        return path, run.returncode, run.stderr

    headers = {p: digest(p) for p in sources(SRC / "bindings") if p.suffix == ".hpp"}
    todo = [p for p, d in headers.items() if d not in passed]
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for path, code, errors in pool.map(compile_alone, todo):
            if code == 0:
                passed.add(headers[path])
                continue
            first = next((l for l in errors.splitlines() if "error" in l), errors.strip()[:200])
            yield f"{rel(path)}: does not compile on its own: {first}"
    try:  # replaced whole, so that checks running side by side never read half a file
        part = cache_file.with_suffix(f".{os.getpid()}")
        keep = passed if len(passed) < 4096 else passed & set(headers.values())
        part.write_text(json.dumps(sorted(keep)))
        os.replace(part, cache_file)
    except OSError:
        pass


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


# The interval test: `x < y && z < w` with address-like operands (a range's ends or starts).
ENDS = r"[\w.\[\]]*(?:begin|end|lo|hi|addr|address|start|stop|first|last|base|b0|a0)\w*"
INTERVAL = re.compile(rf"\b{ENDS}\s*<=?\s*{ENDS}(?:\s*\+\s*[\w.()*\s]+?)?\s*&&\s*{ENDS}\s*<=?\s*{ENDS}\b")
PLACEMENT = {SRC / "core" / "placement.hpp", SRC / "core" / "placement.cpp"}


def range_tests():
    for path in sources(SRC):
        if path in PLACEMENT:
            continue
        text = re.sub(r"//[^\n]*", "", path.read_text())
        for m in INTERVAL.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            yield f"{rel(path)}:{line}: asks whether two address ranges meet; ask core/placement.hpp"


# The readers that own the one conversion of an address, and the copy helpers' own unit.
CONVERTERS = {"bindings/buffers.hpp", "bindings/args.hpp", "bindings/hostptr.hpp", "bindings/hostptr.cpp"}
# An address made a pointer, or copied from / stored to, again: caller_ptr, a copy or store
# from an address under the names the copy helpers' address forms had (they are gone: copies
# go through the listed pointer), a module's own at<T>(address), or the cast itself.
SECOND_CONVERSION = re.compile(
    r"\bcaller_ptr\s*<"
    r"|(?<![.\w>])(?:(?:hp|hostptr)::)?(?:read_f32|read_i32|list_u32|read_u8_list|read_i64_list|write_out)\s*\("
    r"|(?<![.\w>:])at\s*<[^>;]*>\s*\("
    r"|reinterpret_cast\s*<[^>]*\*\s*>\s*\(\s*static_cast\s*<\s*(?:std::)?uintptr_t"
    r"|\.\s*pointer(?:_item)?\s*<")
# A listing whose pointer the statement drops: one that starts a statement (after a ";", a
# block's "{" at a line's end, a "}" or a condition's ")"), by address (the readers, at<T>,
# take<T>), by declaration (resolve) or by pointer (list).
DROPPED_LISTING = re.compile(
    r"(?:[;}]|\)|\{(?=[ \t]*\n))\s*\w+\s*(?:\.|->)\s*"
    r"(?:(?:at|take|read|write|update|lane_read|lane_write|row_read|row_write|read_first)\s*<[^>;]*>"
    r"|(?:list|resolve)(?:\s*<[^>;]*>)?)\s*\(",
    re.M)


def opens_statement(text, at):
    """Whether the "{" at `at` opens a block (after a condition, a statement, a label, else, do
    or try) rather than a braced list; any other mark at `at` ends a statement."""
    if text[at] != "{":
        return True
    before = text[:at].rstrip()
    return before.endswith((")", ";", "{", "}", ":")) or re.search(r"\b(?:else|do|try)$", before) is not None


# The units allowed to hold a caller's address without a listing: unit -> (the one function
# the row covers, or None for the whole unit; why). A row holds only addresses read as const
# pointers (pointer<const T>, caller_ptr<const T>): a unit that stores into a caller buffer
# lists it, so that the placement rule sees it.
UNLISTED = {
    "bindings/deruzo_linmodels/spearman.cpp": (
        None, "the rank correlation reads two float32 vectors and writes no caller buffer: nothing it holds can "
              "meet a store"),
    "bindings/deruzo_linmodels/module.cpp": (
        "x_linear_best_alpha_binding", "the best alpha reads one float32 vector on the calling thread and returns "
                                       "an index: no caller buffer is written"),
}
# An address held as a const pointer, the form a row of UNLISTED allows.
CONST_HOLD = re.compile(r"(?:\bcaller_ptr|\.\s*pointer(?:_item)?)\s*<\s*const\b")


def body_span(text, name):
    """The [start, end) of function `name`'s body in `text`, or None."""
    for m, body in function_bodies(text):
        if m.group(1) == name:
            return m.end(), m.end() + len(body)
    return None


def second_conversions():
    for path in sources(SRC / "bindings"):
        unit = rel(path).removeprefix("src/")
        if unit in CONVERTERS:
            continue
        text = re.sub(r"//[^\n]*", "", path.read_text())
        listed = re.search(r"\bBuffers\b", text) is not None
        row = UNLISTED.get(unit)
        allowed = None
        if row is not None:
            allowed = (0, len(text)) if row[0] is None else body_span(text, row[0])
            if allowed is None or not SECOND_CONVERSION.search(text, *allowed):
                yield f"{unit}: a row of UNLISTED, but {row[0] or 'the unit'} holds no address: drop the row"
        for m in SECOND_CONVERSION.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            inside = allowed is not None and allowed[0] <= m.start() < allowed[1]
            if inside and CONST_HOLD.match(text, m.start()):
                continue
            if listed:
                yield f"{rel(path)}:{line}: names Buffers and converts an address again: the kernel gets the listed pointer"
            elif inside:
                yield (f"{rel(path)}:{line}: holds a writable address without a listing: a unit that stores into a "
                       f"caller buffer lists it (bindings/buffers.hpp)")
            elif row is not None:
                yield (f"{rel(path)}:{line}: holds an address without a listing outside {row[0]}, the one function "
                       f"its row in UNLISTED covers: list the buffer (bindings/buffers.hpp)")
            else:
                yield (f"{rel(path)}:{line}: holds an address without a listing and has no row in UNLISTED: list the "
                       f"buffer (bindings/buffers.hpp)")
        if not listed:
            continue
        for m in DROPPED_LISTING.finditer(text):
            if not opens_statement(text, m.start()):
                continue
            line = text.count("\n", 0, m.start()) + 1
            yield f"{rel(path)}:{line}: names Buffers and drops the pointer a listing returns: the kernel gets the listed pointer"


# An integer made a pointer: the cast of an integer conversion or literal, or of a name the
# unit declares as an integer or reads as one.
INTEGER_TYPE = r"(?:std::)?(?:u?int64_t|u?intptr_t|size_t|ptrdiff_t)|long\s+long|Py_ssize_t"
INTEGER_NAME = re.compile(rf"\b(?:{INTEGER_TYPE})\s+(?:const\s+)?(\w+)\s*(?=[=;,)({{])"
                          rf"|\b(\w+)\s*=\s*(?:{INT_READ}|(?:[\w:]+::|\w+\s*(?:\.|->)\s*)?\baddress(?:_item)?\s*\()")
TO_POINTER = re.compile(r"reinterpret_cast\s*<[^>;]*\*\s*>\s*\(\s*"
                        rf"(?:static_cast\s*<\s*(?:{INTEGER_TYPE})\s*>|(?:{INTEGER_TYPE})\s*[({{]|\d"
                        r"|(\w+)\b(?!\s*(?:\.|->|\[|\()))")


def integer_casts():
    for path in sources(SRC / "bindings"):
        if rel(path).removeprefix("src/") in CONVERTERS:
            continue
        text = re.sub(r"//[^\n]*", "", path.read_text())
        names = {a or b for a, b in INTEGER_NAME.findall(text)}
        for m in TO_POINTER.finditer(text):
            if m.group(1) is not None and m.group(1) not in names:
                continue
            line = text.count("\n", 0, m.start()) + 1
            yield (f"{rel(path)}:{line}: casts an integer to a pointer; declare the buffer and take the pointer "
                   f"its listing resolves")


def runtime_contexts():
    for path in sources(SRC):
        if path.is_relative_to(SRC / "runtime") or path == SRC / "core" / "parallel.cpp":
            continue
        m = re.search(r"\bCpuContext\b", path.read_text())
        if m:
            line = path.read_text().count("\n", 0, m.start()) + 1
            yield f"{rel(path)}:{line}: names the runtime's CpuContext outside core/parallel.cpp"


def main():
    findings = [*binding_includes(), *module_helpers(), *address_readers(), *op_tables(), *package_order(),
                *lone_headers(), *range_tests(), *second_conversions(), *integer_casts(), *runtime_contexts()]
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
