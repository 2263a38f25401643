"""Argument descriptions of deruzo_randforest for the entry fuzzer."""
from fuzzlib import Entry

MODULE = "deruzo_randforest"

ENTRIES = [
    Entry("rf_host_numeric_mode", []),
    Entry("rf_host_vendor", []),
    Entry("rf_host_column", []),
    Entry("rf_host_sabotage", []),
    Entry("rf_vendor", []),
    Entry("rf_numeric_mode", []),
]
