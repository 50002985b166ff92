"""A database folder whose files were damaged (deleted, emptied, zero-filled,
cut short, flipped): the open or the read says so with a CorruptError naming
the file relative to the folder, and never shows an empty database that a
later open shows full again. Damage that loses nothing opens as before."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import dozudaz_id
from dozudaz_id import connect

STORE = os.path.join("data", "vstore_L0.zolva")


def fill(path, records=30, flush=True):
    with connect(path) as db:
        for i in range(records):
            db.put("ns", f"k{i}", f"payload {i}", vector=[float(i + 1), 1.0, 2.0])
        if flush:
            db.flush()


def zero_fill(path):
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.write(b"\0" * size)


def truncate_to(path, size):
    with open(path, "r+b") as f:
        f.truncate(size)


def copy_sparse(src, dst):
    """Copies a file's data ranges and leaves its holes as holes. The store
    preallocates its files, mostly holes: a plain copy writes them out as
    zeros, hundreds of megabytes per copied folder."""
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        fd = fin.fileno()
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:  # no data past pos
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            fin.seek(start)
            fout.seek(start)
            while start < end:
                chunk = fin.read(min(end - start, 1 << 20))
                fout.write(chunk)
                start += len(chunk)
            pos = end
        fout.truncate(size)


STORE_DAMAGE = [
    pytest.param(os.remove, "is missing", id="deleted"),
    pytest.param(lambda p: truncate_to(p, 0), "is empty", id="emptied"),
    pytest.param(zero_fill, "zero-filled", id="zero-filled"),
    pytest.param(lambda p: truncate_to(p, 64 + 64 * 3), "is shorter", id="cut-short"),
]


@pytest.mark.parametrize("damage,words", STORE_DAMAGE)
def test_a_lost_vector_store_fails_every_open_naming_the_file(db_path, damage, words):
    fill(db_path)
    damage(os.path.join(db_path, STORE))
    for _ in range(2):  # the refusal does not "repair" the folder into an empty database
        with pytest.raises(dozudaz_id.CorruptError) as info:
            connect(db_path)
        assert STORE in str(info.value) and words in str(info.value)


@pytest.mark.parametrize("flush", [True, False], ids=["flushed", "unflushed"])
def test_a_store_record_of_another_node_is_corrupt_not_absent(db_path, flush):
    fill(db_path, records=5, flush=flush)
    # The first record's header: its node id is the first 16 bytes after the
    # 64-byte file header.
    with open(os.path.join(db_path, STORE), "r+b") as f:
        f.seek(64)
        first = f.read(1)
        f.seek(64)
        f.write(bytes([first[0] ^ 0xFF]))
    # The open reads every node (to check its indexes): the damage fails it,
    # each time, instead of indexes rebuilt without the record.
    for _ in range(2):
        with pytest.raises(dozudaz_id.CorruptError) as info:
            connect(db_path)
        assert STORE in str(info.value) and "does not hold node" in str(info.value)


def flushed_twice(path, first, delete=None):
    """30 records flushed in two rounds (the first `first` of them, then the
    rest, with `delete` deleted); the index file's path and its bytes after
    the first round."""
    fill(path, records=first)
    index_file = os.path.join(path, "data", "vector_index.bin")
    with open(index_file, "rb") as f:
        older = f.read()
    with connect(path) as db:
        for i in range(first, 30):
            db.put("ns", f"k{i}", f"payload {i}", vector=[float(i + 1), 1.0, 2.0])
        if delete:
            db.memory.delete("ns", delete)
        db.flush()
    return index_file, older


@pytest.mark.parametrize("index", ["deleted", "stale"])
def test_a_store_cut_short_under_an_index_that_cannot_tell_fails_every_open(db_path, index):
    # The index file either is gone (the open fills an index from the store)
    # or is older than the store, holding only a record the cut leaves.
    index_file, older = flushed_twice(db_path, first=1)
    if index == "deleted":
        os.remove(index_file)
    else:
        with open(index_file, "wb") as f:
            f.write(older)
    truncate_to(os.path.join(db_path, STORE), 64 + 64 * 3)
    for _ in range(2):
        with pytest.raises(dozudaz_id.CorruptError) as info:
            connect(db_path)
        assert STORE in str(info.value) and "holds no record of" in str(info.value)
        assert db_path not in str(info.value)


def test_an_index_file_older_than_the_records_is_completed_from_the_store(db_path):
    index_file, older = flushed_twice(db_path, first=3, delete="k5")
    with open(index_file, "wb") as f:
        f.write(older)
    for _ in range(2):
        with connect(db_path) as db:
            assert db.count("ns") == 29
            assert db.memory.get("ns", "k5") is None
            for i in (0, 3, 29):
                assert db.memory.get("ns", f"k{i}").payload == f"payload {i}"
            hits = db.search("ns", [30.0, 1.0, 2.0], top_k=1)
            assert hits[0].key == "k29"


CHILD = textwrap.dedent("""
    import os, sys
    from dozudaz_id import connect
    db = connect(sys.argv[1])
    for i in range(8):
        db.put("ns", f"old{i}", "p", vector=[1.0, float(i)])
    db.flush()
    for i in range(20):
        db.put("ns", f"new{i}", "p", vector=[2.0, float(i)])
    os._exit(0)  # acknowledged, never closed
