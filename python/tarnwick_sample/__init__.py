"""The command line of tarnwick, ``tarnwick-sample``, and its edge-file
reader, which Python code may use too::

    from tarnwick_sample import read_edges
    sources, targets, timestamps = read_edges("CollegeMsg.txt")
"""

from tarnwick_sample.edges import EdgeFileError, Edges, read_edges

__all__ = ["EdgeFileError", "Edges", "read_edges"]
