"""deruzo_seqmodel: the sequence and time-series module. Its kernel executor (buffers,
numbered kernels, the reproducible GEMM) is in place; the model entries register as they
are built, so for now a front end sees the build probes it checks before any call."""
import deruzo_seqmodel as sm


def main():
    print("deruzo_seqmodel: numeric mode", sm.x_sequence_host_numeric_mode(), "| vendor", sm.x_sequence_host_vendor(),
          "| column", sm.x_sequence_host_column(), "| sabotage", sm.x_sequence_host_sabotage())
    models = [n for n in dir(sm) if not n.startswith("_") and not n.startswith("x_sequence")]
    print("  model entries registered:", ", ".join(models) if models else "none yet")


if __name__ == "__main__":
    main()
