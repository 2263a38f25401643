"""An independent float64 HDBSCAN for the tests: core distances, the minimum spanning tree
of the mutual-reachability graph (Kruskal in (weight, lo, hi) order), single linkage,
condensation, stabilities, EOM and leaf selection with the size cap, the single-cluster
rule and the epsilon merge, labels and membership probabilities."""
import numpy as np


def core_and_mr(x, min_samples, alpha):
    x = x.astype(np.float64)
    n = len(x)
    sq = (x * x).sum(1)
    d = np.sqrt(np.maximum(sq[:, None] + sq[None, :] - 2 * x @ x.T, 0))
    np.fill_diagonal(d, 0)
    k = min(min_samples + 1, n)
    core = np.sort(d, axis=1)[:, k - 1]
    mr = np.maximum(np.maximum(d / alpha, core[:, None]), core[None, :])
    return core, mr


def mst(mr):
    n = len(mr)
    lo, hi = np.triu_indices(n, 1)
    w = mr[lo, hi]
    order = np.lexsort((hi, lo, w))
    parent = list(range(n))

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    edges = []
    for e in order:
        a, b = find(lo[e]), find(hi[e])
        if a != b:
            parent[max(a, b)] = min(a, b)
            edges.append((int(lo[e]), int(hi[e]), float(w[e])))
            if len(edges) == n - 1:
                break
    return edges


def dendrogram(edges, n):
    parent = [-1] * (2 * n - 1)
    size = [1] * n + [0] * (n - 1)
    children, deltas, sizes = [], [], []

    def root(v):
        while parent[v] != -1:
            v = parent[v]
        return v

    for g, (a, b, w) in enumerate(edges):
        ra, rb = root(a), root(b)
        children += [ra, rb]
        deltas.append(w)
        sizes.append(size[ra] + size[rb])
        size[n + g] = size[ra] + size[rb]
        parent[ra] = parent[rb] = n + g
    return children, deltas, sizes


def condense(children, deltas, sizes, mcs, n):
    def bfs(node):
        out, level = [], [node]
        while level:
            out += level
            level = [c for x in level if x >= n for c in (children[2 * (x - n)], children[2 * (x - n) + 1])]
        return out

    relabel = {2 * n - 2: n}
    ignore = set()
    nxt = n + 1
    edges = []
    for v in bfs(2 * n - 2):
        if v < n or v in ignore:
            continue
        left, right, d = children[2 * (v - n)], children[2 * (v - n) + 1], deltas[v - n]
        lam = 1.0 / d if d > 0 else float(np.finfo(np.float32).max)
        lc = 1 if left < n else sizes[left - n]
        rc = 1 if right < n else sizes[right - n]

        def collapse(sub):
            walk = bfs(sub)
            edges.extend((relabel[v], x, lam, 1) for x in walk if x < n)
            ignore.update(walk)

        if lc >= mcs and rc >= mcs:
            relabel[left], relabel[right] = nxt, nxt + 1
            edges += [(relabel[v], nxt, lam, lc), (relabel[v], nxt + 1, lam, rc)]
            nxt += 2
        elif lc < mcs and rc < mcs:
            collapse(left)
            collapse(right)
        elif rc < mcs:
            relabel[left] = relabel[v]
            collapse(right)
        else:
            relabel[right] = relabel[v]
            collapse(left)
    edges.sort(key=lambda e: (e[0], e[1]))
    return edges


def stabilities(tree, n, nc):
    birth = [0.0] * nc
    for p, c, lam, s in tree:
        if c >= n:
            birth[c - n] = lam
    for c in range(1, nc):
        own = [lam for p, ch, lam, s in tree if p - n == c]
        if own and min(own) < birth[c]:
            birth[c] = min(own)
    st = [0.0] * nc
    for p, c, lam, s in tree:
        st[p - n] += (lam - birth[p - n]) * s
    return st


