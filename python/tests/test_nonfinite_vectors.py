"""Vectors whose scores would be NaN (a non-finite component, or a squared
norm that overflows float32) are refused at every write and as a search's
query, and nothing of the refused write is stored."""
import math

import numpy as np
import pytest

import dozudaz_id
from dozudaz_id import connect

MESSAGE = ("Validation error on vector: vector components must be finite and their squared norm "
           "must be finite in f32 (a non-finite vector gives NaN scores)")

BAD = [
    pytest.param([math.inf, 1.0], id="inf"),
    pytest.param([1.0, -math.inf], id="minus-inf"),
    pytest.param([math.nan, 1.0], id="nan"),
    pytest.param([1e39, 1.0], id="inf-as-f32"),
    pytest.param([3e38] * 4, id="squared-norm-overflows"),
    pytest.param(np.array([1.0, np.inf], dtype=np.float32), id="numpy-inf"),
]


@pytest.mark.parametrize("vector", BAD)
def test_put_and_put_batch_refuse_a_non_finite_vector(db, vector):
    db.put("ns", "kept", "p", vector=[1.0, 2.0])
    with pytest.raises(dozudaz_id.ValidationError) as info:
        db.put("ns", "bad", "p", vector=vector)
    assert str(info.value) == MESSAGE
    with pytest.raises(dozudaz_id.ValidationError) as info:
        db.put_batch([{"namespace": "ns", "key": "b1", "vector": [1.0, 1.0]},
                      {"namespace": "ns", "key": "b2", "vector": vector}])
    assert str(info.value) == MESSAGE
    # The overwrite of a stored record is refused whole as well.
    with pytest.raises(dozudaz_id.ValidationError):
        db.put("ns", "kept", "changed", vector=vector)
    assert [db.memory.get("ns", k) for k in ("bad", "b1", "b2")] == [None, None, None]
    kept = db.memory.get("ns", "kept")
    assert (kept.payload, list(kept.vector), kept.version) == ("p", [1.0, 2.0], 1)


@pytest.mark.parametrize("vector", BAD)
def test_search_refuses_a_non_finite_query(db, vector):
    db.put("ns", "k", "p", vector=[1.0, 2.0])
    for metric in ("cosine", "euclidean"):
        with pytest.raises(dozudaz_id.ValidationError) as info:
            db.search("ns", vector, distance_metric=metric)
        assert str(info.value) == MESSAGE.replace("on vector", "on query_vector")


def test_large_finite_vectors_are_kept(db_path):
    # Just under the overflow: every component finite, squared norm finite.
    big = [9e18] * 4  # squared norm 3.24e38, below the f32 largest 3.4e38
    with connect(db_path) as db:
        assert list(db.put("ns", "big", "p", vector=big).vector) == np.float32(big).tolist()
        for i in range(50):
            db.put("ns", f"k{i}", "p", vector=[float(i + 1), 1.0, -float(i), 2.0])
    with connect(db_path) as db:
        assert list(db.memory.get("ns", "big").vector) == np.float32(big).tolist()
        for i in range(50):
            hits = db.search("ns", [float(i + 1), 1.0, -float(i), 2.0], top_k=3)
            assert f"k{i}" in [h.key for h in hits]
            assert all(math.isfinite(h.score) for h in hits)
