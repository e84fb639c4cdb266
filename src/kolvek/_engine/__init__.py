"""The engine wing of the package: framing, transports and the engine process.

- `protocol`: the frame header, the frame flags, `EngineError` and the
  `Transport` interface that the socket layer talks to.
- `client`: the transport to a running kolvek-engine process.
- `process`: finding, starting and stopping the bundled engine program
  (also the `kolvek-engine` command).
- `scene`: the engine's scene rules, in Python, for the in-process double.
- `double`: the in-process engine double, a transport over those rules.
"""
