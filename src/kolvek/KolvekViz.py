"""One-call viewers: show a model and its inputs in the engine with one call per step.

Each viewer opens its own context, makes an image object for the input
picture and a model object, and empties the engine's scene.
"""
import kolvek as klv
import kolvek.utils as kutils
import numpy as np
import time

__all__ = ["KolvekViz", "TorchViz", "OnnxViz", "KerasViz"]

# Where the input picture sits; the flat z scale is deliberate.
_IMAGE_POSITION = (-10.0, 2.5, 0.0)
_IMAGE_SCALE = (0.25, 0.25, 0.0)


class KolvekViz(object):

    def __init__(self):
        self.context = klv.Context()
        self.iimage = (self.context.image()
                       .position(*_IMAGE_POSITION)
                       .scale(*_IMAGE_SCALE))
        self.vmodel = self.context.model()
        self.context.wipe_scene()

    def show_input(self, inputs):
        # First sample of a batch laid out batch x channels x rows x columns.
        sample = inputs[0, :, :, :].detach().cpu().numpy()
        picture = kutils.remap(np.moveaxis(sample, 0, -1))
        (self.iimage.position(*_IMAGE_POSITION)
         .scale(*_IMAGE_SCALE)
         .update(data=picture))


def _as_array(inputs):
    # A tensor goes as a numpy array; anything else goes as it is, and the
    # model object takes it or says why not.
    try:
        return inputs.detach().cpu().numpy()
    except (AttributeError, TypeError):
        return inputs


class TorchViz(KolvekViz):

    def create_torch_model(self, model, inputs):
        self.vmodel.torch(model, inputs, name=None).update()

    def model_inference(self, inputs, sleep=None):
        """
        Args:
            inputs (torch.tensor): Input torch tensor(s)
        """
        self.vmodel.inputs(_as_array(inputs)).update()
        if sleep is not None:
            time.sleep(sleep)

    def model_debug(self, inputs):
        """
        Args:
            inputs (torch.tensor): Input torch tensor(s)
        """
        self.vmodel.inputs(_as_array(inputs)).debug()


class OnnxViz(KolvekViz):

    def create_onnx_model(self, path):
        self.vmodel.onnx(path).update()

    def model_inference(self, inputs, sleep=None):
        self.vmodel.inputs(inputs).update()
        if sleep is not None:
            time.sleep(sleep)

    def model_debug(self, inputs):
        self.vmodel.inputs(inputs).debug()


class KerasViz(KolvekViz):

    def create_keras_model(self, model, input_spec):
        self.vmodel.keras(model, input_spec, output_path=None).update()

    def model_inference(self, inputs, sleep=None):
        self.vmodel.inputs(inputs).update()
        if sleep is not None:
            time.sleep(sleep)

    def model_debug(self, inputs):
        self.vmodel.inputs(inputs).debug()
