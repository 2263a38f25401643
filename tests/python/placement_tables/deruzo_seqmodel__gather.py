MODULE = "deruzo_seqmodel"
# The executor splits by weight: a fit weighs 32768 per series, a prediction 256 per
# value, and a share is 32768, so these run as several tasks at 3 workers.
SIZES = {
    "prophet_fit": {"B": 4, "N": 48, "ns": 2, "H": 1, "C": 5, "S": 2},
    "prophet_predict": {"B": 4, "M": 200, "ns": 2, "H": 1, "C": 5, "S": 2},
}
SKIP = {}
