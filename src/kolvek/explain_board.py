"""The explainability dashboard: one prediction of a PyTorch or Keras image
classifier explained in the engine, with the input, the top predictions, a
grid of attribution maps and per-layer Grad-CAM maps on the model's nodes.
"""
import contextlib
import functools

import numpy as np
from kolvek import _board_rules as _rules
from kolvek import context as klv
from kolvek._extras import require

__all__ = ["ExplainBoard"]

_PANEL_COLOUR = (10 / 255, 10 / 255, 20 / 255)
_TITLE_COLOUR = (163 / 255, 162 / 255, 172 / 255)
_CAPTION_COLOUR = (0.7, 0.7, 0.75)
_ROW_COLOUR = (0, 0.8, 0.2)
_LABEL_ROW_COLOUR = (0.8, 0.1, 0.3)

# Where a model too large for a frame is converted to.
_KERAS_FILE = "keras_model.onnx"
_TORCH_FILE = "torch_model.onnx"

_TORCH_DEFAULT = ("vbp", "gxi", "ig", "lime", "gbp", "gcam", "ggcam")
_KERAS_DEFAULT = ("vbp", "ig", "lime", "sg", "gxi", "os", "gb", "gcam",
                  "ggcam")
# The Keras algorithms that differentiate with respect to the input.
_KERAS_GRADIENTS = frozenset(("vbp", "ig", "sg", "gxi", "gb", "ggcam"))


def _explain_libraries(algorithms, pictures):
    """What the explain extra brings that a run needs: Pillow for the
    pictures it reads (`pictures`), scikit-image for LIME's superpixels."""
    lime = algorithms is None or "lime" in algorithms
    return ("PIL",) * bool(pictures) + ("skimage",) * lime


def _all_nodes(node):
    return True


def _torch_conv(node):
    return node.op_type == "Conv" and "Conv" in node.name


def _keras_conv(node):
    # By type only: the converter names a convolution fused with the batch
    # normalisation after it after that layer, and depthwise and grouped
    # convolutions are Conv nodes too.
    return node.op_type == "Conv"


def _keras_layers_without_node(model, node_inputs):
    """(convolution layers no Conv node comes from, convolution layers).

    The converter names a node, or else its weights, after the layer's
    path in the model: a layer whose path names neither came out as
    something else (an unconverted call, for one)."""
    from kolvek.explain.keras._layers import conv_layers_deep

    names = [name for node, inputs in node_inputs.items()
             for name in [node] + list(inputs)[1:2]]
    paths = [path for path, _ in conv_layers_deep(model)]
    lost = sum(1 for path in paths
               if not any(name.startswith(model.name + "/" + path + "/")
                          for name in names))
    return lost, len(paths)


def _class_name(class_dict, index, fallback=None):
    """class_dict[index]; when there is none, `fallback`, by default
    "Class <index>"."""
    try:
        return class_dict[index]
    except Exception:
        return "Class " + str(index) if fallback is None else fallback


def _title(kcontext, string, font, size, where):
    return kcontext.text(string).font(font).font_size(size) \
        .billboard(True).color(_TITLE_COLOUR).position(*where)


def _panel_title(kcontext, panel, string, where):
    title = _title(kcontext, string, "roboto-mono", 0.3, where)
    panel.add_kobj(title)
    title.update()


def _row_text(kcontext):
    return kcontext.text("").font("roboto-mono").font_size(0.3) \
        .billboard(True).color((0, 1, 0))


