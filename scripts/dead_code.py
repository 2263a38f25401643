#!/usr/bin/python3
"""Lists the functions declared or defined under src/ that nothing under src/ names again: no
call, no address taken, no method-table row. A function only the tests use belongs in the
tests' support code (tests/cpp), not in src/; one that must stay in src/ for the tests, because
it reaches state or kernels that only src/ can, has a row in TEST_HOOKS with its reason.

    scripts/dead_code.py [TREE]    (TREE defaults to this checkout; it needs TREE/src)

How it reads the tree: Universal Ctags lists every function and prototype of the C++ units
(.hpp, .cpp, .h, .inc). Each function's name is then counted, as a whole word, in every unit
with its comments and string literals removed. A name seen no more often than it is declared
and defined has no caller. A module's method table pastes `_binding` (or `_py`) onto the
entry's name, so `foo` in a table counts for `foo_binding`. Overloads that take different
numbers of arguments are told apart by the argument counts of the name's calls: one that no
call can reach is listed as well.

What it does not see, so that its findings are few and each one real:
- Overloads of one argument count, and members of one name, share one count: a used one keeps
  its dead siblings off the list, and so does any other use of the word (a local variable, a
  member of another class). Where any use of a name is not a call whose arguments it can count
  (an address taken, a template argument list or a comparison among the arguments), every
  overload of that name is kept. It finds functions no one calls, not every dead overload.
- It reads names, not types: a call through a pointer, a template or a macro that spells the
  name whole counts as a use; one that pastes the name from pieces (other than the table
  suffixes above) is not seen and would be listed.
- Data members, types and constants are not checked, only functions.
- Names the compiler, the standard library or the interpreter call (EXTERNAL: operators,
  destructors, allocator and container hooks, module entry points) are never listed.
Prints one line per finding, and one per TEST_HOOKS row that is stale (its name now has a
caller in src/, or is gone); exits 1 when there is any.
"""
import collections
import pathlib
import re
import shutil
import subprocess
import sys

UNITS = (".hpp", ".cpp", ".h", ".inc")

# Names that are called from outside the tree's own text: the interpreter's module entry,
# operators, and the hooks the standard library and the compiler call by their names.
EXTERNAL = re.compile(r"^(?:PyInit_\w+|main|operator\b.*|~\w+|begin|end|size|data|swap|hash|get|"
                      r"what|length|max|min|lowest|epsilon|infinity|quiet_NaN|"
                      r"allocate|deallocate|construct|destroy)$")

_REFERENCE = "the plain cell rule the tests check the fast kernels against, bit for bit"
_HOOK = "sets internal state that only its unit holds"
_STATE = "reads internal state that only its class or unit holds"

