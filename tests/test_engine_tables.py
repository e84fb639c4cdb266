"""The engine process fed ids chosen to share a slot of its tables, as an
attacker who read its code would choose them: against the hashes it had
(the identity of an id modulo the bucket count, an invertible product in
the load's table) and against the keyed one it has (ids equal modulo a
power of two, ids that would share a slot were its secret the zero key).
A fill, another client's form query, a save, a third client's ping, a
removal and a load of a file of those ids, each judged as a time ratio
against ids 1..N in the same run, generously; loads of files of names
chosen the same ways; refusals in a full scene, which must not walk it."""
import contextlib
import json
import time

import numpy as np
import pytest

from kolvek._object_count import count_field
from kolvek.proto import kobj_wire, opcode_wire, snapshot_wire

from test_engine_hardening import (
    CONTROL, ERROR, WANT_REPLY, ask, connect, engine, frame, receive)

N = 30_000
# The identity hash's bucket count for 20,754 to 42,043 entries.
BUCKETS = 42_043
PRODUCT = 0x9E3779B97F4A7C15
OWN_IDS_FROM = 1 << 63
M64 = (1 << 64) - 1


def siphash13_of_words(words, k0=0, k1=0):
    """SipHash-1-3 under the key (k0, k1) of each row of `words` (uint64s,
    the little-endian words of a text of 8 bytes each), or of each uint64
    of a flat array (its eight bytes)."""
    rows = np.asarray(words, dtype=np.uint64)
    rows = rows.reshape(len(rows), -1)
    with np.errstate(over="ignore"):
        m = rows[:, 0]
        v0 = m * 0 + np.uint64(k0 ^ 0x736F6D6570736575)
        v1 = m * 0 + np.uint64(k1 ^ 0x646F72616E646F6D)
        v2 = m * 0 + np.uint64(k0 ^ 0x6C7967656E657261)
        v3 = m * 0 + np.uint64(k1 ^ 0x7465646279746573)

        def rotl(x, b):
            return (x << np.uint64(b)) | (x >> np.uint64(64 - b))

        def rounds(n):
            nonlocal v0, v1, v2, v3
            for _ in range(n):
                v0 = v0 + v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
                v2 = v2 + v3; v3 = rotl(v3, 16); v3 ^= v2
                v0 = v0 + v3; v3 = rotl(v3, 21); v3 ^= v0
                v2 = v2 + v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

        blocks = [rows[:, j] for j in range(rows.shape[1])]
        for block in blocks + [np.uint64(8 * rows.shape[1] << 56)]:
            v3 ^= block
            rounds(1)
            v0 ^= block
        v2 ^= np.uint64(0xFF)
        rounds(3)
        return v0 ^ v1 ^ v2 ^ v3


def unkeyed_hash16(words):
    """libstdc++'s std::hash of 16-byte texts, given as rows of two
    little-endian words."""
    mul = np.uint64(0xC6A4A7935BD1E995)

    def shift_mix(v):
        return v ^ (v >> np.uint64(47))

    with np.errstate(over="ignore"):
        h = np.full(len(words), np.uint64(0xC70F6907) ^ (np.uint64(16) * mul), dtype=np.uint64)
        for j in range(2):
            h ^= shift_mix(words[:, j] * mul) * mul
            h *= mul
        return shift_mix(shift_mix(h) * mul)


def chosen_names(hash_of):
    """N names of 16 bytes whose hash (by `hash_of`) has a zero high byte:
    all in the first 256th of a flat table."""
    found = []
    for start in range(0, 1 << 40, 1 << 21):
        k = np.arange(start, start + (1 << 21), dtype=np.uint64)
        text = np.zeros((len(k), 16), dtype=np.uint8)
        text[:, 0] = ord("n")
        for at in range(15, 0, -1):
            text[:, at] = (k % np.uint64(10) + np.uint64(48)).astype(np.uint8)
            k //= np.uint64(10)
        words = text.view("<u8")
        chosen = text[hash_of(words) >> np.uint64(56) == 0]
        found.extend(row.tobytes().decode() for row in chosen)
        if len(found) >= N:
            return found[:N]