class ExplainBoard:
    """The ExplainBoard class provides the base of the XAI template.

    It requires a PyTorch or Keras model and a `kcontext` object.  It
    visualises the chosen attribution algorithms, the input image and the
    predicted classes within panels, and shows the algorithms that work
    layer by layer (Grad-CAM) on the model itself, under the associated
    Conv nodes.

    Attributes:
        model: the caller's model (a PyTorch module or a Keras model), used
            by the attribution algorithms and for the model view.
        kcontext: the engine context that every visual element is sent to.
        kmodel: the model object (`Model`) that shows the converted model
            in the engine.
        algorithms: the list of attribution algorithms to show.
        scale_factor: integer factor that scales images to the panels.
        xai_panel: the main panel that holds all the other panels.
        org_img_panel: the panel of the input image.
        topk_panel: the panel of the top-k predictions and of the target
            prediction when one is given.
        explain_panel: the panel of the whole-image algorithms.
        radio_panel: the panel of the radio buttons that toggle the
            per-layer algorithms.
    """

    def __init__(self, model, kcontext):
        self.model = model
        if kcontext is None:
            kcontext = klv.Context().launch()
        self.kcontext = kcontext
        self.scale_factor = 60
        self.topk_list = []
        self.images = {}
        self.layer_list = []
        self._layer_inputs = {}  # node name -> its input names

        self.xai_panel = kcontext.panel(
            "xai_panel", 0.3, 1.0, 0.0, 0.0, navigation="", has_border=False
        ).set_background_color(_PANEL_COLOUR).set_background_alpha(1).update()
        self.kmodel = kcontext.model()

        self.org_img_panel = kcontext.panel(
            "org_img_panel", 0.5, 0.35, 0, 0.65, navigation=""
        ).set_camera(position=(0.5, -0.7, 11), aim=(0.5, -0.7, 0)) \
            .remove_background().border(3).set_border_alpha(0.05) \
            .send_to(self.xai_panel).update()
        self.ktxt_org_title = _title(
            kcontext, "Input Image", "roboto-mono", 0.3,
            (-2.72, 3.09, 0)).align("left")
        self.ktxt_org_label = _title(
            kcontext, "Label: ", "roboto-mono-bold", 0.25,
            (-2.67, 2.51, 0)).align("left")
        self.org_img_panel.add_kobj(self.ktxt_org_title)
        self.org_img_panel.add_kobj(self.ktxt_org_label)
        self.org_input_image = kcontext.image().position(-2.7, -3.9, 0)
        self.org_img_panel.add_kobj(self.org_input_image)
        self.ktxt_org_title.update()
        self.ktxt_org_label.update()

        self.topk_panel = kcontext.panel(
            "topk_panel", 0.5, 0.35, 0.5, 0.65, navigation=""
        ).remove_background().border(3).set_border_alpha(0.05) \
            .send_to(self.xai_panel) \
            .set_camera(position=(0.5, -1.1, 12), aim=(0.5, -1.1, 0)).update()
        self._set_topk()
        _panel_title(kcontext, self.topk_panel, "Top Predictions",
                     (-2.3, 3, 0))

        self.explain_panel = kcontext.panel(
            "explain_panel", 1.0, 0.525, 0.0, 0.125, navigation="2d"
        ).set_camera((2.5, -2.3, 127)).set_background_alpha(0).border(3) \
            .set_border_alpha(0.05).send_to(self.xai_panel).update()
        _panel_title(kcontext, self.explain_panel, "Model Explainability",
                     (-2.8, 3.1, 0))

        self.radio_panel = kcontext.panel(
            "radio_panel", 1.0, 0.125, 0.0, 0.0, navigation=""
        ).remove_background().border(3).set_border_alpha(0.05) \
            .set_camera((2.26, -3.22, 12.32)).send_to(self.xai_panel).update()
        _title(kcontext, "Node Explainability (In-graph Visualization)",
               "roboto-mono", 1, (-20, 0, 0)) \
            .send_to(self.radio_panel).chars_per_line(50).update()
        kcontext.load("forms/components/xai_radio_buttons.klv",
                      self.radio_panel, parse_api_tags=False,
                      resolve_absolute_path=False)

        self._delete_notification_panel()
        self._set_notification_message("Initializing Explain Board...")

    def set_model(self, model):
        """Updates the model used for XAI algorithms and visualization."""
        self.model = model

    def set_algorithms(self, algorithms):
        """Updates the list of XAI algorithms to be visualized."""
        self.algorithms = algorithms

    def normalize(self, x):
        """Applies 0-1 normalization."""
        from kolvek.explain._maps import unit_range
        return unit_range(x)

    def _set_topk(self, k=5):
        self.topk_list = []
        pos_x_txt, pos_x_class = -3, -1
        pos_y_txt = pos_y_class = 2
        for _ in range(k):
            kprob_txt = _row_text(self.kcontext) \
                .position(pos_x_txt, pos_y_txt, 0)
            kclass_txt = _row_text(self.kcontext) \
                .position(pos_x_class, pos_y_class, 0)
            pos_y_class -= 1.2
            pos_y_txt -= 1.2
            self.topk_panel.add_kobj(kprob_txt)
            self.topk_panel.add_kobj(kclass_txt)
            kprob_txt.update()
            kclass_txt.update()
            self.topk_list.append((kprob_txt, kclass_txt))

    def softmax(self, x):
        """Compute softmax values for each sets of scores in x."""
        from kolvek.explain._maps import softmax
        return softmax(x)

    def _topk(self, outputs, class_dict, label_class, logits=None):
        from kolvek.explain._maps import looks_like_probabilities

        outputs = np.asarray(outputs)
        if outputs.ndim < 2:
            raise ValueError("outputs must hold one row of class scores per "
                             f"sample, not an array of shape {outputs.shape}")
        scores = outputs[0]
        if scores.size == 1:
            # One output: P(class 1), or its logit (`logits`, as
            # output_is_logit decided).
            probs = _rules.class_probabilities(scores, logits)
            scores = probs
        # Scores with a negative entry are logits even when they happen to
        # sum to 1: shown as they are they would read as probabilities < 0.
        elif not looks_like_probabilities(scores):
            probs = self.softmax(outputs)[0]
        else:
            probs = scores
        # Probabilities that underflowed to 0 keep their scores' order.
        ranked = _rules.rank(probs, scores)[0][:len(self.topk_list)]
        for row, (kprob_txt, kclass_txt) in enumerate(self.topk_list):
            if row >= len(ranked):
                # Fewer classes than rows: the rows below go blank.
                kprob_txt.text("").update()
                kclass_txt.text("").update()
                continue
            index = ranked[row]
            colour = (_LABEL_ROW_COLOUR if label_class is not None
                      and label_class == index else _ROW_COLOUR)
            kprob_txt.color(colour)
            kclass_txt.color(colour)
            kprob_txt.text(str(np.round(probs[index], 3))).update()
            kclass_txt.text(_class_name(class_dict, index)).update()

    def _build_block(self, propname, image, text="", scale=0.11):
        if hasattr(self, propname):
            getattr(self, propname).data(image)
            getattr(self, propname + "_txt").text(text)
            return
        kimage = self.kcontext.image(image).scale(scale, scale, scale) \
            .position(8, -6, 0)
        caption = self.kcontext.text(text).font("roboto-mono") \
            .font_size(0.25).billboard(True).color(_CAPTION_COLOUR) \
            .chars_per_line(50)
        setattr(self, propname, kimage)
        setattr(self, propname + "_txt", caption)
        self.explain_panel.add_kobj(caption)
        self.explain_panel.add_kobj(kimage)
        self.images[caption] = kimage

    def _compute_xai_keras(self, prep_img, algorithms, target_class,
                           layer_list=None, loss_fn=None,
                           postprocess_fn=None):
        import os
        os.environ["TF_KERAS"] = "1"
        from kolvek.explain.keras import (
            keras_vanilla_backprop, keras_visual_back_prop,
            keras_integrated_grad, keras_smoothgrad, keras_gradximage,
            keras_occlusion_sensitivity, keras_superpixel,
            keras_guided_backprop, keras_gradcam, keras_guided_gradcam)

        scale = self.scale_factor / prep_img.shape[2] * 0.45
        if layer_list is None:
            layer_list = self.layer_list
        args = dict(model=self.model, img=prep_img, result_dir="test",
                    out_class=target_class)

        def block(key, line, caption, compute):
            if key in algorithms:
                print(line)
                self._build_block(key, self.normalize(compute()), caption,
                                  scale)

        told = []

        def previews(key, line, kind, compute):
            if key in algorithms:
                print(line)
                maps = compute()
                if not told:
                    # Said once a run: both kinds resolve the same nodes.
                    told.append(True)
                    nodes = set(layer_list)
                    _say_unpreviewed(len(nodes - set(maps)), len(nodes),
                                     "Keras layer")
                    lost, layers = _keras_layers_without_node(
                        self.model, self._layer_inputs)
                    if lost:
                        print(f"{lost} of {layers} convolution layers got "
                              "no Conv node in the converted graph, and so "
                              "no Grad-CAM preview")
                self.kmodel.xai_previews(maps, kind)
                self.kmodel.update()

        block("vbp", "Building vanilla backprop..", "Vanilla Backprop",
              lambda: keras_vanilla_backprop(**args, loss=loss_fn))
        block("visbp", "Building visual backprop..", "Visual Backprop",
              lambda: keras_visual_back_prop(
                  model=self.model, x=prep_img, result_dir="test",
                  smoothing=False))
        block("ig", "Building integrated gradients..", "Integrated Gradients",
              lambda: keras_integrated_grad(**args, loss=loss_fn))
        block("sg", "Building smoothed gradients..", "SmoothGrad",
              lambda: keras_smoothgrad(**args, loss=loss_fn))
        block("gxi", "Building grad x image..", "Grad x Image",
              lambda: keras_gradximage(**args, use_guided_grads=False,
                                       loss=loss_fn))
        block("os", "Building occlusion sensitivity..",
              "Occlusion Sensitivity",
              lambda: keras_occlusion_sensitivity(
                  **args, postprocess_fn=postprocess_fn))
        if "lime" in algorithms:
            print("Building LIME..")
            picture, mask = keras_superpixel(
                model=self.model, img_path=prep_img.astype(np.uint8),
                result_dir="test", visualize=False)
            self._build_block("lime", picture, "LIME", scale)
        block("gb", "Building guided backprop..", "Guided Backprop",
              lambda: keras_guided_backprop(**args, loss=loss_fn))
        # Maps come keyed by node: each node gets its own layer's map.
        nodes = dict(layer_list=list(layer_list),
                     node_inputs=self._layer_inputs)
        previews("gcam", "Building gradcam..", "gradcam",
                 lambda: keras_gradcam(**args, loss=loss_fn, **nodes))
        previews("ggcam", "Building guided gradcam..", "guided_gradcam",
                 lambda: keras_guided_gradcam(**args, loss=loss_fn, **nodes))

    def _compute_xai_torch(self, prep_img, algorithms, target_class=None,
                           class_name=None, original_image=None, mean=None,
                           std=None, viz_class=None, regularize=True,
                           smooth=False, model=None):
        from kolvek.explain.torch import (image_generation, vanilla_backprop,
                                          guided_backprop, guided_gradcam,
                                          gradcam, inverted_representation,
                                          integrated_gradients, lime_image)

        scale = self.scale_factor / prep_img.shape[2] * 0.4
        layers = self.layer_list if self.layer_list else None
        # The generated pictures come at the input's own size.
        image_size = (prep_img.shape[2], prep_img.shape[3])
        if model is None:
            model = self.model

        if "img_gen" in algorithms:
            self._build_block("img_gen", image_generation(
                model, viz_class, regularize, image_size=image_size),
                "Image Generation", scale)
        if "lime" in algorithms:
            print("building LIME...")
            self._build_block("lime", lime_image(
                model, original_image, target_class, min_weight=0.0,
                mean=mean, std=std), "LIME", scale)
        if "vbp" in algorithms:
            print("building vanilla backprop..")
            self._build_block("vbp", vanilla_backprop(
                model, prep_img, target_class, class_name,
                grad_times_image=False), "Vanilla Backprop", scale)
        if "gxi" in algorithms:
            print("building grad x..")
            self._build_block("gxi", vanilla_backprop(
                model, prep_img, target_class, class_name,
                grad_times_image=True), "Grad X Image", scale)
        if "gbp" in algorithms:
            print("building guided backprop..")
            self._build_block("gbp", guided_backprop(
                model, prep_img, target_class, class_name,
                map_type="default", smooth_grad=smooth),
                "Guided Backprop", scale)
        told = []

        def previews(maps, kind):
            if layers and not told:
                # Said once a run: both kinds tell the same nodes.
                told.append(True)
                _say_unpreviewed(len(set(layers) - set(maps)),
                                 len(set(layers)), "nn.Conv2d call")
            self.kmodel.xai_previews(maps, kind)
            self.kmodel.update()

        if "gcam" in algorithms:
            print("building gradcam..")
            previews(gradcam(
                model, target_class, class_name, prep_img, original_image,
                layer_list=layers, map_type="heatmap"), "gradcam")
        if "ggcam" in algorithms:
            print("building guided gradcam..")
            previews(guided_gradcam(
                model, target_class, class_name, prep_img,
                layer_list=layers, map_type="grayscale"), "guided_gradcam")
        if "inv_rep" in algorithms:
            print("building inverted representation..")
            inv_mean = None if mean is None else [-1 * m for m in mean]
            inv_std = None if std is None else [1 / s for s in std]
            self._build_block("inv_rep", inverted_representation(
                model, prep_img, inv_mean, inv_std, image_size=image_size,
                layer_list=None), "Inverted Representation", scale)
        if "ig" in algorithms:
            print("building integrated gradients..")
            self._build_block("ig", integrated_gradients(
                model, target_class, class_name, prep_img, steps=100),
                "Integrated Gradients", scale)

    def _layout_xai(self):
        init_y_txt = 5.8
        init_y_img = 2.7
        for i, (caption, kimage) in enumerate(self.images.items()):
            if i % 2 == 1:
                init_x_txt = 4.0
                init_x_img = 4.0
            else:
                init_x_txt = -2.8
                init_x_img = -3.0
                init_y_txt -= 3.5
                init_y_img -= 3.5
            caption.position(init_x_txt, init_y_txt, 0).update()
            kimage.position(init_x_img, init_y_img, 0).update()

    def explain_torch(self, img_data, target_class=None, label_class=None,
                      class_dict=None, algorithms=None, mean=None, std=None,
                      opset_version=12):
        """Runs the explainability template on a PyTorch classification model.

        The model gets the picture in the channels (grayscale for a model
        whose first convolution takes one) and the floating type of its own
        parameters.  A model inside torch.compile or nn.DataParallel is
        explained through the module it holds; of a model that returns
        several outputs, the first is the classifier's, and of one that
        returns a dict, its "logits" entry; scores N x C x 1 x 1 are read
        as N x C and a flat N as one output (scores over more than one axis
        are refused with ValueError), and a bfloat16 model is explained
        through float32.  A model with one output scores
        class 1: P(class 1) when a sigmoid makes the output (torch.sigmoid
        in forward or an nn.Sigmoid, with reshapes, squeezes or dropout
        after it), else its logit, as the model's export shows.  The top
        predictions show both classes, and the maps explain that one
        output.  The model is exported in memory; one that may be too
        large to travel inside one of the engine's frames (its
        --max-frame) is exported to "torch_model.onnx" in the working
        directory and sent by that path (to an engine that cannot open
        this machine's files, one whose weights are over the limit is
        refused with ValueError before the export).

        The picture is read, the model run once (in evaluation mode,
        without gradients) and exported before anything is sent, so that a
        call the board refuses (a picture it cannot read, a dict without
        "logits", a target_class the model does not score, a model that
        cannot reach the engine) sends nothing.

        Args:
            img_data: the input picture: a file path, a numpy array or torch
                tensor laid out channels x height x width (3 or 1 channels)
                with values 0..255 (finite: NaN or infinity raises
                ValueError), or a Pillow image.  A file or Pillow image of
                more than 8 bits a channel is scaled from the range of its
                type (see `kolvek._pictures`).
            target_class: the output index to explain; None explains the
                model's top output.  Another index than one of the model's
                classes raises ValueError.
            label_class: the ground-truth class index, shown as the label
                and highlighted among the top predictions.
            class_dict: class names by class index.
            algorithms: the algorithm keys to run; None runs "vbp", "gxi",
                "ig", "lime", "gbp", "gcam" and "ggcam".  "img_gen" and
                "inv_rep" run only when named.
            mean, std: per-channel normalisation of the network input.
            opset_version: ONNX opset of the model's conversion.
        """
        require("explain_torch", models=("torch", "onnx"),
                explain=_explain_libraries(algorithms, True))
        import torch
        from kolvek.explain.torch import preprocess_image
        from kolvek.explain.torch._model import evaluated, input_form

        if algorithms is None:
            algorithms = list(_TORCH_DEFAULT)
        label_class = _rules.class_id(label_class)
        model = _rules.torch_plain(self.model)
        output_path = self.kmodel._path_when_large(model, _TORCH_FILE)
        _rules.check_model_fits(self.kmodel, model, output_path)
        channels, dtype = input_form(model)
        device = next(model.parameters()).device
        original_image, kimage_width = _torch_picture(img_data, channels)
        prep_img = preprocess_image(original_image, mean, std,
                                    resize_im=False, channels=channels).to(
                                        device=device, dtype=dtype)
        label = "Label: " + _class_name(class_dict, label_class)

        # Evaluation mode keeps the BatchNorm statistics as they are; the
        # caller's modes come back afterwards.
        with torch.no_grad(), evaluated(model):
            outputs = model(prep_img)
        if (dtype == torch.bfloat16 or not isinstance(outputs, torch.Tensor)
                or outputs.dim() != 2):
            # A tuple, a dict, scores N, N x C x 1 x 1, a bfloat16 model:
            # the algorithms and the export get the scores as N x C, in
            # float32 for a bfloat16 model (numpy has no bfloat16).
            outputs = _rules.batch_scores(_rules.first_output(outputs))
            model = _Scores(model, dtype)
            if dtype == torch.bfloat16:
                outputs = outputs.float()
                prep_img = prep_img.float()
        target_class = _rules.check_target_class(
            "explain_torch", target_class, _rules.class_count(outputs[0]))

        with self._model_sent_or_dropped():
            self.kmodel.torch(model, prep_img, opset_version=opset_version,
                              name=output_path)
            self._populate_xai_layer_list(predicate=_torch_conv)
            # One output is read from the export, before the send lets it
            # go.
            logits = _rules.output_is_logit(
                self.model, exported=self.kmodel._pending_model())

            self._set_notification_message("Executing Torch model...")
            new_scale = self.scale_factor / kimage_width
            np_img = np.asarray(original_image) / 255
            self.org_input_image.scale(new_scale, new_scale, new_scale) \
                .update(data=np_img)
            self.ktxt_org_label.text(label).update()
            self.kmodel.position(0, 4, 0).update()

        if outputs.shape[-1] == 1:
            target_class = 0  # the one output, whichever class wins
            shown = int(_rules.predicted_ids(_rules.torch_numpy(outputs),
                                             logits)[0])
        elif target_class is None:
            target_class = shown = torch.argmax(outputs).item()
        else:
            shown = target_class
        class_name = _class_name(class_dict, shown, fallback=str(shown))

        self._set_notification_message("Computing XAI algorithms...")
        self._compute_xai_torch(prep_img, algorithms, target_class,
                                class_name, original_image, mean, std,
                                viz_class=target_class, model=model)
        self._layout_xai()
        self._topk(_rules.torch_numpy(outputs), class_dict, label_class,
                   logits)
        print("done")
        self._set_notification_message("XAI done!")

    def explain_keras(self, img_data, target_class=None, label_class=None,
                      class_dict=None, algorithms=None, loss_fn=None,
                      postprocess_fn=None):
        """Runs the explainability template on a Keras classification model.

        The model receives the picture as float32 values 0..255 (a model
        trained on 0..1 data takes them through a rescaling layer, as for
        the other Keras displays).  A model with one output scores class 1:
        P(class 1) when a sigmoid makes the output (with reshapes or
        dropout after it), else its logit, as the model's conversion shows
        (a loss with from_logits=True makes it a logit).  The top
        predictions show both classes, and the maps explain that one
        output.  Of a model with several heads the first is read; scores
        N x 1 x 1 x C are read as N x C and a flat N as one output.  A
        model whose input is declared an integer type (a cast and a
        rescaling inside) is differentiated from a float input through
        its layers.  The board takes a model with a single image input.  The
        model is converted in memory; one that may be too large to travel
        inside one of the engine's frames (its --max-frame) is converted to
        "keras_model.onnx" in the working directory and sent by that path
        (to an engine that cannot open this machine's files, one whose
        weights are over the limit is refused with ValueError before the
        conversion).

        The picture is read, the model run once and converted before
        anything is sent, so that a call the board refuses (a picture it
        cannot read, a target_class the model does not score, a model that
        cannot reach the engine) sends nothing.

        Args:
            img_data: the input picture: a file path (read at 224 x 224;
                one of more than 8 bits a channel scaled from the range of
                its type, see `kolvek._pictures`), or
                an array (or tensor with `numpy()`) of one picture
                H x W x C or a batch N x H x W x C: uint8 values 0..255, or
                floats either 0..1 (multiplied by 255) or, when any value
                exceeds 1, 0..255 as they are.  NaN or infinity raises
                ValueError.
            target_class: the class index to explain; None explains the
                model's top output.  Another index than one of the model's
                classes raises ValueError.
            label_class: the ground-truth class index, shown as the label
                and highlighted among the top predictions.
            class_dict: class names by class index.
            algorithms: the algorithm keys to run; None runs "vbp", "ig",
                "lime", "sg", "gxi", "os", "gb", "gcam" and "ggcam";
                "visbp" runs only when named.
            loss_fn: loss(one_hot, y_pred) of the gradient methods;
                categorical cross-entropy by default.
            postprocess_fn: turns the model's outputs into class scores for
                occlusion sensitivity.
        """
        require("explain_keras", models=("tensorflow", "tf2onnx", "onnx"),
                explain=_explain_libraries(algorithms,
                                           isinstance(img_data, str)))
        from kolvek.explain.keras._model import takes_float_input

        if algorithms is None:
            algorithms = list(_KERAS_DEFAULT)
        label_class = _rules.class_id(label_class)
        _rules.check_keras_model("explain_keras", self.model, image=True)
        output_path = self.kmodel._path_when_large(self.model, _KERAS_FILE)
        _rules.check_model_fits(self.kmodel, self.model, output_path)
        batch, display = _keras_picture(img_data)
        label = "Label: " + _class_name(class_dict, label_class)

        outputs = _rules.keras_predict_batch(self.model, batch)
        # Of several heads (widths may differ) the first one's scores, as
        # N x C: scores of another shape are refused here.
        scores = _rules.keras_scores(outputs)
        # A model declared to take integers is differentiated through its
        # layer graph from a float input; one without a graph cannot be.
        gradients_needed = sorted(set(algorithms) & _KERAS_GRADIENTS)
        if gradients_needed and not takes_float_input(self.model):
            raise ValueError(
                "explain_keras: {} need gradients with respect to the "
                "model's input, which is declared {}: declare the input "
                "float32 (casting inside the model), or run only {}".format(
                    ", ".join(gradients_needed),
                    self.model.inputs[0].dtype,
                    ", ".join(sorted(set(_KERAS_DEFAULT)
                                     - _KERAS_GRADIENTS))))
        target_class = _rules.check_target_class(
            "explain_keras", target_class, _rules.class_count(scores[0]))
        if target_class is None:
            target_class = np.argmax(scores)

        with self._model_sent_or_dropped():
            self.kmodel.visualize_inputs(False)
            self.kmodel.keras(self.model, _rules.data_signature(batch),
                              output_path=output_path)
            self._populate_xai_layer_list(predicate=_keras_conv)
            # One output is read from the conversion, before the send lets
            # it go; the attribution algorithms find it kept for the model.
            logits = _rules.keras_output_is_logit(
                self.model, exported=self.kmodel._pending_model())

            self._set_notification_message("Executing Keras model...")
            scale = self.scale_factor / batch.shape[1]
            self.org_input_image.scale(scale, scale, scale) \
                .update(data=np.clip(np.asarray(display[0], np.float32)
                                     / 255, 0, 1))
            self.ktxt_org_label.text(label).update()
            self.kmodel.inputs(batch).update()

        self._set_notification_message("Computing XAI algorithms...")
        self._compute_xai_keras(batch, algorithms, target_class,
                                layer_list=None, loss_fn=loss_fn,
                                postprocess_fn=postprocess_fn)
        self._layout_xai()
        self._topk(scores, class_dict, label_class, logits)
        self._set_notification_message("XAI done!")

    @contextlib.contextmanager
    def _model_sent_or_dropped(self):
        """A run's model goes into the model object before the run's first
        send and leaves with the object's own send: a run that stops in
        between (an error, a Ctrl-C) takes it out again, so that no later
        send carries it, beside another run's model or in its place."""
        try:
            yield
        except BaseException:
            self.kmodel._clear_data()
            raise

    def _set_notification_message(self, message: str):
        if message is not None and not isinstance(message, str):
            raise TypeError("message must be str (or None), not "
                            f"{type(message).__name__}")
        self._make_notification_panel()
        # None shows as the empty text.
        self.ktxt_notification.text("" if message is None else message) \
            .update()

    def _start_notification_border_animation(self):
        self._make_notification_panel()
        self.kcontext.load("forms/components/panel/animate_border.klv",
                           self.notification_panel, parse_api_tags=False,
                           resolve_absolute_path=False)

    def _stop_notification_border_animation(self):
        self._make_notification_panel()
        self.kcontext.load("forms/components/panel/stop_animate_border.klv",
                           self.notification_panel, parse_api_tags=False,
                           resolve_absolute_path=False)

    def _delete_notification_panel(self):
        for name in ("ktxt_notification", "notification_panel"):
            try:
                kobj = getattr(self, name)
            except Exception:
                continue
            kobj.delete()
            delattr(self, name)

    def _make_notification_panel(self):
        if hasattr(self, "ktxt_notification") and \
                hasattr(self, "notification_panel"):
            return
        self._delete_notification_panel()
        self.notification_panel = self.kcontext.panel(
            "notification_panel", width=0.265, height=0.0347, screen_x=0.4,
            screen_y=0.95, has_border=False, navigation=""
        ).set_background_color((0.04, 0.04, 0.06)).set_background_alpha(0.5) \
            .border(2).set_border_color((0.01, 0.01, 0.02)).update()
        self.ktxt_notification = self.kcontext.text("Loading...") \
            .align("center").font("roboto-mono").font_size(2) \
            .color((0.7, 0.7, 0.8))
        self.ktxt_notification.send_to(self.notification_panel).update()

    def _populate_xai_layer_list(self, predicate=_all_nodes):
        import onnx

        path, data = self.kmodel._pending_model()
        graph = onnx.load(path) if path else onnx.load_from_string(data)
        self.layer_list = []
        self._layer_inputs = {}
        for node in graph.graph.node:
            if predicate(node):
                self.layer_list.append(node.name)
                # What else names a node's layer (the Keras maps use it).
                self._layer_inputs[node.name] = list(node.input)


