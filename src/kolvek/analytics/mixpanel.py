"""Client that turns usage reports into messages for a consumer.

This module has no network transport of its own: it opens no socket, starts
no thread and keeps no queue.  `Mixpanel.track` and `Mixpanel.people_set`
build one plain dict per report and hand it to a consumer's
`send(kind, message)`.  A deployment that wants reports delivered brings its
own consumer, either per client or through the module setting `CONSUMER`;
without one, reports are dropped.
"""

import time

# The consumer used by clients made without one; None drops every report.
CONSUMER = None


class Mixpanel:
    """Builds usage reports for one analytics project.

    `token` names the project; `consumer` is any object with a
    `send(kind, message)` method.  When it is None, the module setting
    `CONSUMER` is looked up at each report.
    """

    def __init__(self, token, consumer=None):
        self._token = token
        self._consumer = consumer

    def track(self, distinct_id, event_name, properties=None):
        """Report the event `event_name` for the user `distinct_id`."""
        self._send("track", {
            "token": self._token,
            "distinct_id": distinct_id,
            "event": event_name,
            "properties": dict(properties or {}),
            "time": int(time.time()),
        })

    def people_set(self, distinct_id, properties):
        """Set profile properties of the user `distinct_id`."""
        self._send("people_set", {
            "token": self._token,
            "distinct_id": distinct_id,
            "$set": dict(properties),
            "time": int(time.time()),
        })

    def _send(self, kind, message):
        consumer = self._consumer if self._consumer is not None else CONSUMER
        if consumer is not None:
            consumer.send(kind, message)