def zero_key_ids(keep):
    """N client ids whose zero-key hash `keep` takes."""
    found, start = [], 1
    while len(found) < N:
        ids = np.arange(start, start + (1 << 22), dtype=np.uint64)
        found.extend(int(i) for i in ids[keep(siphash13_of_words(ids))])
        start += 1 << 22
    return found[:N]


def shared_first_slot():
    # Their product is 1, 2, 3...: every one began at the first slot.
    inverse = pow(PRODUCT, -1, 1 << 64)
    ids = (k * inverse & M64 for k in range(1, 4 * N))
    return [i for i in ids if i < OWN_IDS_FROM][:N]


CHOSEN = {
    "multiples_of_the_bucket_count": lambda: [k * BUCKETS for k in range(1, N + 1)],
    "one_slot_under_the_product": shared_first_slot,
    "equal_modulo_2_to_32": lambda: [k << 32 | 7 for k in range(1, N + 1)],
    "equal_modulo_2_to_48": lambda: [k << 48 | 7 for k in range(1, N + 1)],
    # Were the secret zero: all in the first 256th of a flat table, or in
    # a 256th of the buckets of the standard one.
    "zero_key_high_bits": lambda: zero_key_ids(lambda h: h >> np.uint64(56) == 0),
    "zero_key_buckets": lambda: zero_key_ids(lambda h: h % np.uint64(BUCKETS) < 164),
}


def text(id_, panel):
    """A text in `panel` (the first text is the panel of them all)."""
    env = kobj_wire.Kobj(id=id_, type="Text", name=f"t{id_}", text={"str_text": "x"})
    if id_ != panel:
        env.panel_id.value = panel
    return env.SerializeToString()


def timed(f):
    started = time.perf_counter()
    result = f()
    return time.perf_counter() - started, result


def pinged_while(asking, pinging, payload):
    """Asks `payload` on one connection and pings on another at once: the
    ping's wait and the answer's time."""
    started = time.perf_counter()
    asking.sendall(frame(payload, WANT_REPLY))
    time.sleep(0.005)  # the engine at work on it
    waited, pong = timed(lambda: ask(pinging, b"ping", CONTROL | WANT_REPLY))
    assert pong == (CONTROL, b"pong")
    answer = receive(asking)
    return waited, time.perf_counter() - started, answer


def run(ids, tmp_path):
    """Each operation's time over a scene of `ids`."""
    times = {}
    with engine() as address:
        filling, asking, pinging = (contextlib.closing(connect(address)) for _ in range(3))
        with filling as filling, asking as asking, pinging as pinging:
            for sock in (filling, asking, pinging):
                sock.settimeout(600)

            def fill():
                for at in range(0, len(ids), 1000):
                    filling.sendall(b"".join(frame(text(i, ids[0])) for i in ids[at:at + 1000]))
                return ask(filling, b"ping", CONTROL | WANT_REPLY)

            times["fill"], pong = timed(fill)
            assert pong == (CONTROL, b"pong")
            form = kobj_wire.Kobj(id=1 << 41, type="Form")
            form.form.type = "Text"
            form.form.has_subform_data = True
            times["ping during a form query"], times["form query"], (flags, answer) = \
                pinged_while(asking, pinging, form.SerializeToString())
            assert flags == 0
            assert len(kobj_wire.Kobj.FromString(answer).form.words) == len(ids)
            save = kobj_wire.Kobj(id=1 << 42, type="Save", filepath=[str(tmp_path / "s.klvx")])
            times["ping during a save"], times["save"], (flags, text_) = \
                pinged_while(asking, pinging, save.SerializeToString())
            assert flags == 0, text_
            # The panel, and with it everything.
            remove = kobj_wire.Kobj(id=ids[0], type="Text", opcode=opcode_wire.REMOVE)
            times["removal"], (flags, _) = timed(lambda: ask(asking, remove.SerializeToString()))
            assert flags == 0
            assert ask(asking, b"dump", CONTROL | WANT_REPLY)[1].count(b'"id"') == 0
    snap = snapshot_wire.Snapshot()
    for i in ids:
        snap.kobj_pack.add(id=i, type="Text", name=f"t{i}", panel_id={"value": ids[0]})
    path = tmp_path / "chosen.klvx"
    path.write_bytes(count_field(len(ids)) + snap.SerializeToString())
    with engine() as address, contextlib.closing(connect(address)) as sock, \
            contextlib.closing(connect(address)) as pinging:
        sock.settimeout(600)
        pinging.settimeout(600)
        load = kobj_wire.Kobj(id=1 << 41, type="Load", filepath=[str(path)])
        times["ping during a load"], times["load"], (flags, text_) = \
            pinged_while(sock, pinging, load.SerializeToString())
        assert flags == 0, text_
    return times