# Functions that stay in src/ although only the tests call them, each with its reason.
TEST_HOOKS = {
    # Switches the tests flip to reach both forms of a kernel.
    "_force_avx2_kernels": "the process-wide choice of the narrow kernels, " + _HOOK,
    "_set_units_for_tests": "the blocked factorisation's strip and chunk sizes, " + _HOOK,
    "_rr_jitter_edges": "the one-sided rotations' edge jitter, " + _HOOK,
    "_rr_once_form": "the eigen-solver's choice of the blocks-once sweeps, " + _HOOK,
    "_force_crowded_tasks": "the crowded-task count that long sweeps and fits read, forced by their tests",
    "_force_payoff": "whether an NMF fit keeps its drop of crowded tasks, forced by the fits' tests",
    "_set_crowd_window_ns": "the span of an NMF fit's crowding windows, one iteration in the fits' tests",
    "set_cycle_shortcut": "the GARCH recursion's cycle shortcut, " + _HOOK,
    "set_steal_delay_ns": "the worker pool's steal delay, forced to 0 or never by the pool's claim tests",
    "set_submit_hook": "a pause inside a pool submission, between its looks at the sleep flags, for the wake tests",
    "worker_asleep": "a worker's sleep flag, which only the pool holds, read by the wake tests",
    # Counters and accessors of internal state.
    "deruzo_runtime_pool_tasks": "the pool's task count, read by the Python tests through ctypes",
    "deruzo_runtime_scopes_entered": "the one-worker scopes entered, read by the Python tests through ctypes",
    "deruzo_runtime_block_tasks": "the pool tasks of large copies, read by the placement test through ctypes",
    "cycle_shortcut_hits": "how often the GARCH shortcut fired, " + _STATE,
    "kept_total_bytes": "the process's kept-memory total, " + _STATE,
    "known_first_nonfinite": "a list's cached scan result, " + _STATE,
    "scratch_cap": "the executor's scratch capacity, " + _STATE,
    "float_slot_count": "the op list's float slots, " + _STATE,
    "get_tree": "the node queue's tree record, " + _STATE,
    "copy_scanned": "builds a list with its scan result in the private fields",
    "position_subsequence": "the Philox subsequence of a replicate's position, named by a refusal text",
    # Reference kernels: the spec's cell rules, which the tests hold the fast paths to.
    "gemm_oracle_cell": _REFERENCE,
    "_kernel_cell": _REFERENCE,
    "_logit": _REFERENCE,
    "_betacf": "the float32 continued fraction whose accuracy its header states and the tests measure; "
               "it shares its unit's guards and round cap with the binary64 steps f_sf runs",
    "ivf_l2_distance": _REFERENCE,
    "host_sort_slots_by_distance_then_index": _REFERENCE,
    "host_accumulate": "the whole k-means accumulation in one call, " + _REFERENCE,
    "host_jackknife_one": "one leave-one-out statistic, " + _REFERENCE,
    "_host_block_tile_kind": "the k-NN tile of one distance kind, " + _REFERENCE,
    "_chol_trsm_cols_v": "the triangular solve's vector columns, " + _REFERENCE,
    "_leaf_row": "one leaf row of the k-means product cells, " + _REFERENCE,
    "_host_tree4": "the SVD's fixed fold tree, " + _REFERENCE,
    "_vfold_team": "the L-BFGS fold over a team, " + _REFERENCE,
    "ghr_small_m": "the engine's few-row product on its own, " + _REFERENCE,
    "garch_outputs": "the GARCH outputs of one series, " + _REFERENCE,
    "conv2d_backward_cols": "the convolution backward over explicit columns, " + _REFERENCE,
    "_s16_row": "one row of the Mamba-3 intra-chunk backward, " + _REFERENCE,
    "mamba3_gate_skip_backward_kernel": _REFERENCE,
    "mamba3_s16_dseg_kernel": _REFERENCE,
    "mamba3_seg_to_adt_kernel": _REFERENCE,
    "mamba3_qkdot_backward_kernel": _REFERENCE,
    "mamba3_rotary_backward_kernel": _REFERENCE,
    "m3_rot_kernel": _REFERENCE,
    "m3_state_increment_kernel": _REFERENCE,
    "m3_qk_s_kernel": _REFERENCE,
    "m3_yintra_kernel": _REFERENCE,
    "m3_ystate_kernel": _REFERENCE,
    "m3_skip_gate_kernel": _REFERENCE,
}

STRIP = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])+\'',
                   re.S)


def strip(text):
    # Keep the newlines of what goes, so that line numbers stay true.
    return STRIP.sub(lambda m: "\n" * m.group(0).count("\n"), text)


# How a declaration or definition names its function: after its type (or a qualifier of an
# out-of-class definition). Ctags also reports some calls at namespace scope (a static_assert
# over a constexpr function) as prototypes; those name it after an opening bracket or a comma.
def declares(name, pattern):
    at = re.search(r"(.?)\s*(?:\w+::)*\b" + re.escape(name) + r"\s*\(", pattern)
    return at is not None and at.group(1) not in ("(", ",", ".", ">", "=", "!", "&&")


def ctags():
    # Debian's universal-ctags installs `ctags-universal` (and `ctags` as an alternative that
    # another ctags may hold); a source build installs `ctags`.
    for name in ("ctags-universal", "ctags"):
        path = shutil.which(name)
        if path and "Universal Ctags" in subprocess.run([path, "--version"], capture_output=True,
                                                         text=True).stdout:
            return path
    sys.exit("dead_code.py: Universal Ctags is needed (Debian: apt-get install universal-ctags)")


