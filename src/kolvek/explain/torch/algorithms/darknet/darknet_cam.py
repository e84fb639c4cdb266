"""Grad-CAM maps for PyTorch detectors built from a Darknet model definition.

The model must offer `module_defs` (layer definitions, each read by key, with
"type" one of "convolutional", "upsample", "maxpool", "route", "shortcut",
"yolo"; other types pass their input on) and `module_list` (the layer
modules, in step with the definitions).  The last layer must return a pair:
the detections flattened per batch item, and the same detections shaped
(batch, anchors, rows, columns, 5 + classes).

torch is imported on first use.
"""

import numpy as np
from PIL import Image

from kolvek.explain._maps import unit_range

# The detection layers are always told this input size.
_DETECTION_IMAGE_SIZE = (416, 416)


class CamExtractorDarknet:
    """Runs a Darknet model layer by layer and captures the gradient at the
    output of layer `target_layer` (a zero-based index)."""

    def __init__(self, model, target_layer):
        self.model = model
        self.target_layer = target_layer
        self.gradients = None

    def save_gradient(self, grad):
        self.gradients = grad

    def forward_pass_on_convolutions(self, x):
        """Run the model on `x`; return (target layer's output or None,
        item 0 and item 1 of the last layer's output)."""
        layer_outputs = []
        conv_output = None
        x = x.float()
        for i, (mdef, module) in enumerate(zip(self.model.module_defs,
                                               self.model.module_list)):
            mtype = mdef["type"]
            if mtype in ("convolutional", "upsample", "maxpool"):
                x = module(x)
            elif mtype == "route":
                x = _route(layer_outputs, [int(v) for v in mdef["layers"]])
            elif mtype == "shortcut":
                x = x + layer_outputs[int(mdef["from"][0])]
            elif mtype == "yolo":
                x = module(x, _DETECTION_IMAGE_SIZE)
            layer_outputs.append(x)
            if i == self.target_layer:
                x.register_hook(self.save_gradient)
                conv_output = x
        return conv_output, x[0], x[1]

    def forward_pass(self, x):
        """As `forward_pass_on_convolutions`, with item 0 flattened per batch
        item."""
        conv_output, model_output, model_output_dims = \
            self.forward_pass_on_convolutions(x)
        model_output = model_output.reshape(model_output.size(0), -1)
        return conv_output, model_output, model_output_dims


def _route(layer_outputs, layers):
    import torch
    import torch.nn.functional as F

    if len(layers) == 1:
        return layer_outputs[layers[0]]
    try:
        return torch.cat([layer_outputs[j] for j in layers], 1)
    except Exception:
        # An upsampled branch twice the size of the other: halve it, and
        # keep the halved tensor for the layers that name it later.
        second = layers[1]
        layer_outputs[second] = F.interpolate(layer_outputs[second],
                                              scale_factor=[0.5, 0.5])
        return torch.cat([layer_outputs[j] for j in layers], 1)


def _default_class(model_output, model_output_dims):
    # The class scored highest by the first image's most confident
    # prediction (largest objectness, entry 4).
    predictions = model_output[0].detach().reshape(-1, model_output_dims.shape[-1])
    best = predictions[:, 4].argmax()
    return int(predictions[best, 5:].argmax())


class DarknetCam:
    """produces class activation map"""

    def __init__(self, model, target_layer):
        self.model = model
        self.model.eval()
        self.target_layer = target_layer
        self.extractor = CamExtractorDarknet(self.model, self.target_layer)

    def generate_cam(self, input_image, target_class=None):
        """Grad-CAM map of class `target_class` for `input_image` (batch,
        channels, height, width), seen from the target layer.

        Returns a float array of the image's height and width with values in
        0..1 (multiples of 1/255), or None when no gradient reached the
        target layer.  Without `target_class`, the class that the first
        image's most confident prediction scores highest is used.
        """
        import torch

        conv_output, model_output, model_output_dims = \
            self.extractor.forward_pass(input_image)
        if target_class is None:
            target_class = _default_class(model_output, model_output_dims)
        one_hot_output = torch.zeros_like(model_output_dims)
        one_hot_output[..., 5 + target_class] = 1
        one_hot_output = one_hot_output.reshape(one_hot_output.size(0), -1)
        self.model.zero_grad()
        model_output.backward(gradient=one_hot_output, retain_graph=True)
        try:
            guided_gradients = self.extractor.gradients.detach().cpu().numpy()[0]
        except Exception:
            print(self.target_layer)
            return None
        target = conv_output.detach().cpu().numpy()[0]

        weights = np.mean(guided_gradients, axis=(1, 2))
        # Ones, not zeros, on purpose: the weighted channels add to a base of 1.
        cam = np.ones(target.shape[1:], dtype=np.float32)
        for i, w in enumerate(weights):
            cam += w * target[i, :, :]
        # Nothing standing out (all gradients zero) gives an empty map.
        cam = unit_range(np.maximum(cam, 0))
        cam = np.uint8(cam * 255)
        height, width = input_image.shape[2], input_image.shape[3]
        resized = Image.fromarray(cam).resize((width, height), Image.LANCZOS)
        return np.asarray(resized, dtype=np.uint8) / 255