def _torch_picture(img_data, channels):
    """(the picture of explain_torch's `img_data` as a Pillow image in the
    model's `channels`, its width in pixels).  TypeError for a kind it
    cannot read, ValueError for NaN or infinity."""
    import torch
    from PIL import Image
    from kolvek._pictures import open_picture
    from kolvek.explain.torch.preprocess import as_mode

    if isinstance(img_data, str):
        picture = as_mode(open_picture(img_data), channels)
        return picture, picture.size[0]
    if isinstance(img_data, (np.ndarray, torch.Tensor)):
        pixels = (img_data.detach().cpu().numpy()
                  if isinstance(img_data, torch.Tensor)
                  else np.asarray(img_data))
        _rules.check_finite("explain_torch", pixels)
        pixels = np.clip(pixels, 0, 255).transpose(1, 2, 0)
        pixels = np.ascontiguousarray(pixels.astype("uint8"))
        if pixels.shape[2] == 1:
            picture = Image.fromarray(pixels[:, :, 0], "L")
        else:
            picture = Image.fromarray(pixels, "RGB")
        return as_mode(picture, channels), pixels.shape[1]
    if isinstance(img_data, Image.Image):
        picture = as_mode(img_data, channels)
        return picture, picture.size[0]
    raise TypeError(
        "img_data must be a file path (str), a numpy array or torch tensor "
        "(channels x height x width) or a PIL image, not "
        f"{type(img_data).__name__}")


