"""Argument descriptions of deruzo_seqmodel's entries for the entry fuzzer."""
from fuzzlib import Entry

MODULE = "deruzo_seqmodel"
EXCEPTIONS = ("Exception",)

ENTRIES = [
    Entry(name, [], {})
    for name in (
        "x_sequence_host_numeric_mode",
        "x_sequence_host_vendor",
        "x_sequence_host_column",
        "x_sequence_host_sabotage",
        "x_sequence_numeric_mode",
        "x_sequence_vendor",
    )
]
