"""Property tests of the imports: dumps truncated, with flipped bytes or
random bodies through bulk_import_bytes end in a documented error or a
report; import files of random lines are counted, raising only for bytes
that are not UTF-8."""
import json
import struct

import pytest
from hypothesis import given
from hypothesis import strategies as st

from dozudaz_id import StorageError, ValidationError, connect

DOCUMENTED = (StorageError, ValidationError)
BASE_RECORDS = [{"namespace": "fz", "key": f"k{i}", "payload": f"p {i}", "metadata": {"n": {"Int": i}}}
                for i in range(3)]
BASE = b"ZDBJSON\n\x01" + struct.pack("<Q", 3) + json.dumps(BASE_RECORDS).encode()


@pytest.fixture(scope="module")
def mem():
    client = connect("", backend="memory")
    yield client
    client.close()


def check_dump(client, data):
    try:
        report = client.bulk_import_bytes(data)
    except DOCUMENTED:
        return
    assert list(report) == ["total_records", "batches_committed", "duration_ms"]


@given(st.integers(0, len(BASE)))
def test_truncated_dumps(mem, cut):
    check_dump(mem, BASE[:cut])


@given(st.lists(st.tuples(st.integers(0, len(BASE) - 1), st.integers(1, 255)), min_size=1, max_size=4))
def test_byte_flipped_dumps(mem, flips):
    data = bytearray(BASE)
    for at, mask in flips:
        data[at] ^= mask
    check_dump(mem, bytes(data))


@given(st.binary(max_size=64), st.integers(0, 8))
def test_random_bodies(mem, body, count):
    check_dump(mem, b"ZDBJSON\n\x01" + struct.pack("<Q", count) + body)


line_text = st.one_of(st.text(max_size=40), st.just(""), st.just("   "), st.just("{}"),
                      st.just(json.dumps({"schema_version": 3})))


@given(st.lists(line_text, max_size=8), st.sampled_from(["\n", "\r\n"]))
def test_import_files_of_random_lines_are_counted(mem, tmp_path_factory, lines, ending):
    path = tmp_path_factory.mktemp("lines") / "in.jsonl"
    text = ending.join(lines)
    path.write_bytes(text.encode("utf-8", "surrogatepass"))
    try:
        report = mem.import_file(str(path))
    except StorageError as err:
        assert str(err) == "IO error: stream did not contain valid UTF-8"
        return
    counted = report["inserted"] + report["updated"] + report["skipped"] + report["errors"]
    assert counted <= len(text.split("\n"))
