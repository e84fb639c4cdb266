"""What the engine process counts of its memory, spoken to in raw frames:
payloads that parse far past their size, the scene's limit for envelopes
and loads (also as a lowered address-space limit or a cgroup limit sets
it), files named per envelope, replies nobody reads and read buffers in the
budget, a dump out of memory, transforms grown in place, form assets."""
import contextlib
import json
import os
import resource
import struct

import pytest

from kolvek._object_count import count_field
from kolvek.proto import kobj_wire, opcode_wire, snapshot_wire

from test_engine_hardening import (
    CONTROL, ERROR, WANT_REPLY, ask, connect, engine, envelope, frame, receive)


def length_prefixed(field, body):
    tag, n = bytearray(), (field << 3) | 2
    for value in (n, len(body)):
        while value >= 0x80:
            tag.append(value & 0x7F | 0x80)
            value >>= 7
        tag.append(value)
    return bytes(tag) + body


def empty_series(id_, count):
    """A chart envelope of `count` empty series: two bytes each."""
    head = kobj_wire.Kobj(id=id_, type="Chart", name=f"chart_{id_}").SerializeToString()
    return head + length_prefixed(13, b"\x12\x00" * count)


def series_file(tmp_path, count):
    """A scene file of one chart of `count` empty series."""
    path = tmp_path / "series.klvx"
    path.write_bytes(length_prefixed(2, empty_series(1, count)))
    return path


def array(id_, size):
    return kobj_wire.Kobj(id=id_, type="Numpy", name=f"Numpy_{id_}",
                          numpy={"np_array": [bytes(size)]}).SerializeToString()


def names(address):
    with contextlib.closing(connect(address)) as sock:
        flags, text = ask(sock, b"dump", CONTROL | WANT_REPLY)
    assert not flags & ERROR, text
    return [o["name"] for o in json.loads(text)["objects"]]


def ping(sock):
    assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")


def load(sock, path, id_=1 << 41):
    env = kobj_wire.Kobj(id=id_, type="Load", name="load", filepath=[str(path)])
    return ask(sock, env.SerializeToString())


def test_a_payload_that_parses_far_past_its_size_is_refused_unparsed():
    with engine() as address:
        asking, sending = connect(address), connect(address)
        # 1 MB on the wire, some 70 MB once parsed.
        flags, text = ask(asking, empty_series(1, 500_000))
        assert flags == ERROR
        assert b"more than 16 times its size (--max-expansion)" in text
        ping(asking)  # it asked for a reply: the connection goes on
        # Sent without asking for a reply, its connection goes, told why.
        sending.sendall(frame(empty_series(2, 500_000)))
        flags, text = receive(sending)
        assert flags == ERROR and b"--max-expansion" in text
        assert receive(sending) is None
        # A few series, and an array, are taken as they are.
        assert ask(asking, empty_series(3, 1000)) == (0, kobj_wire.Kobj(id=3).SerializeToString())
        assert ask(asking, array(4, 4 << 20))[0] == 0
        assert names(address) == ["chart_3", "Numpy_4"]


def test_the_scene_keeps_to_its_memory_limit(tmp_path):
    with engine("--max-scene", "4M") as address:
        sock = connect(address)
        for id_ in (1, 2, 3):
            assert ask(sock, array(id_, 1 << 20))[0] == 0
        flags, text = ask(sock, array(4, 1 << 20))
        assert flags == ERROR and b"(--max-scene)" in text
        assert names(address) == ["Numpy_1", "Numpy_2", "Numpy_3"]
        # What an envelope replaces goes as it comes: sent anew, an array
        # of the same size is taken however full the scene is.
        for _ in range(3):
            assert ask(sock, array(2, 1 << 20))[0] == 0
        # A load that would pass the limit while it runs: refused, the
        # scene as it was.
        snap = snapshot_wire.Snapshot()
        for i in range(1, 2001):
            snap.kobj_pack.add(id=i, type="Text", name=f"t{i}").text.str_text = "x"
        path = tmp_path / "many.klvx"
        path.write_bytes(snap.SerializeToString())
        flags, text = load(sock, path)
        assert flags == ERROR
        assert b"2000 objects would take about" in text and b"(--max-scene)" in text
        assert names(address) == ["Numpy_1", "Numpy_2", "Numpy_3"]
        # Sent without asking for a reply, the connection goes, told why.
        sock.sendall(frame(array(5, 1 << 20)))
        flags, text = receive(sock)
        assert flags == ERROR and b"(--max-scene)" in text
        assert receive(sock) is None
        # A wipe passes however full the scene is, and makes room.
        with contextlib.closing(connect(address)) as again:
            wipe = kobj_wire.Kobj(id=1 << 40, type="WipeScene", name="wipe")
            wipe.wipescene.clear = True
            assert ask(again, wipe.SerializeToString())[0] == 0
            assert load(again, path)[0] == 0
        assert len(names(address)) == 2000