def tags(src):
    out = subprocess.run(
        [ctags(), "-R", "--languages=C++", "--langmap=C++:+.inc", "--kinds-C++=fp",
         "--fields=+nKS", "--extras=-q", "-f", "-", str(src)],
        check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("!"):
            continue
        name, path, rest = line.split("\t", 2)
        if not declares(name, rest.split(';"\t', 1)[0]):
            continue
        fields = dict(f.split(":", 1) for f in line.split(';"\t', 1)[1].split("\t")[1:] if ":" in f)
        yield (name, pathlib.Path(path), int(fields.get("line", 0)), fields.get("scope", ""),
               fields.get("signature", ""))


def split_top(text, opening="([{", closing=")]}"):
    """The comma-separated pieces of `text` outside every bracket pair; none for blank text.
    A piece may be empty where a string literal was stripped."""
    if not text.strip():
        return []
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in opening:
            depth += 1
        elif ch in closing:
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [q.strip() for q in parts]


def arity(signature):
    """(fewest, most) arguments a signature takes; None for a variadic one or none read."""
    if not signature.startswith("("):
        return None
    inner = strip(signature[1:signature.rfind(")")])
    # A signature's template arguments nest in angle brackets; it holds no comparison.
    params = [q for q in split_top(inner, "([{<", ")]}>") if q != "void"]
    if any("..." in q for q in params):
        return None
    return sum("=" not in q for q in params), len(params)


def call_arities(text, name, skip_lines):
    """The argument count of every use of `name` in `text` (stripped) outside the lines in
    skip_lines; None when a use is not a call whose arguments can be counted (an address
    taken, a template argument list in the call)."""
    out = []
    for m in re.finditer(r"\b" + re.escape(name) + r"\b", text):
        line = text.count("\n", 0, m.start()) + 1
        if line in skip_lines:
            continue
        rest = text[m.end():]
        head = rest.lstrip()
        if not head.startswith("("):
            before = text[max(0, m.start() - 64):m.start()]
            if re.search(r"\busing\s+[\w:]*$", before):
                continue
            return None
        depth, end = 0, None
        start = m.end() + (len(rest) - len(head))
        for i in range(start, len(text)):
            if text[i] in "([{":
                depth += 1
            elif text[i] in ")]}":
                depth -= 1
                if depth == 0:
                    end = i
                    break
        if end is None:
            return None
        args = text[start + 1:end]
        if "<" in args:
            return None
        out.append(len(split_top(args)))
    return out


def findings(root):
    src = root / "src"
    sites = collections.defaultdict(list)
    ranges = collections.defaultdict(dict)
    for name, path, line, scope, signature in tags(src):
        # A constructor is named by its class wherever the class is used.
        if scope.rsplit("::", 1)[-1] == name or EXTERNAL.match(name) or name.startswith("__anon"):
            continue
        sites[name].append((path, line))
        ranges[name].setdefault(arity(signature), []).append((path, line))
    # A module's method table pastes `_binding` (or `_py`) onto the entry's own name.
    stems = collections.defaultdict(list)
    for name in sites:
        for suffix in ("_binding", "_py"):
            if name.endswith(suffix):
                stems[name[:-len(suffix)]].append(name)
    counts = collections.Counter()
    word = re.compile(r"\b[A-Za-z_]\w*\b")
    texts = {}
    for path in sorted(src.rglob("*")):
        if path.suffix in UNITS and path.is_file():
            texts[path] = strip(path.read_text(errors="replace"))
            for w in word.findall(texts[path]):
                if w in sites:
                    counts[w] += 1
                counts.update(stems.get(w, ()))
    found = []
    for name, places in sites.items():
        if counts[name] <= len(places) and name not in TEST_HOOKS:
            path, line = min(places)
            found.append(f"{path.relative_to(root)}:{line}: {name} is declared but called nowhere in src/")
    # Overloads of different argument counts: one that no counted call can reach is dead too.
    # A default argument is stated once, in the declaration, so sites group by their full
    # count, taking the fewest arguments any of them accepts. A use whose arguments cannot be
    # counted keeps every overload of its name.
    for name, by_arity in ranges.items():
        if None in by_arity or name in TEST_HOOKS or counts[name] <= len(sites[name]):
            continue
        fewest, places_of = {}, collections.defaultdict(list)
        for (lo, hi), places in by_arity.items():
            fewest[hi] = min(fewest.get(hi, lo), lo)
            places_of[hi] += places
        if len(places_of) < 2:
            continue
        calls = []
        for path, text in texts.items():
            here = call_arities(text, name, {line for p, line in sites[name] if p == path})
            if here is None:
                break
            calls += here
        else:
            for hi, places in places_of.items():
                if not any(fewest[hi] <= n <= hi for n in calls):
                    path, line = min(places)
                    taking = f"{hi} argument" + ("" if hi == 1 else "s")
                    found.append(f"{path.relative_to(root)}:{line}: {name} of {taking} is declared but "
                                 f"called nowhere in src/ (its other overloads are)")
    for name in TEST_HOOKS:
        if name not in sites:
            found.append(f"scripts/dead_code.py: TEST_HOOKS row {name} names no function in src/")
        elif counts[name] > len(sites[name]):
            found.append(f"scripts/dead_code.py: TEST_HOOKS row {name} has a caller in src/ now")
    return sorted(found)


def main(argv):
    root = pathlib.Path(argv[1]).resolve() if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = findings(root)
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
