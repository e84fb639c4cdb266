"""Usage reports of the package, made through `kolvek.analytics.mixpanel`.

`Analytics` decides once whether this installation may report, derives a
user id that stays the same on every run on one machine and sends a profile;
`track` then reports events.  Reporting never disturbs the caller: a failing
report is dropped without a word.

Neither this module nor the client has network code: the client hands each
report to a consumer that the deployment brings (`mixpanel.CONSUMER`), and
without one the reports are dropped.

Nothing is reported when the environment variable `KOLVEK_NO_ANALYTICS` or
`DO_NOT_TRACK` holds any value but "" or "0", whatever the instance was told.
Developer installations (a version containing "dev", or the variable named by
`DEV_VARIABLE` holding `DEV_TOKEN`) stay silent unless overridden.

The user id is derived from the machine's 48-bit hardware address.  It is not
a secret: knowing the address's vendor prefix, the address can be recovered
from the id in under a second.
"""

import os
import re
import uuid

import numpy as np

from kolvek.analytics.mixpanel import Mixpanel
from kolvek.version import __version__

# Module settings; a deployment may replace them.
PROJECT_TOKEN = "7e0b93c1a5f8642d0e7c9b1a36f5d208"
DEV_TOKEN = "Hq8TnVe3Lw"
DEV_VARIABLE = "KOLVEK_DEV_TOKEN"

# Either variable, set to anything but "" or "0", turns reporting off.
OPT_OUT_VARIABLES = ("KOLVEK_NO_ANALYTICS", "DO_NOT_TRACK")

# Generator constants (SplitMix64 and xoshiro256+).
_GOLDEN_GAMMA = np.uint64(0x9E3779B97F4A7C15)
_MIX_1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX_2 = np.uint64(0x94D049BB133111EB)
_SHIFT_30 = np.uint64(30)
_SHIFT_27 = np.uint64(27)
_SHIFT_31 = np.uint64(31)
_SHIFT_17 = np.uint64(17)

# Stands in for the user id when the machine has no hardware address.
_FALLBACK_USER = uuid.UUID(int=1234, version=4)


def opted_out():
    """True when the environment asks for no usage reports."""
    return any(os.environ.get(name, "") not in ("", "0")
               for name in OPT_OUT_VARIABLES)


class Analytics:
    """Reports profile and events of this installation's user.

    `enable` asks for reporting; `override` reports from a developer
    installation too.  The opt-out variables win over both.
    """

    def __init__(self, enable=True, override=False):
        self.m_is_dev = None
        dev = self.is_dev()
        self.enabled = False if (dev and not override) else enable
        if opted_out():
            self.enabled = False
        if not self.enabled:
            return

        try:
            self.mp = Mixpanel(PROJECT_TOKEN)
        except Exception:
            self.mp = None
        if self.mp is None:
            return

        node = uuid.getnode()
        if (node >> 40) % 2 == 1:
            # getnode() found no hardware address and made a random number.
            self.set_user(_FALLBACK_USER)
        else:
            self.splitmix_seed = np.uint64(node)
            self.s = [0, 0, 0, 0]
            self.splitmix64_seed()
            self.set_user(self.random_next())
        self.people()

    # User id generator ----------------------------------------------------
    # Wrapping modulo 2**64 is intended: the sums and products overflow by
    # design, so numpy is told not to report it.

    def random_next(self):
        """One xoshiro256+ step: the next 64-bit output."""
        s = self.s
        with np.errstate(over="ignore"):
            result_plus = s[0] + s[3]
            t = np.left_shift(s[1], _SHIFT_17)
            s[2] = np.bitwise_xor(s[2], s[0])
            s[3] = np.bitwise_xor(s[3], s[1])
            s[1] = np.bitwise_xor(s[1], s[2])
            s[0] = np.bitwise_xor(s[0], s[3])
            s[2] = np.bitwise_xor(s[2], t)
            s[3] = self.rotl(s[3], 45)
        return result_plus

    def rotl(self, spmix, shifter):
        """`spmix` rotated left by `shifter` bits (1 to 63)."""
        with np.errstate(over="ignore"):
            n = np.uint64(shifter)
            xk = np.left_shift(spmix, n)
            x64 = np.right_shift(spmix, np.uint64(64 - shifter))
            return np.bitwise_or(xk, x64)

    def splitmix64_seed(self):
        """Fill the four state words from the SplitMix64 sequence."""
        with np.errstate(over="ignore"):
            for i in range(4):
                self.s[i] = self.splitmix64_next()

    def splitmix64_next(self):
        """One SplitMix64 step: the next 64-bit output."""
        with np.errstate(over="ignore"):
            self.splitmix_seed = self.splitmix_seed + _GOLDEN_GAMMA
            w = self.splitmix_seed
            w = np.bitwise_xor(w, np.right_shift(w, _SHIFT_30)) * _MIX_1
            w = np.bitwise_xor(w, np.right_shift(w, _SHIFT_27)) * _MIX_2
            return np.bitwise_xor(w, np.right_shift(w, _SHIFT_31))

    # Reporting --------------------------------------------------------------

    def enable(self):
        """Allow reporting again (the opt-out variables still win)."""
        self.enabled = True

    def disable(self):
        """Stop reporting until `enable()`."""
        self.enabled = False

    def check_dev(self):
        """Read the version and decide whether this is a developer install."""
        try:
            self.version = __version__
        except Exception:
            self.version = "dev"
        by_version = re.search("dev", self.version) is not None
        by_token = os.environ.get(DEV_VARIABLE) == DEV_TOKEN
        self.m_is_dev = by_version or by_token

    def is_dev(self):
        """True for a developer installation."""
        if self.m_is_dev is None:
            self.check_dev()
        return self.m_is_dev

    def get_user(self):
        """The user id text."""
        return self.m_user_id

    def set_user(self, user_id):
        """Report under `str(user_id)` from now on."""
        self.m_user_id = str(user_id)

    def people(self, args=None):
        """Send the user's profile: `args` plus "version" and "is_dev".

        The keys are written into `args` itself.
        """
        self._report(args, lambda user, props: self.mp.people_set(user, props))

    def track(self, event_name, args=None):
        """Report the event `event_name` with `args` plus "version" and
        "is_dev" (written into `args` itself)."""
        self._report(args, lambda user, props: self.mp.track(user, event_name, props))

    def _report(self, args, send):
        if not (self.enabled and getattr(self, "mp", None) is not None):
            return
        if opted_out():
            return
        if args is None:
            args = {}
        try:
            args["version"] = self.version
            args["is_dev"] = self.is_dev()
            send(self.get_user(), args)
        except Exception:
            # A report must never disturb the caller.
            pass
