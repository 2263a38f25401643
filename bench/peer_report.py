"""What a bench that times a peer prints beside its figures: the load and the kernels that
threadpoolctl reports (OpenBLAS's core type shows whether its AVX-512 kernels run)."""
import os
import subprocess


def peer_report() -> str:
    from threadpoolctl import threadpool_info
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    libs = "; ".join(f"{d.get('internal_api')} {d.get('version')} {d.get('architecture')} threads={d.get('num_threads')}"
                     for d in threadpool_info())
    pinned = [v for v in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if v in os.environ]
    note = f"\nthe peer is pinned by {' and '.join(pinned)}: run with env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE" if pinned else ""
    return f"uptime: {load}\nthreadpoolctl: {libs or 'none'}{note}"