@pytest.fixture(scope="module")
def plain_times(tmp_path_factory):
    return run(list(range(1, N + 1)), tmp_path_factory.mktemp("plain"))


def test_the_zero_key_hash_is_siphash13():
    # SipHash-1-3 of b"abcdefgh" under the zero key, as another
    # implementation gives it.
    word = int.from_bytes(b"abcdefgh", "little")
    assert int(siphash13_of_words([word])[0]) == 0x3F7B849C0B8E35EA


@pytest.mark.parametrize("scheme", CHOSEN)
def test_ids_chosen_to_collide_cost_what_plain_ids_do(scheme, plain_times, tmp_path):
    ids = CHOSEN[scheme]()
    assert len(set(ids)) == N and all(0 < i < OWN_IDS_FROM for i in ids)
    times = run(ids, tmp_path)
    slow = {op: (round(t, 3), round(plain_times[op], 3)) for op, t in times.items()
            if t > 5 * plain_times[op] + 0.3}
    assert not slow, slow


def test_refusals_in_a_full_scene_do_not_walk_it():
    # An object grown a little is counted high until measured; a refusal
    # measures such objects first, and walked the whole scene to find
    # them: a growth and a refusal, again and again, cost a walk each.
    def sized(id_, size=50, name=None):
        return kobj_wire.Kobj(id=id_, type="Text", name=name or f"t{id_}",
                              text={"str_text": "x" * size}).SerializeToString()

    with engine("--max-scene", "30M") as address, contextlib.closing(connect(address)) as sock:
        sock.settimeout(600)
        for at in range(1, N + 1, 1000):
            sock.sendall(b"".join(frame(sized(i)) for i in range(at, min(N + 1, at + 1000))))
        assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
        # Filled to its edge, then a little room made.
        size, id_ = 1 << 16, N + 10
        while size > 16:
            if ask(sock, sized(id_, size))[0]:
                size //= 2
            id_ += 1
        remove = kobj_wire.Kobj(id=2, type="Text", opcode=opcode_wire.REMOVE)
        assert ask(sock, remove.SerializeToString())[0] == 0

        def asked(payloads):
            sock.sendall(b"".join(frame(p, WANT_REPLY) for p in payloads))
            return [receive(sock)[0] for _ in payloads]

        too_large = sized(N + 1, 1 << 12)
        alone, flags = timed(lambda: asked([too_large] * 600))
        assert set(flags) == {ERROR}
        pairs = [p for k in range(300) for p in (sized(1, name=f"renamed{k}"), too_large)]
        walked, flags = timed(lambda: asked(pairs))
        assert flags == [0, ERROR] * 300
        assert walked < 5 * alone + 0.3, (walked, alone)


NAMES = {
    "one_slot_under_the_unkeyed_hash": lambda: chosen_names(unkeyed_hash16),
    "one_slot_were_the_secret_zero": lambda: chosen_names(siphash13_of_words),
}


def load_seconds(names, tmp_path):
    snap = snapshot_wire.Snapshot()
    for i, name in enumerate(names, 1):
        snap.kobj_pack.add(id=i, type="Text", name=name)
    path = tmp_path / "named.klvx"
    path.write_bytes(count_field(len(names)) + snap.SerializeToString())
    with engine() as address, contextlib.closing(connect(address)) as sock:
        sock.settimeout(600)
        load = kobj_wire.Kobj(id=1 << 41, type="Load", filepath=[str(path)])
        seconds, (flags, answer) = timed(lambda: ask(sock, load.SerializeToString()))
        assert flags == 0, answer
        assert list(kobj_wire.Kobj.FromString(answer).table.names) == names
    return seconds