""")


def killed_after_acknowledged_puts(path):
    env = dict(os.environ, ZIVIROR_WAL_SHARDS="4")
    subprocess.run([sys.executable, "-c", CHILD, path], check=True, env=env)


@pytest.mark.parametrize("damage,words", [
    pytest.param(os.remove, "is missing", id="deleted"),
    pytest.param(lambda p: truncate_to(p, 0), "is empty", id="emptied"),
    pytest.param(zero_fill, "is zero-filled", id="zero-filled"),
])
def test_a_damaged_log_shard_holding_acknowledged_writes_fails_the_open(db_path, damage, words,
                                                                         monkeypatch):
    killed_after_acknowledged_puts(db_path)
    monkeypatch.setenv("ZIVIROR_WAL_SHARDS", "4")
    shard = os.path.join("data", "zolva.shard1.wal")
    damage(os.path.join(db_path, shard))
    with pytest.raises(dozudaz_id.CorruptError) as info:
        connect(db_path)
    message = str(info.value)
    assert shard in message and words in message
    assert "5 acknowledged records" in message


def cut_to_frames(path, frames):
    """Cuts a log shard right after its first `frames` records."""
    with open(path, "rb") as f:
        data = f.read()
    at = 20  # the header
    for _ in range(frames):
        length = int.from_bytes(data[at:at + 4], "little")
        at += 4 + length + 4 + 64  # length, payload, checksum, chain
    truncate_to(path, at)


@pytest.mark.parametrize("shard", [0, 1, 2])
def test_a_log_shard_cut_at_a_record_boundary_fails_the_open(db_path, shard, monkeypatch):
    killed_after_acknowledged_puts(db_path)
    monkeypatch.setenv("ZIVIROR_WAL_SHARDS", "4")
    name = os.path.join("data", f"zolva.shard{shard}.wal")
    # Two checkpointed records and five acknowledged after the flush each.
    cut_to_frames(os.path.join(db_path, name), 2)
    for _ in range(2):
        with pytest.raises(dozudaz_id.CorruptError) as info:
            connect(db_path)
        message = str(info.value)
        assert name in message and "5 acknowledged records" in message
        assert db_path not in message


def test_a_zero_filled_log_shard_whose_records_are_checkpointed_is_started_again(db_path,
                                                                                 monkeypatch):
    monkeypatch.setenv("ZIVIROR_WAL_SHARDS", "4")
    fill(db_path, records=20)
    shard = os.path.join(db_path, "data", "zolva.shard1.wal")
    for round, damage in enumerate((zero_fill, os.remove)):
        damage(shard)
        with connect(db_path) as db:
            assert db.count("ns") == 20 + round
            assert db.memory.get("ns", "k19").payload == "payload 19"
            db.put("ns", f"after{round}", "p", vector=[1.0, 1.0, 1.0])
            db.flush()
        with connect(db_path) as db:
            assert db.memory.get("ns", f"after{round}") is not None


def test_a_missing_lock_file_is_made_again(db_path):
    fill(db_path, records=3)
    os.remove(os.path.join(db_path, "lock"))
    with connect(db_path) as db:
        assert db.memory.get("ns", "k2").payload == "payload 2"
    assert os.path.exists(os.path.join(db_path, "lock"))


def test_connect_refuses_a_path_too_long_before_creating_anything(tmp_path):
    cases = [
        tmp_path / "a" / ("b" * 300) / "db",                  # a name past the file system's limit
        tmp_path / "a" / "/".join(["c" * 200] * 20) / "db",   # a path past the system's limit
    ]
    # A folder the system would make, too long for the files the database
    # makes inside it.
    path = str(tmp_path / "a")
    while len(path) < 4080:
        path += "/" + "d" * min(200, 4080 - len(path) - 1)
    cases.append(path)
    for path in cases:
        with pytest.raises(dozudaz_id.StorageError):
            connect(str(path))
        assert not (tmp_path / "a").exists(), len(str(path))


@pytest.mark.parametrize("damage", [os.remove, zero_fill, lambda p: truncate_to(p, 3)],
                         ids=["deleted", "zero-filled", "cut-short"])
def test_a_lost_keyspace_version_pointer_recovers_the_newest_version(db_path, damage):
    fill(db_path)
    keyspaces = os.path.join(db_path, "keyspaces")
    for ks in sorted(os.listdir(keyspaces)):
        current = os.path.join(keyspaces, ks, "current")
        if os.path.exists(current):
            damage(current)
    for round in range(2):
        with connect(db_path) as db:
            assert db.list_namespaces() == ["ns"]
            assert db.count("ns") == 30 + round
            assert db.memory.get("ns", "k7").payload == "payload 7"
            db.put("ns", f"after{round}", "p", vector=[1.0, 2.0, 3.0])
            db.flush()


def test_errors_about_damaged_engine_files_name_the_file(tmp_path):
    source = str(tmp_path / "source")
    with connect(source) as db:
        for i in range(300):
            db.put("ns", f"k{i}", "x" * 200, vector=[float(i + 1), 1.0, 2.0])
        db.flush()
    tree = os.path.join("keyspaces", "0")
    table = os.path.join(tree, "tables", sorted(os.listdir(os.path.join(source, tree, "tables")))[0])
    versions = [os.path.join(tree, v) for v in os.listdir(os.path.join(source, tree))
                if v.startswith("v")]
    with open(os.path.join(source, tree, "current"), "rb") as f:
        named_version = os.path.join(tree, f"v{int.from_bytes(f.read(8), 'little')}")
    assert named_version in versions
    current = os.path.join(tree, "current")

    def without_versions(damage):
        def apply(p):
            damage(os.path.join(p, current))
            for v in versions:
                os.remove(os.path.join(p, v))
        return apply

    def flip_middle(p):
        with open(p, "r+b") as f:
            f.seek(os.path.getsize(p) // 2)
            byte = f.read(1)[0]
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte ^ 0x40]))

    cases = [  # damage, the error's kind as shown, the file it names
        (lambda p: truncate_to(os.path.join(p, table), 0), "Storage(Io(", table),
        # A data block read after the tables opened.
        (lambda p: flip_middle(os.path.join(p, table)), "Storage(ChecksumMismatch", table),
        (lambda p: os.remove(os.path.join(p, table)), "Storage(Unrecoverable)", table),
        (lambda p: os.remove(os.path.join(p, "version")), "kind: AlreadyExists", "version"),
        (lambda p: truncate_to(os.path.join(p, "version"), 0), "InvalidVersion(None)", "version"),
        (without_versions(os.remove), "Storage(Unrecoverable)", current),
        (without_versions(lambda c: truncate_to(c, 0)), "Storage(Unrecoverable)", current),
        (lambda p: os.remove(os.path.join(p, named_version)), "kind: NotFound", named_version),
    ]
    for n, (damage, kind, named) in enumerate(cases):
        path = str(tmp_path / f"case{n}")
        shutil.copytree(source, path, copy_function=copy_sparse)
        damage(path)
        with pytest.raises(dozudaz_id.StorageError) as info:
            connect(path)
        message = str(info.value)
        shutil.rmtree(path)
        assert kind in message and message.endswith(" in file " + named), (n, message)
        assert path not in message, (n, message)