def _keras_picture(img_data):
    """(the network input of explain_keras's `img_data`, a float32 batch
    N x H x W x C of values 0..255; the pictures shown, the first of
    them).  TypeError for a kind it cannot read, ValueError for NaN or
    infinity."""
    from kolvek._pictures import open_picture
    from kolvek.explain.keras import load_image

    if isinstance(img_data, str):
        display = np.expand_dims(
            np.array(open_picture(img_data).convert("RGB")), 0)
        batch = load_image(img_data, size=(224, 224))
        if batch.ndim == 3:
            batch = np.expand_dims(batch, axis=0)
    else:
        if not isinstance(img_data, np.ndarray):
            if not hasattr(img_data, "numpy"):
                raise TypeError(
                    "img_data must be a file path (str), a numpy array or "
                    "a tensor with numpy(), not "
                    f"{type(img_data).__name__}")
            img_data = np.asarray(img_data.numpy())
        _rules.check_finite("explain_keras", img_data)
        if img_data.ndim == 3:
            img_data = np.expand_dims(img_data, axis=0)
        batch = display = _keras_pixels(img_data)
    # The converted model's input is float32.
    return np.asarray(batch, dtype=np.float32), display


def _keras_pixels(pictures):
    """Pictures as the Keras model receives them, float32 0..255: uint8 as
    they are, floats times 255 when all lie within 0..1."""
    pictures = np.asarray(pictures)
    if pictures.dtype.kind == "f" and pictures.size and \
            np.max(np.abs(pictures)) <= 1:
        pictures = pictures * 255
    return pictures.astype(np.float32)


