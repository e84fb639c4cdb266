"""The engine process sizes what it answers and counts what an envelope
brings before taking it, judged from outside: a form query's answer
refused before it is made when it would pass --max-buffered, and made
once, in its frame, when not; the answer that cannot be made for want of
memory said to be that; envelopes of many missing files and models of
many previews counted against --max-scene, the previews merged at a cost
that does not grow with the model."""
import contextlib
import json
import os
import resource
import time

import pytest

from kolvek.proto import kobj_wire, snapshot_wire

from test_engine_hardening import (
    CONTROL, ERROR, WANT_REPLY, ask, connect, envelope, frame, receive)
from test_engine_out_of_memory import cap, engine_process, vm_size

SYNC = frame(kobj_wire.Kobj(id=0).SerializeToString(), WANT_REPLY)
MB = 1 << 20


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(field + ":"))


def reset_peak(pid):
    """The peak resident size starts again from what the engine holds now."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return status(pid, "VmRSS")


def peak_since(pid, base):
    return status(pid, "VmHWM") - base


def fill_texts(sock, count, name_bytes):
    for start in range(1, count + 1, 500):
        batch = b"".join(
            frame(envelope(i, "Text", name=f"{i:08d}".ljust(name_bytes, "n")))
            for i in range(start, min(start + 500, count + 1)))
        sock.sendall(batch + SYNC)
        assert receive(sock) == (0, b"")


def form_query(subforms, type_="Text"):
    query = kobj_wire.Kobj(id=77, type="Form", name="Form_1")
    query.form.type = type_
    query.form.has_subform_data = subforms
    return query.SerializeToString()


def objects(address):
    with contextlib.closing(connect(address)) as sock:
        flags, text = ask(sock, b"dump", CONTROL | WANT_REPLY)
    assert flags == CONTROL, text[:200]
    return {o["name"]: o for o in json.loads(text)["objects"]}


def test_form_answers_are_sized_before_they_are_made(tmp_path):
    # 4,000 texts of 4,000-byte names: 16 MB of names.  Their answer
    # without subforms (16 MB) fits what replies may hold; with subforms,
    # which name each object again, it does not.
    with engine_process(tmp_path / "engine.log", "--max-scene", "64M",
                        "--max-buffered", "24M") as (pid, address):
        sock = connect(address)
        fill_texts(sock, 4000, 4000)
        base = reset_peak(pid)
        flags, text = ask(sock, form_query(True))
        assert flags == ERROR
        assert text.startswith(b'form query for "Text" refused: its answer would take ')
        assert b"(--max-buffered)" in text
        assert peak_since(pid, base) < 4 * MB  # nothing of it was made

        base = reset_peak(pid)
        flags, answer = ask(sock, form_query(False))
        assert flags == 0
        assert peak_since(pid, base) < len(answer) * 1.25 + 4 * MB  # made once
        form = kobj_wire.Kobj.FromString(answer).form
        assert len(form.words) == 4000 and form.words[0].startswith("00000001n")
        assert list(form.values[:3]) == [0.0, 0.0, 0.0]
        assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")


def panels_and_texts(sock):
    for k in range(1, 41):
        assert ask(sock, envelope(k, "Panel", name=f"panel {k:03d}".ljust(300, "p")))[0] == 0
    for k in range(41, 241):
        assert ask(sock, kobj_wire.Kobj(id=k, type="Text", name=f"t{k}".ljust(500, "t"),
                                        panel_id={"value": k % 40 + 1}).SerializeToString())[0] == 0


@pytest.mark.parametrize("subforms", [False, True], ids=["form", "subforms"])
def test_form_answers_at_the_edge_of_what_replies_may_hold(subforms):
    from test_engine_hardening import engine
    with engine() as address, contextlib.closing(connect(address)) as sock:
        panels_and_texts(sock)
        flags, answer = ask(sock, form_query(subforms, "Panel"))
        assert flags == 0
    # The querying connection's read buffer (256K) and the answer's frame.
    edge = (256 << 10) + len(answer) + 5
    for limit, answered in [(edge, True), (edge - 1, False)]:
        with engine("--max-buffered", str(limit)) as address, \
                contextlib.closing(connect(address)) as sock:
            panels_and_texts(sock)
            flags, text = ask(sock, form_query(subforms, "Panel"))
            if answered:
                assert (flags, text) == (0, answer)
            else:
                assert flags == ERROR
                assert text.startswith(b'form query for "Panel" refused: its answer would '
                                       b'take %d bytes' % len(answer))


def placed(kobj_id, kobj_type, name, panel, position=None):
    # Field by field: older protobuf takes no dicts for map values.
    message = kobj_wire.Kobj(id=kobj_id, type=kobj_type, name=name)
    message.panel_id.value = panel
    if position is not None:
        at = message.transformation["position"]
        at.x, at.y, at.z = position
    return message.SerializeToString()


def test_a_form_answer_is_exactly_what_protobuf_makes():
    # Panels holding texts, texts in no panel, positions set and not,
    # names empty and not: the answer written field by field is the
    # message protobuf would have serialized.
    from test_engine_hardening import engine
    with engine() as address, contextlib.closing(connect(address)) as sock:
        sends = [envelope(1, "Panel", name="p1"), envelope(2, "Panel", name="p2"),
                 placed(3, "Text", "t3", 1, position=(1.5, -2, 3)),
                 placed(4, "Text", "t4", 1),
                 envelope(5, "Text", name="t5"),
                 placed(6, "Panel", "", 2)]
        for payload in sends:
            assert ask(sock, payload)[0] == 0
        for type_, subforms in [("Panel", True), ("Text", False), ("Text", True),
                                ("None", True), ("", False)]:
            flags, answer = ask(sock, form_query(subforms, type_))
            assert flags == 0, answer
            reply = kobj_wire.Kobj.FromString(answer)
            assert reply.SerializeToString() == answer
            assert reply.id == 77 and reply.type == "Form"
            assert reply.form.type == type_
        flags, answer = ask(sock, form_query(True, "Panel"))
        form = kobj_wire.Kobj.FromString(answer).form
        assert list(form.words) == ["p1", "p2", ""]
        assert form.parent_name == "" and form.has_subform_data
        assert [(s.type, s.parent_name, list(s.words), list(s.values))
                for s in form.subforms] == [
            ("Panel", "p1", ["t3", "t4"], [1.5, -2.0, 3.0, 0.0, 0.0, 0.0]),
            ("Panel", "p2", [""], [0.0, 0.0, 0.0]),
            ("Panel", "", [], [])]
        flags, answer = ask(sock, form_query(False, "Text"))
        form = kobj_wire.Kobj.FromString(answer).form
        assert list(form.words) == ["t3", "t4", "t5"] and form.parent_name == "p1"


def test_an_answer_that_memory_cannot_hold_is_said_to_be_that(tmp_path):
    with engine_process(tmp_path / "engine.log", "--max-scene", "8G",
                        "--max-buffered", "1G") as (pid, address):
        sock = connect(address)
        fill_texts(sock, 4000, 4000)
        cap(pid, vm_size(pid) + 4 * MB)
        try:
            flags, text = ask(sock, form_query(True))
            assert flags == ERROR
            assert text.startswith(b'form query for "Text" (id 77) refused: the engine ran out '
                                   b'of memory making its answer'), text
            # A query changes nothing: its client is served on.
            assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
        finally:
            cap(pid, resource.RLIM_INFINITY)
        flags, answer = ask(sock, form_query(True))
        assert flags == 0 and len(kobj_wire.Kobj.FromString(answer).form.subforms) == 4000
    assert b"making its answer" in (tmp_path / "engine.log").read_bytes()


def missing(count, size=4000):
    env = kobj_wire.Kobj(id=1, type="Mesh", name="mesh")
    env.filepath.extend(f"/nowhere/{i:06d}".ljust(size, "p") for i in range(count))
    return env.SerializeToString()


def test_missing_files_are_counted_before_the_envelope_is_taken(tmp_path):
    with engine_process(tmp_path / "engine.log", "--max-scene", "10M") as (pid, address):
        sock = connect(address)
        base = status(pid, "VmRSS")
        # 6.4 MB of paths, none of them there: with its list of missing
        # files it would pass the scene's budget.  Refused whole.
        flags, text = ask(sock, missing(1600))
        assert flags == ERROR and b"(--max-scene)" in text
        assert objects(address) == {}
        # 4 MB of paths: taken, each path listed once.
        taken = missing(1000)
        assert ask(sock, taken) == (0, kobj_wire.Kobj(id=1).SerializeToString())
        mesh = objects(address)["mesh"]
        assert len(mesh["missing_files"]) == 1000 == len(set(mesh["missing_files"]))
        assert status(pid, "VmRSS") - base < 10 * MB
        # Sent again and again, it costs what it brings, not copies of it.
        peak = reset_peak(pid)
        for _ in range(5):
            assert ask(sock, taken)[0] == 0
        assert peak_since(pid, peak) < 2.5 * len(taken)
        assert len(objects(address)["mesh"]["missing_files"]) == 1000
        # A file of the envelope refused: its load is refused whole.
        path = tmp_path / "missing.klv"
        path.write_bytes(snapshot_wire.Snapshot(
            kobj_pack=[kobj_wire.Kobj.FromString(missing(1600))]).SerializeToString())
        wipe = kobj_wire.Kobj(id=1 << 40, type="WipeScene", wipescene={"clear": True})
        assert ask(sock, wipe.SerializeToString())[0] == 0
        load = kobj_wire.Kobj(id=1 << 40, type="Load", filepath=[str(path)])
        flags, text = ask(sock, load.SerializeToString())
        assert flags == ERROR and b"1 objects would take about" in text, text
        assert objects(address) == {}


def model(previews, name_bytes=1024, data_bytes=16, first=0, id_=1):
    env = kobj_wire.Kobj(id=id_, type="Onnx", name=f"model_{id_}")
    for k in range(first, first + previews):
        env.onnx.xai_dict.add(node_name=f"{k:08d}".ljust(name_bytes, "n"), type="gradcam",
                              preview_data=bytes(data_bytes))
    return env.SerializeToString()


def test_a_preview_merge_costs_what_the_update_brings(tmp_path):
    with engine_process(tmp_path / "engine.log") as (pid, address):
        sock = connect(address)
        for first in range(0, 20_000, 1000):
            assert ask(sock, model(1000, first=first, id_=1))[0] == 0
        assert ask(sock, model(10, id_=2))[0] == 0

        def updates(id_, held):
            started = time.perf_counter()
            for k in range(200):
                # A preview replaced, then one added.
                assert ask(sock, model(1, first=k * 7 % held, data_bytes=32, id_=id_))[0] == 0
                assert ask(sock, model(1, first=held + k, id_=id_))[0] == 0
            return time.perf_counter() - started

        small = updates(2, 10)
        large = updates(1, 20_000)
        assert large < 5 * small + 0.2, (large, small)
        # Each preview once, the replaced ones with their new picture.
        path = tmp_path / "scene.klv"
        save = kobj_wire.Kobj(id=1 << 40, type="Save", name="save", filepath=[str(path)])
        assert ask(sock, save.SerializeToString())[0] == 0
        saved = {e.name: e for e in snapshot_wire.Snapshot.FromString(path.read_bytes()).kobj_pack}
        previews = saved["model_1"].onnx.xai_dict
        assert len(previews) == 20_200
        assert len({p.node_name for p in previews}) == 20_200
        replaced = {f"{k * 7 % 20_000:08d}" for k in range(200)}
        assert all((len(p.preview_data) == 32) == (p.node_name[:8] in replaced)
                   for p in previews)
        assert len(saved["model_2"].onnx.xai_dict) == 210


def test_previews_count_against_the_scene(tmp_path):
    with engine_process(tmp_path / "engine.log", "--max-scene", "24M") as (pid, address):
        sock = connect(address)
        base = reset_peak(pid)
        replies = []
        for first in range(0, 40_000, 1000):
            replies.append(ask(sock, model(1000, data_bytes=1024, first=first)))
            if replies[-1][0] != 0:
                break
        flags, text = replies[-1]
        assert flags == ERROR and b"(--max-scene)" in text, replies[-1]
        assert 5 <= len(replies) - 1 <= 12
        assert peak_since(pid, base) < 24 * MB * 1.4 + 4 * MB
        # What was taken stays, and is served on.
        assert "model_1" in objects(address)
        assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")


LONG = 1 << 20


@pytest.mark.parametrize("payload, said", [
    (kobj_wire.Kobj(id=1 << 40, type="Save", filepath=["/tmp/" + "s" * LONG]),
     b"save refused: its path takes 1048581 bytes"),
    (kobj_wire.Kobj(id=1 << 40, type="Load", filepath=["/tmp/" + "l" * LONG]),
     b"load refused: its path takes 1048581 bytes"),
    (kobj_wire.Kobj(id=1 << 63, type="Text", name="n" * LONG),
     b"ids from 2^63 up are the engine's own"),
    (kobj_wire.Kobj(id=3, type="T" * (LONG // 2), text={"str_text": "x" * (LONG // 2)}),
     b"(--max-scene)"),
    (kobj_wire.Kobj(id=4, type="Form", form={"type": "F" * LONG}),
     b"refused: its answer would take"),
], ids=["save", "load", "own-id", "over-the-scene", "form"])
def test_error_texts_cost_no_more_than_their_bound(payload, said):
    # Each names what it refuses by a text of a megabyte: the error says
    # so in a few hundred bytes.
    from test_engine_hardening import engine
    with engine("--max-scene", "4M", "--max-buffered", "1536K") as address, \
            contextlib.closing(connect(address)) as sock:
        for id_ in (5, 6, 7):
            assert ask(sock, envelope(id_, "Text", text={"str_text": "y" * LONG}))[0] == 0
        flags, text = ask(sock, payload.SerializeToString())
        assert flags == ERROR and said in text, text[:300]
        assert len(text) < 1024