def address_space(limit):
    def lower():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return lower


def test_a_lowered_address_space_limit_sets_the_defaults(tmp_path):
    # A chart of ten million empty series: 20 MB, a gigabyte once parsed.
    path = series_file(tmp_path, 10_000_000)
    with engine(preexec_fn=address_space(1 << 30)) as address:
        sock = connect(address)
        flags, text = load(sock, path)
        assert flags == ERROR
        assert b"of at most 536870912 (--max-scene)" in text
        # A 20 MB frame of ten million empty series.
        flags, text = ask(sock, empty_series(1, 10_000_000))
        assert flags == ERROR and b"(--max-expansion)" in text
        ping(sock)
        assert names(address) == []


def test_files_one_envelope_names_are_capped(tmp_path):
    with engine("--max-files", "10") as address:
        sock = connect(address)
        paths = [str(tmp_path / f"f{i}.obj") for i in range(11)]
        flags, text = ask(sock, envelope(1, "Mesh", filepath=paths))
        assert flags == ERROR
        assert b"names 11 files, and an envelope may name at most 10 (--max-files)" in text
        assert ask(sock, envelope(1, "Mesh", filepath=paths[:10]))[0] == 0
        assert names(address) == ["Mesh_1"]


def test_replies_nobody_reads_count_against_the_budget():
    with engine("--max-buffered", "3M") as address:
        sock = connect(address)
        # A scene whose dump is about 1.5 MB.
        sock.sendall(b"".join(frame(envelope(i, "Text", "n" * 200 + str(i)))
                              for i in range(1, 5001)))
        assert ask(sock, b"") == (0, b"")
        reader, idle = connect(address), connect(address)
        # Both taken in by the engine first: otherwise both may be taken in
        # one turn, and the reader's dump made before the idle one's.
        ping(reader)
        ping(idle)
        idle.sendall(frame(b"dump", CONTROL | WANT_REPLY))  # and never read
        ping(sock)
        flags, text = ask(reader, b"dump", CONTROL | WANT_REPLY)
        assert flags == CONTROL | ERROR and b"(--max-buffered)" in text
        ping(sock)
        # Read, the waiting dump gives its share back.
        flags, first = receive(idle)
        assert flags == CONTROL and len(json.loads(first)["objects"]) == 5000
        flags, text = ask(reader, b"dump", CONTROL | WANT_REPLY)
        assert (flags, text) == (CONTROL, first)


def test_read_buffers_count_against_the_budget():
    half = frame(envelope(1))[:8]
    with engine("--max-buffered", "800K") as address:
        # Three connections holding half a frame each hold their read
        # buffers (256 KiB each); a fourth has no room for one.
        holding = [connect(address) for _ in range(3)]
        for sock in holding:
            sock.sendall(half)
        late = connect(address)
        late.sendall(frame(b"ping", CONTROL | WANT_REPLY))
        flags, text = receive(late)
        assert flags == ERROR
        assert b"no room for its read buffer" in text and b"(--max-buffered)" in text
        # Finished, their buffers go back.
        for sock in holding:
            sock.sendall(frame(envelope(1))[8:] + frame(b"ping", CONTROL | WANT_REPLY))
            assert receive(sock) == (CONTROL, b"pong")
        with contextlib.closing(connect(address)) as sock:
            ping(sock)


def test_a_dump_that_cannot_be_sent_is_refused_before_it_is_made():
    with engine("--max-frame", "64K") as address:
        sock = connect(address)
        # 20,000 control bytes: six bytes each in JSON.
        assert ask(sock, envelope(1, "Text", "\x01" * 20_000))[0] == 0
        flags, text = ask(sock, b"dump", CONTROL | WANT_REPLY)
        assert flags == CONTROL | ERROR
        assert text.startswith(b"dump refused: it would take at least 120")
        assert b"over the frame limit of 65536 bytes (--max-frame)" in text
        ping(sock)