def select(tree, st, n, nc, method, single, cap, eps):
    ct = [(p - n, c - n, lam, s) for p, c, lam, s in tree if s >= 2]
    kids = {i: [c for p, c, _, _ in ct if p == i] for i in range(nc)}

    def deselect_below(starts, flag):
        frontier = [y for y in range(nc) if starts[y]]
        while frontier:
            nxt = []
            for y in frontier:
                for c in kids[y]:
                    flag[c] = 0
                    nxt.append(c)
            frontier = sorted(set(nxt))

    if method == 1:
        parents = {p for p, _, _, _ in ct}
        flag = [1 if (i in {c for _, c, _, _ in ct} and i not in parents) else 0 for i in range(nc)]
    else:
        size = [0] * nc
        for p, c, _, s in ct:
            if p == 0:
                size[0] += s
            size[c] = s
        flag = [1] * nc
        flag[0] = 1 if single else 0
        work = list(st)
        frontier = [0] * nc
        for i in range(nc - 1, -1 if single else 0, -1):
            sub = sum(work[c] for c in kids[i])
            if sub > work[i] or size[i] > cap:
                work[i], flag[i] = sub, 0
            else:
                frontier[i] = 1
        deselect_below(frontier, flag)
    nsel = sum(flag)
    if eps != 0 and ct and (((method == 1 or nsel != 1) and nsel >= 1) or
                            (method == 0 and nsel == 1 and not (single and flag[0]))):
        parent = {c: p for p, c, _, _ in ct}
        bd = {c: 1.0 / lam for _, c, lam, _ in ct}
        new = [0] * nc
        for c in [i for i in range(nc) if flag[i]]:
            if c == 0:
                continue
            if eps > bd[c]:
                x = c
                while True:
                    p = parent[x]
                    if p == 0:
                        target = 0 if single else x
                        break
                    x = p
                    if not eps >= bd[p]:
                        target = p
                        break
                new[target] = flag[target] = 1
            else:
                new[c] = 1
        deselect_below(new, flag)
    return flag


def labels_and_probabilities(tree, flag, n, nc, single, eps):
    selected = [c for c in range(nc) if flag[c]]
    label_map = {c: i for i, c in enumerate(selected)}
    up = {c: p for p, c, _, _ in tree}
    lam_of = {c: lam for p, c, lam, _ in tree if c < n}
    root_max = max(lam for p, c, lam, _ in tree if p == n)
    is_single = single and len(selected) == 1
    labels = []
    for i in range(n):
        x = up[i]
        while x != n and not flag[x - n]:
            x = up[x]
        if x != n:
            labels.append(label_map[x - n])
        elif is_single and flag[0]:
            bar = 1.0 / eps if eps != 0 else root_max
            labels.append(0 if lam_of[i] >= bar else -1)
        elif is_single:
            labels.append(-1)
        else:
            labels.append(-1)
    death = {}
    for p, c, lam, _ in tree:
        death[p - n] = max(death.get(p - n, lam), lam)
    prob = np.zeros(n)
    for p, c, lam, _ in tree:
        if c < n and labels[c] >= 0:
            d = death[selected[labels[c]]]
            prob[c] = 1.0 if d == 0 or not np.isfinite(lam) else min(lam, d) / d
    return np.array(labels), prob, selected


def hdbscan(x, min_samples, mcs, cap=0, alpha=1.0, single=False, method=0, eps=0.0):
    n = len(x)
    core, mr = core_and_mr(x, min_samples, alpha)
    children, deltas, sizes = dendrogram(mst(mr), n)
    tree = condense(children, deltas, sizes, mcs, n)
    nc = max(p for p, _, _, _ in tree) - n + 1
    st = stabilities(tree, n, nc)
    flag = select(tree, st, n, nc, method, single, cap if cap > 0 else n, eps)
    labels, prob, selected = labels_and_probabilities(tree, flag, n, nc, single, eps)
    return dict(core=core, tree=tree, n_clusters=nc, labels=labels, prob=prob, inverse_label_map=selected)
