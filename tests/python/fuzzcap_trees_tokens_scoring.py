"""A cap for fuzz-table counts that size working memory but must still meet huge values."""

INT64_MAX = 2**63 - 1


class WorkCap(int):
    """Size(name, cap=WorkCap(64)): values above 64 are not tried (the entry may allocate in
    proportion to them), except those whose eight-byte element count passes int64. No buffer
    can hold those, so the entry must refuse them before it allocates anything.

    The fuzzer asks `value > cap`; for an int subclass Python asks `cap < value` first."""

    def __lt__(self, value):
        return int(self) < value and value * 8 <= INT64_MAX