def save(sock, path):
    env = kobj_wire.Kobj(id=1 << 41, type="Save", name="save", filepath=[str(path)])
    return ask(sock, env.SerializeToString())


def test_a_dump_out_of_memory_is_answered_and_the_engine_serves_on(tmp_path):
    # 40 MB of control-byte names: a dump of 240 MB, which an address
    # space of 256 MB cannot hold beside them.  (A load of them takes two
    # copies of the names: the scene's and the answer's.)
    with engine("--max-scene", "200M", "--max-buffered", "1G",
                preexec_fn=address_space(256 << 20)) as address:
        sock = connect(address)
        for i in range(1, 21):
            assert ask(sock, envelope(i, "Text", "\x01" * (2 << 20)))[0] == 0
        flags, text = ask(sock, b"dump", CONTROL | WANT_REPLY)
        assert (flags, text) == (CONTROL | ERROR, b"dump refused: the engine ran out of "
                                 b"memory making the answer; the scene is kept")
        ping(sock)
        path = tmp_path / "kept.klvx"
        assert save(sock, path)[0] == 0
        kept = snapshot_wire.Snapshot.FromString(path.read_bytes())
        assert [e.id for e in kept.kobj_pack] == list(range(1, 21))


def moved(id_, unknown=b""):
    """An envelope setting the object's position, its value carrying
    `unknown` as a field nobody knows (kept as it came)."""
    value = b"\x0d" + struct.pack("<f", 1.0) + (length_prefixed(99, unknown) if unknown else b"")
    entry = length_prefixed(1, b"position") + length_prefixed(2, value)
    head = kobj_wire.Kobj(id=id_, type="Text", name=f"t{id_}").SerializeToString()
    return head + length_prefixed(5, entry)


def test_grown_transforms_and_form_assets_count_against_the_scene():
    with engine("--max-scene", "16M") as address:
        sock = connect(address)
        for i in range(1, 9):
            assert ask(sock, moved(i))[0] == 0
        # The key each object has, sent again 4 MB larger: counted.
        answers = [ask(sock, moved(i, bytes(4 << 20)))[0] for i in range(1, 9)]
        assert answers == [0] * 3 + [ERROR] * 5
        wipe = kobj_wire.Kobj(id=1 << 40, type="WipeScene", name="wipe")
        wipe.wipescene.clear = True
        assert ask(sock, wipe.SerializeToString())[0] == 0
        # An asset path of 5 MB is taken once, however often it is loaded;
        # past the limit another is refused.
        for _ in range(4):
            assert load(sock, "forms/components/" + "a" * (5 << 20) + ".klv")[0] == 0
        assert load(sock, "forms/components/" + "b" * (5 << 20) + ".klv")[0] == 0
        flags, text = load(sock, "forms/components/" + "c" * (6 << 20) + ".klv")
        assert flags == ERROR and b"the form asset takes about" in text
        assert b"(--max-scene)" in text and len(text) < 1000
        ping(sock)


@pytest.mark.parametrize("layout", ["v2", "v1"])
def test_the_cgroup_memory_limit_sets_the_defaults(tmp_path, layout):
    # A cgroup tree of the test's own, giving the group the engine runs in
    # (the test's) a limit of 64 MiB.
    root = tmp_path / "cgroup"
    with open("/proc/self/cgroup") as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    for number, controllers, path in lines:
        if layout == "v2" and number == "0" and controllers == "":
            limit = root / path.strip("/") / "memory.max"
        elif layout == "v1" and "memory" in controllers.split(","):
            limit = root / "memory" / path.strip("/") / "memory.limit_in_bytes"
        else:
            continue
        limit.parent.mkdir(parents=True, exist_ok=True)
        limit.write_text(f"{64 << 20}\n")
        break
    else:
        pytest.skip(f"this process is in no cgroup {layout} group of memory")
    scene = series_file(tmp_path, 1_000_000)
    with engine(env=dict(os.environ, KOLVEK_ENGINE_CGROUP_ROOT=str(root))) as address:
        sock = connect(address)
        flags, text = load(sock, scene)
        assert flags == ERROR
        assert f"of at most {32 << 20} (--max-scene)".encode() in text