def test_the_unkeyed_hash_is_libstdcxx_s():
    words = np.frombuffer(b"n000000000000001", dtype="<u8").reshape(1, 2)
    assert int(unkeyed_hash16(words)[0]) == 0x7FFAE40D8CDD347E


@pytest.mark.parametrize("scheme", NAMES)
def test_names_chosen_to_collide_load_as_plain_ones(scheme, tmp_path):
    plain = load_seconds([f"n{k:015d}" for k in range(N)], tmp_path)
    chosen = load_seconds(NAMES[scheme](), tmp_path)
    assert chosen < 5 * plain + 0.3, (chosen, plain)


# -- form assets: many in one panel --------------------------------------------


PANELS = 100


def asset(k):
    return f"forms/components/a{k:08d}.klv"


def asset_load(k, panel):
    env = kobj_wire.Kobj(id=1 << 41, type="Load", filepath=[asset(k)])
    if panel:
        env.panel_id.value = panel
    return env.SerializeToString()


def panel_assets(sock, panel):
    scene = json.loads(ask(sock, b"dump", CONTROL | WANT_REPLY)[1])
    (held,) = [o["assets"] for o in scene["objects"] if o["id"] == panel]
    return held


def assets_sent(sock, panels, tmp_path):
    """N distinct assets sent over `panels` panels, then all of them again
    (each moves last), then the first once more: the time it takes."""
    loads = [asset_load(k, k % panels + 1) for k in range(N)]

    def send():
        for _ in range(2):
            for at in range(0, N, 1000):
                sock.sendall(b"".join(frame(p) for p in loads[at:at + 1000]))
        return ask(sock, loads[0])

    seconds, (flags, _) = timed(send)
    assert flags == 0
    return seconds


def assets_in_a_file(sock, panels, tmp_path):
    """A file of N distinct assets over `panels` panels of its own, loaded
    into panel 1 twice (a second load of assets in no panel moves them
    last), then the first asset once more: the time it takes."""
    snap = snapshot_wire.Snapshot()
    if panels > 1:
        for p in range(1, panels + 1):
            snap.kobj_pack.add(id=p, type="Panel", name=f"f{p}")
    for k in range(N):
        snap.kobj_pack.append(kobj_wire.Kobj.FromString(
            asset_load(k, k % panels + 1 if panels > 1 else 0)))
    path = tmp_path / f"assets{panels}.klvx"
    path.write_bytes(count_field(len(snap.kobj_pack)) + snap.SerializeToString())
    load = kobj_wire.Kobj(id=1 << 41, type="Load", filepath=[str(path)])
    load.panel_id.value = 1

    def load_twice():
        for _ in range(2):
            flags, text_ = ask(sock, load.SerializeToString())
            assert flags == 0, text_
        return ask(sock, asset_load(0, 1))

    seconds, (flags, _) = timed(load_twice)
    assert flags == 0
    return seconds


@pytest.mark.parametrize("how", [assets_sent, assets_in_a_file])
def test_many_assets_in_one_panel_cost_what_they_cost_spread(how, tmp_path):
    with engine() as address, contextlib.closing(connect(address)) as sock:
        sock.settimeout(600)

        def panels(n):
            wipe = kobj_wire.Kobj(id=1 << 40, type="WipeScene")
            wipe.wipescene.clear = True
            assert ask(sock, wipe.SerializeToString())[0] == 0
            for p in range(1, n + 1):
                assert ask(sock, kobj_wire.Kobj(id=p, type="Panel", name=f"p{p}")
                           .SerializeToString())[0] == 0

        panels(PANELS)
        spread = how(sock, PANELS, tmp_path)
        panels(1)
        one = how(sock, 1, tmp_path)
        # In the order they were loaded, the one loaded again last.
        assert panel_assets(sock, 1) == [asset(k) for k in range(1, N)] + [asset(0)]
    assert one < 5 * spread + 0.3, (one, spread)