@functools.lru_cache(maxsize=None)
def _scores_module():
    import torch

    class Scores(torch.nn.Module):
        """A model whose output the algorithms cannot take as it is, read
        as the boards read it: the first of several outputs (the
        classifier's), as N x C scores; a bfloat16 model takes and gives
        float32.  Hooks and the export see the model as `model`."""

        def __init__(self, model, dtype):
            super().__init__()
            self.model = model
            self.bfloat16 = dtype == torch.bfloat16

        def forward(self, x):
            if self.bfloat16:
                x = x.to(torch.bfloat16)
            scores = _rules.first_output(self.model(x))
            # As batch_scores reads it (checked on the model's own output
            # first), without Python tests of sizes an export would trace.
            if scores.dim() == 1:
                scores = scores.unsqueeze(1)
            elif scores.dim() > 2:
                scores = scores.flatten(1)
            return scores.float() if self.bfloat16 else scores

    return Scores


def _Scores(model, dtype):
    return _scores_module()(model, dtype)


def _say_unpreviewed(missing, nodes, source):
    """The one line that counts convolution nodes left without a preview,
    `source` naming what could not be told for them."""
    if missing:
        print(f"{missing} of {nodes} convolution nodes got no Grad-CAM "
              f"preview: their {source} could not be identified")
