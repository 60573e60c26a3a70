"""PyTorch CPU tensors as inputs, as PyG and TGB hold edges: int64 and
int32 tensors, strided views, rows of an edge_index, tensor scalars for n
and the percentage, each giving the result of the NumPy arrays; the result
back as PyG's int64 edge_index; and what a tensor NumPy cannot read
without a copy it must not make (one that requires grad, a CUDA one) gets.
Skipped where torch is missing (scripts/pythons.sh installs it on 3.11)."""

import pytest

from tarnwick import collect_all_negatives_by_timestamp as sample
from test_inputs import EXPECTED_SOURCES, EXPECTED_TARGETS, SOURCES, TARGETS, TIMESTAMPS, N, assert_expected

torch = pytest.importorskip("torch")


@pytest.mark.parametrize("dtype", [torch.int64, torch.int32], ids=str)
def test_integer_tensors(dtype):
    tensors = [torch.tensor(values, dtype=dtype) for values in (SOURCES, TARGETS, TIMESTAMPS)]
    assert_expected(sample(*tensors, True, N))


def interleaved(values, dtype):
    """A strided view: every other element of a tensor twice as long."""
    doubled = torch.zeros(2 * len(values), dtype=dtype)
    doubled[::2] = torch.tensor(values, dtype=dtype)
    view = doubled[::2]
    assert not view.is_contiguous()
    return view


VIEWS = {
    "every-other": lambda: [interleaved(v, torch.int64) for v in (SOURCES, TARGETS, TIMESTAMPS)],
    "every-other-int32": lambda: [
        interleaved(SOURCES, torch.int32), interleaved(TARGETS, torch.int32), interleaved(TIMESTAMPS, torch.int64)
    ],
    # Columns of an (E, 3) tensor: stride 3.
    "columns": lambda: list(torch.tensor([*zip(SOURCES, TARGETS, TIMESTAMPS, strict=True)]).unbind(1)),
    # The rows of PyG's (2, E) edge_index, timestamps beside it.
    "edge-index": lambda: [*torch.tensor([SOURCES, TARGETS]), torch.tensor(TIMESTAMPS)],
}


@pytest.mark.parametrize("make", VIEWS.values(), ids=VIEWS.keys())
def test_views(make):
    tensors = make()
    before = [t.clone() for t in tensors]
    assert_expected(sample(*tensors, True, N))
    for tensor, copy in zip(tensors, before, strict=True):
        assert torch.equal(tensor, copy)


@pytest.mark.parametrize(
    "n, percentage",
    [(torch.tensor(N), 0.5), (torch.tensor(N, dtype=torch.int32), torch.tensor(0.5)), (N, torch.tensor(0.5))],
    ids=["n", "both", "percentage"],
)
def test_tensor_scalars(n, percentage):
    tensors = [torch.tensor(values) for values in (SOURCES, TARGETS, TIMESTAMPS)]
    assert_expected(sample(*tensors, True, n, percentage))


def test_result_back_as_an_int64_edge_index():
    neg_sources, neg_targets = sample(*(torch.tensor(v) for v in (SOURCES, TARGETS, TIMESTAMPS)), True, N)
    edge_index = torch.stack([torch.from_numpy(neg_sources).long(), torch.from_numpy(neg_targets).long()])
    assert edge_index.dtype == torch.int64 and edge_index.shape == (2, len(SOURCES) * N)
    assert edge_index.tolist() == [EXPECTED_SOURCES, EXPECTED_TARGETS]


def test_a_tensor_that_requires_grad_is_refused():
    # NumPy cannot read it without detaching, which the module does not do:
    # the argument does not convert, as for any unsupported type.
    sources = torch.tensor(SOURCES, dtype=torch.float64, requires_grad=True)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sample(sources, TARGETS, TIMESTAMPS, True, N)
    # Detached, it is a float tensor like any other (floats are truncated).
    assert_expected(sample(sources.detach(), TARGETS, TIMESTAMPS, True, N))


@pytest.mark.skipif(not torch.cuda.is_available(), reason="no CUDA device")
def test_a_cuda_tensor_is_refused():
    sources = torch.tensor(SOURCES, device="cuda")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sample(sources, TARGETS, TIMESTAMPS, True, N)
    assert_expected(sample(sources.cpu(), TARGETS, TIMESTAMPS, True, N))
