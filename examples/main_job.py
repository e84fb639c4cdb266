"""Build one envelope and show it decoded."""
from kolvek.proto import types_wire

v = types_wire.Vec4(x=1.0, y=2.5, z=-3.0, w=0.0)
print(v)
