"""The command line of tarnwick, ``tarnwick-sample``, and its edge-file
reader, which Python code may use too::

    from tarnwick_sample import read_edges
    sources, targets, timestamps = read_edges("CollegeMsg.txt")

and the seeded sampler, whose negatives depend only on the edges, the
arguments and the seed::

    from tarnwick_sample import sample_negatives
    neg_sources, neg_targets = sample_negatives(
        sources, targets, timestamps, is_directed=True,
        num_negatives_per_positive=20, seed=42)
"""

from importlib.metadata import version as _version

from tarnwick_sample.edges import EdgeFileError, Edges, read_edges
from tarnwick_sample.seeded import sample_negatives

__version__ = _version("tarnwick")
__all__ = ["EdgeFileError", "Edges", "read_edges", "sample_negatives"]