def engine_pid():
    """The engine this test started last: a child of this process."""
    children = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            children += [int(pid) for pid in f.read().split()]
    for pid in sorted(children, reverse=True):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if b"kolvek-engine" in f.read():
                return pid
    raise AssertionError("no engine process")


def resident(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmRSS:"))


def test_a_large_load_leaves_no_more_than_the_same_objects_sent(tmp_path):
    envelopes = []
    snap = snapshot_wire.Snapshot()
    for i in range(1, 50_001):
        env = kobj_wire.Kobj(id=i, type="Text", name=f"t{i}", text={"str_text": f"text {i}"})
        env.transformation["position"].x = float(i)
        envelopes.append(frame(env.SerializeToString()))
        snap.kobj_pack.append(env)
    path = tmp_path / "many.klvx"
    path.write_bytes(snap.SerializeToString())
    wipe = kobj_wire.Kobj(id=1 << 40, type="WipeScene", name="wipe")
    wipe.wipescene.clear = True
    with engine() as address:
        pid = engine_pid()
        sock = connect(address)
        ping(sock)
        idle = resident(pid)
        sock.sendall(b"".join(envelopes))
        ping(sock)
        sent = resident(pid) - idle
        assert ask(sock, wipe.SerializeToString())[0] == 0
        assert load(sock, path)[0] == 0
        loaded = resident(pid) - idle
        assert loaded < 1.4 * sent, (loaded, sent)


def dump_text(address):
    with contextlib.closing(connect(address)) as sock:
        flags, text = ask(sock, b"dump", CONTROL | WANT_REPLY)
    assert not flags & ERROR, text
    return text


def arrays_file(tmp_path, count, size):
    snap = snapshot_wire.Snapshot()
    for i in range(1, count + 1):
        snap.kobj_pack.append(kobj_wire.Kobj.FromString(array(i, size)))
    path = tmp_path / "arrays.klvx"
    path.write_bytes(snap.SerializeToString())
    return path


@pytest.mark.parametrize("limit, options", [
    # Under the budget: refused once the objects taken and the next pass it.
    (None, ("--max-scene", "40M")),
    # Past what the process may have: an allocation fails part-way.
    (100 << 20, ("--max-scene", "8G")),
], ids=["budget", "address space"])
def test_a_refused_load_leaves_the_scene_as_it_was(tmp_path, limit, options):
    path = arrays_file(tmp_path, 100, 1 << 20)
    lowered = address_space(limit) if limit else None
    with engine(*options, preexec_fn=lowered) as address:
        sock = connect(address)
        for i in (1, 2):
            assert ask(sock, envelope(i, "Text", f"held {i}"))[0] == 0
        before = dump_text(address)
        flags, text = load(sock, path)
        assert flags == ERROR
        assert text.startswith(f"cannot load {path}: ".encode()), text
        assert dump_text(address) == before
        # The same connection goes on, and a smaller file loads.
        ping(sock)
        assert load(sock, arrays_file(tmp_path, 5, 1 << 20))[0] == 0
        assert len(names(address)) == 7


@pytest.mark.parametrize("options, limit", [
    (("--max-frame", "64K"), b"over the frame limit of 65536 bytes (--max-frame)"),
    (("--max-buffered", "2M"), b"and at most 2097152 (--max-buffered)"),
])
def test_a_load_whose_answer_cannot_be_sent_is_refused(tmp_path, options, limit):
    # The table of 100,000 objects: some 2.7 MB.
    snap = snapshot_wire.Snapshot()
    for i in range(1, 100_001):
        snap.kobj_pack.add(id=i, type="Text", name=f"Text_{i}")
    path = tmp_path / "texts.klvx"
    path.write_bytes(snap.SerializeToString())
    with engine(*options) as address:
        sock = connect(address)
        assert ask(sock, envelope(1, "Text", "held"))[0] == 0
        before = dump_text(address)
        flags, text = load(sock, path)
        assert flags == ERROR
        assert text.startswith(f"cannot load {path}: the answer listing its objects would "
                               "take ".encode()), text
        assert text.endswith(limit + b"; the scene is kept as it was"), text
        assert dump_text(address) == before
        ping(sock)


@pytest.mark.parametrize("count", [1, 10 ** 6, 1 << 62])
def test_a_count_the_file_does_not_hold_is_refused_as_such(tmp_path, count):
    # The load makes its tables at the size the count says, as far as the
    # file could hold that many: a count past that asks for no more room.
    snap = snapshot_wire.Snapshot()
    for i in (1, 2, 3):
        snap.kobj_pack.add(id=i, type="Text", name=f"Text_{i}")
    path = tmp_path / "forged.klvx"
    path.write_bytes(count_field(count) + snap.SerializeToString())
    with engine("--max-scene", "1M") as address, contextlib.closing(connect(address)) as sock:
        flags, text = load(sock, path)
        assert (flags, text) == (ERROR, f"cannot load {path}: it holds 3 objects of the {count} "
                                        "it was saved with (a copy cut short, or changed "
                                        "since)".encode())
        assert names(address) == []


def asked_in_runs(sock, payloads):
    """Each payload in a frame asking a reply, sent in runs of 500; the
    replies' flags, up to the first refusal."""
    flags = []
    for at in range(0, len(payloads), 500):
        run = payloads[at:at + 500]
        sock.sendall(b"".join(frame(p, WANT_REPLY) for p in run))
        flags += [receive(sock)[0] for _ in run]
        if any(flags):
            break
    return flags[:flags.index(ERROR) + 1] if ERROR in flags else flags


def text_of_50(id_):
    return envelope(id_, "Text", text={"str_text": "x" * 50})


@pytest.mark.parametrize("shape, percent, options", [
    # 1 MB arrays filling the scene to `percent` of --max-scene.
    ("arrays", 30, ("--max-scene", "100M")),
    ("arrays", 60, ("--max-scene", "100M")),
    ("arrays", 95, ("--max-scene", "100M")),
    # 50-character texts, as many as 95% of those the scene takes: a load
    # of them holds its tables of names and ids beside them.
    ("texts", 95, ("--max-scene", "20M")),
])
def test_a_save_loads_back_under_the_same_options(tmp_path, shape, percent, options):
    path = tmp_path / "scene.klvx"
    wipe = kobj_wire.Kobj(id=1 << 40, type="WipeScene", name="wipe")
    wipe.wipescene.clear = True
    with engine(*options) as address:
        sock = connect(address)
        if shape == "arrays":
            for i in range(1, percent + 1):
                assert ask(sock, array(i, 1 << 20))[0] == 0
        else:
            full = asked_in_runs(sock, [text_of_50(i) for i in range(1, 100_000)])
            assert full[-1] == ERROR
            count = len(full) - 1
            kept = count * percent // 100
            removals = [envelope(i, "Text", opcode=opcode_wire.REMOVE)
                        for i in range(kept + 1, count + 1)]
            assert not any(asked_in_runs(sock, removals))
        held = names(address)
        assert save(sock, path)[0] == 0
        assert ask(sock, wipe.SerializeToString())[0] == 0
        flags, text = load(sock, path)
        assert flags == 0, text
        assert names(address) == held
    with engine(*options) as address, contextlib.closing(connect(address)) as sock:
        flags, text = load(sock, path)
        assert flags == 0, text
        assert names(address) == held


@pytest.mark.parametrize("size", [1 << 20, 300_000])
def test_a_save_a_load_could_not_take_back_is_refused(tmp_path, size):
    path = tmp_path / "scene.klvx"
    path.write_bytes(b"old")
    with engine("--max-scene", "100M") as address:
        sock = connect(address)
        count = 0
        while ask(sock, array(count + 1, size))[0] == 0:
            count += 1
        flags, text = save(sock, path)
        assert flags == ERROR
        assert text.startswith(f"cannot save {path}: loading the file back would take "
                               "about ".encode()), text
        assert text.endswith(b"bytes at its height, and the scene may hold at most "
                             b"104857600 (--max-scene)")
        assert path.read_bytes() == b"old"
        # Objects taken away until the save is made: that file loads back.
        while flags == ERROR:
            remove = kobj_wire.Kobj(id=count, type="Numpy", opcode=opcode_wire.REMOVE)
            assert ask(sock, remove.SerializeToString())[0] == 0
            count -= 1
            flags, text = save(sock, path)
        held = names(address)
    with engine("--max-scene", "100M") as address, contextlib.closing(connect(address)) as sock:
        flags, text = load(sock, path)
        assert flags == 0, text
        assert names(address) == held
