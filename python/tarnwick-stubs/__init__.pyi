"""Fast tarnwick"""

from typing import SupportsFloat, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

def collect_all_negatives_by_timestamp(
    sources: ArrayLike,
    targets: ArrayLike,
    timestamps: ArrayLike,
    is_directed: bool,
    num_negatives_per_positive: SupportsIndex,
    historical_negative_percentage: SupportsFloat | SupportsIndex = 0.5,
) -> tuple[NDArray[np.int32], NDArray[np.int32]]:
    """Sample negative edges for temporal graphs.

    Arguments: ``sources`` and ``targets`` (converted to int32) and
    ``timestamps`` (int64) are 1-D array-likes of one length N, the positive
    edges; ``is_directed`` is false to count links both ways; n =
    ``num_negatives_per_positive`` is the number of negatives per edge, of
    which int(n * ``historical_negative_percentage``) are historical (targets
    linked to the source in earlier timestamps, not now) and the rest random
    (nodes of earlier timestamps never linked to the source).

    Result: ``(sources, targets)``, two new int32 arrays of N * n rows. Row r
    belongs to edge r // n of the edges stably sorted by timestamp (not of
    the input order); its historical draws come first. Draws are uniform with
    replacement; there is no seed.

    Errors: TypeError for an argument that cannot be converted (floats for n
    included); RuntimeError "Input arrays must be 1-dimensional" or "Input
    arrays must have the same size"; ValueError for a NaN or infinite
    percentage, or quotas outside the 32-bit range; MemoryError when the
    output cannot fit in memory. Signal handlers run during long calls, so
    Ctrl-C raises KeyboardInterrupt.

    Console lines go to C's stdout (file descriptor 1), not sys.stdout:
    "First-ever batch — fallback used." and "src=<s> connected to all known
    nodes — fallback used." (unflushed), "Could not found candidates for
    historical|random negatives. Source <s>Timestamp <t>", and "Processing
    batch for timestamp <t>" when DEBUG_MODE is 1, true or TRUE.
    """
