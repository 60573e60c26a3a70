import numpy as np
from numpy.typing import ArrayLike, NDArray

def sample_partition(
    sources: ArrayLike,
    targets: ArrayLike,
    timestamps: ArrayLike,
    sampled: ArrayLike,
    known: ArrayLike,
    node_ids: ArrayLike,
    is_directed: bool,
    num_negatives_per_positive: int,
    historical_negative_percentage: float,
    *,
    seed: int | None = None,
    keys: ArrayLike | None = None,
    history_owners: ArrayLike | None = None,
    history_items: ArrayLike | None = None,
    with_sources: bool = True,
) -> tuple[NDArray[np.int32], NDArray[np.int32], NDArray[np.int64]]: ...
def sample_seeded(
    sources: ArrayLike,
    targets: ArrayLike,
    timestamps: ArrayLike,
    sampled: ArrayLike,
    is_directed: bool,
    num_negatives_per_positive: int,
    historical_negative_percentage: float,
    seed: int,
    with_positives: bool = False,
) -> tuple[NDArray[np.int32], NDArray[np.int32], NDArray[np.int64], NDArray[np.int64]]: ...
def check_arguments(num_negatives_per_positive: int, historical_negative_percentage: float) -> None: ...
