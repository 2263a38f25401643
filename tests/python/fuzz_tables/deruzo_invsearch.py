"""Argument descriptions of deruzo_invsearch for the entry fuzzer."""
from fuzz_tables.deruzo_invlists import SHARED
from fuzzlib import Entry

MODULE = "deruzo_invsearch"

ENTRIES = [
    Entry("ivf_search_host_numeric_mode", []),
    Entry("ivf_search_host_vendor", []),
    Entry("ivf_search_host_column", []),
    Entry("ivf_search_host_sabotage", []),
] + SHARED
