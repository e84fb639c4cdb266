"""Every object that names a file to the engine spells the path one way."""
import os

import pytest

from kolvek.load import Load
from kolvek.render.dotcloud import DotCloud
from kolvek.render.image import Image
from kolvek.render.mesh import Mesh
from kolvek.render.model import Model
from kolvek.render.numpy import Numpy
from kolvek.save import Save

pytestmark = pytest.mark.skipif(
    os.name != "posix", reason="a leading // is a share name elsewhere")


def last_sent(engine):
    return engine.sends[-1].envelope


@pytest.mark.parametrize("send, read", [
    (lambda s, p: Numpy(s, filepath=p).update(), lambda e: e.filepath[0]),
    (lambda s, p: Image(s).update(filepath=p), lambda e: e.filepath[0]),
    (lambda s, p: Mesh(s, p).update(), lambda e: e.filepath[0]),
    (lambda s, p: DotCloud(s, p).update(), lambda e: e.filepath[0]),
    (lambda s, p: Model(s).model(p).update(), lambda e: e.onnx.onnx_filepath),
    (lambda s, p: Model(s).inputs(p).update(),
     lambda e: e.onnx.numpy_filepath),
    (lambda s, p: Save(s, p), lambda e: e.filepath[0]),
    (lambda s, p: Load(s, p).update(), lambda e: e.filepath[0]),
], ids=["numpy", "image", "mesh", "dotcloud", "model", "model-inputs",
        "save", "load"])
def test_leading_double_slash_and_dots_collapse(ctx, engine, tmp_path, send,
                                                read):
    Save(ctx.socket, str(tmp_path / "a.klv"))  # something for Load to read
    given = "/" + str(tmp_path) + "//sub/../a.klv"
    send(ctx.socket, given)
    assert read(last_sent(engine)) == str(tmp_path / "a.klv")
