"""Usage reports: who may report, the user id, what reaches the consumer."""
import socket
import time
import uuid
import warnings

import numpy as np
import pytest

from kolvek.analytics import kanalytics, mixpanel
from kolvek.analytics.kanalytics import Analytics
from kolvek.analytics.mixpanel import Mixpanel

NODE = 0x001122334455          # hardware address 00:11:22:33:44:55
NODE_USER = "17224534748704749054"
FALLBACK_USER = "00000000-0000-4000-8000-0000000004d2"


class Recorder:
    def __init__(self):
        self.sent = []

    def send(self, kind, message):
        self.sent.append((kind, message))


@pytest.fixture(autouse=True)
def machine(monkeypatch):
    """A release install on a machine with a known address; no network."""
    for name in ("KOLVEK_NO_ANALYTICS", "DO_NOT_TRACK", "KOLVEK_DEV_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(kanalytics, "__version__", "1.2.3")
    lookups = []

    def getnode():
        lookups.append(1)
        return NODE
    monkeypatch.setattr(uuid, "getnode", getnode)

    connects = []

    def connect(self, address):
        connects.append(address)
        raise OSError("no network in tests")
    monkeypatch.setattr(socket.socket, "connect", connect)
    monkeypatch.setattr(socket.socket, "connect_ex", connect)
    yield lookups
    assert connects == []


@pytest.fixture
def consumer(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(mixpanel, "CONSUMER", recorder)
    return recorder


def test_release_install_sends_profile_then_events(consumer):
    before = int(time.time())
    a = Analytics()
    assert a.enabled and a.is_dev() is False and a.version == "1.2.3"
    assert a.get_user() == NODE_USER

    (kind, profile), = consumer.sent
    assert kind == "people_set"
    assert profile["token"] == kanalytics.PROJECT_TOKEN
    assert profile["distinct_id"] == NODE_USER
    # No host name: the profile carries only what the package adds.
    assert profile["$set"] == {"version": "1.2.3", "is_dev": False}
    assert before <= profile["time"] <= time.time()

    props = {"version": "mine", "k": 1}
    assert a.track("opened", props) is None
    assert props == {"version": "1.2.3", "k": 1, "is_dev": False}
    kind, event = consumer.sent[-1]
    assert kind == "track"
    assert (event["distinct_id"], event["event"], event["properties"]) == (NODE_USER, "opened", props)
    # The client keeps a copy, so a later change by the caller is not seen.
    props["k"] = 2
    assert event["properties"]["k"] == 1


def test_same_machine_same_user_and_dev_checked_once(consumer, monkeypatch):
    calls = []
    original = Analytics.check_dev
    monkeypatch.setattr(Analytics, "check_dev", lambda self: (calls.append(1), original(self)))
    a, b = Analytics(), Analytics()
    assert a.get_user() == b.get_user() == NODE_USER
    for _ in range(5):
        a.is_dev()
    assert len(calls) == 2


@pytest.mark.parametrize("version, env, kwargs", [
    ("1.0.dev3", {}, {}),
    ("1.2.3", {}, {"enable": False}),
    ("1.0.dev3", {}, {"enable": False, "override": True}),
    ("1.2.3", {"KOLVEK_DEV_TOKEN": "Hq8TnVe3Lw"}, {}),
    ("1.2.3", {"KOLVEK_NO_ANALYTICS": "1"}, {"override": True}),
    ("1.2.3", {"DO_NOT_TRACK": "yes"}, {"override": True}),
])
def test_silent_instances_make_no_client_and_no_user(consumer, machine, monkeypatch, version, env, kwargs):
    monkeypatch.setattr(kanalytics, "__version__", version)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    a = Analytics(**kwargs)
    assert not a.enabled
    assert a.version == version and a.m_is_dev in (True, False)
    for attr in ("mp", "m_user_id", "splitmix_seed", "s"):
        assert not hasattr(a, attr)
    assert machine == []            # the hardware address was not read
    a.enable()
    assert a.people() is None and a.track("x") is None
    assert consumer.sent == []


@pytest.mark.parametrize("value", ["", "0"])
def test_empty_or_zero_opt_out_does_not_silence(consumer, monkeypatch, value):
    monkeypatch.setenv("DO_NOT_TRACK", value)
    Analytics()
    assert len(consumer.sent) == 1


def test_opt_out_is_checked_at_each_report(consumer, monkeypatch):
    a = Analytics()
    monkeypatch.setenv("KOLVEK_NO_ANALYTICS", "1")
    a.enable()
    a.people()
    a.track("x")
    assert len(consumer.sent) == 1


@pytest.mark.parametrize("version, token, dev", [
    ("1.0.dev3", None, True),
    ("1.0.DEV3", None, False),
    ("1.2.3", "Hq8TnVe3Lw", True),
    ("1.2.3", "hq8TnVe3Lw", False),
    ("1.2.3", "Hq8TnVe3Lx", False),
])
def test_developer_install(consumer, monkeypatch, version, token, dev):
    monkeypatch.setattr(kanalytics, "__version__", version)
    if token is not None:
        monkeypatch.setenv("KOLVEK_DEV_TOKEN", token)
    a = Analytics(override=True)
    assert a.is_dev() is dev
    (_, profile), = consumer.sent
    assert profile["$set"] == {"version": version, "is_dev": dev}


def test_unreadable_version_counts_as_developer(consumer, monkeypatch):
    monkeypatch.delattr(kanalytics, "__version__")
    a = Analytics()
    assert (a.version, a.is_dev(), a.enabled) == ("dev", True, False)


def test_no_hardware_address_gives_fixed_user(consumer, monkeypatch):
    monkeypatch.setattr(uuid, "getnode", lambda: (1 << 40) | NODE)
    a = Analytics()
    assert a.get_user() == FALLBACK_USER
    assert not hasattr(a, "splitmix_seed") and not hasattr(a, "s")
    assert consumer.sent[0][1]["distinct_id"] == FALLBACK_USER


def test_client_that_cannot_be_made(monkeypatch):
    def broken(token):
        raise RuntimeError("no client")
    monkeypatch.setattr(kanalytics, "Mixpanel", broken)
    a = Analytics()
    assert a.mp is None
    with pytest.raises(AttributeError):
        a.get_user()
    assert a.track("x") is None


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupt_while_making_client_propagates(monkeypatch, error):
    def interrupted(token):
        raise error()
    monkeypatch.setattr(kanalytics, "Mixpanel", interrupted)
    with pytest.raises(error):
        Analytics()


class FailingClient:
    def __init__(self, error):
        self.error = error

    def people_set(self, *args):
        pass

    def track(self, *args):
        raise self.error


def test_failed_report_is_swallowed_but_interrupts_are_not(monkeypatch):
    a = Analytics()
    a.mp = FailingClient(ValueError("down"))
    assert a.track("x") is None
    a.mp = FailingClient(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        a.track("x")


def test_disable_and_enable(consumer):
    a = Analytics()
    a.disable()
    a.track("x")
    assert len(consumer.sent) == 1
    a.enable()
    a.track("x")
    assert [kind for kind, _ in consumer.sent] == ["people_set", "track"]


def test_set_user_keeps_text():
    a = Analytics()
    a.set_user(42)
    assert a.get_user() == "42"


def test_client_drops_reports_without_consumer_and_prefers_its_own():
    Mixpanel("t").track("u", "e", {"a": 1})     # module setting None: dropped
    own = Recorder()
    client = Mixpanel("t", consumer=own)
    client.people_set("u", {"a": 1})
    client.track("u", "e")
    assert [(kind, m["distinct_id"]) for kind, m in own.sent] == [("people_set", "u"), ("track", "u")]
    assert own.sent[1][1]["properties"] == {}


# User id generator -----------------------------------------------------------

def _seeded(seed):
    a = Analytics.__new__(Analytics)
    a.splitmix_seed = np.uint64(seed)
    a.s = [0, 0, 0, 0]
    a.splitmix64_seed()
    return a


@pytest.mark.parametrize("seed, words, counter, outputs", [
    (0, [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xF88BB8A8724C81EC],
     0x78DDE6E5FD29F054, [0xDAAC60E1ED6A4F9B, 0x3156A1DA0DC08435, 0xF9BA3E3285D046AB]),
    (NODE, None, None, [0xEF09D7182DEB35FE]),
    (1, None, None, [201453059313051084]),
])
def test_generator_vectors_without_overflow_reports(seed, words, counter, outputs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with np.errstate(over="raise"):
            a = _seeded(seed)
            if words is not None:
                assert [int(w) for w in a.s] == words
                assert int(a.splitmix_seed) == counter
            got = [a.random_next() for _ in outputs]
    assert all(type(v) is np.uint64 for v in got + a.s)
    assert [int(v) for v in got] == outputs


def test_second_seeding_continues_the_sequence():
    a = _seeded(0)
    a.splitmix64_seed()
    assert int(a.s[0]) == 0x1B39896A51A8749B


@pytest.mark.parametrize("value, expected", [(1, 2 ** 45), (2 ** 63, 2 ** 44)])
def test_rotl(value, expected):
    assert int(Analytics.rotl(None, np.uint64(value), 45)) == expected


def test_zero_state_stays_zero():
    a = Analytics.__new__(Analytics)
    a.s = [np.uint64(0)] * 4
    assert a.random_next() == 0 and a.s == [0, 0, 0, 0]
