"""The inference dashboard: one chosen test sample of a Keras or PyTorch
classifier (picture, five best classes, target, index) in a column of panels
along the left edge of the screen, built on first use.

Only numpy and the standard library load with this module; torch is imported
by the PyTorch methods when they run, and the Keras methods use what the
caller's model and the model object bring.  Scene objects come from the
context and the model object handed to the constructor.
"""
import os

import numpy as np

from kolvek import _board_rules as _rules
from kolvek._extras import require

__all__ = ["Metric", "Predict_Board"]

_FIXED_IMAGE_HEIGHT = 120
_KERAS_PICTURE_POSITION = (-3, -5.5, -10)
_TORCH_PICTURE_POSITION = (-3, -5, -10)
_KERAS_SEPARATOR = ": "
_TORCH_SEPARATOR = ":"

# Io-panel text colours, as the RGB bytes they were picked from.
_TOP_CLR = (150 / 255, 180 / 255, 60 / 255)
_OTHER_CLR = (120 / 255, 110 / 255, 100 / 255)
_TARGET_CLR = (130 / 255, 130 / 255, 80 / 255)
_TITLE_CLR = (90 / 255, 90 / 255, 100 / 255)
_FILEPATH_CLR = (50 / 255, 50 / 255, 60 / 255)
_TIME_GRADIENT = ((140 / 255, 140 / 255, 144 / 255),
                  (180 / 255, 180 / 255, 190 / 255),
                  (180 / 255, 180 / 255, 190 / 255))
_FONT = "roboto-mono"
_FONT_BOLD = "roboto-mono-bold"
_FONT_SIZE = 0.18

# Lists of the display objects, one entry per io panel, in the order the
# column is reset.
_PANEL_LISTS = ("all_panel_io", "all_panel_bar", "all_panel_input",
                "all_panel_output")
_TEXT_LISTS = ("all_ktxt_1", "all_ktxt_2", "all_ktxt_3", "all_ktxt_4",
               "all_ktxt_5", "all_ktxt_target", "all_ktxt_prediction",
               "all_ktxt_output")


class Metric(object):
    """Base of the inference dashboard: the display objects of an io panel."""

    def __init__(self):
        os.environ["TF_KERAS"] = "1"
        super().__init__()

    def _metric_initialization(self):
        """Ten new text objects and one image object for one io panel,
        configured and unsent:
        (ktxt_1 .. ktxt_5, ktxt_target, ktxt_prediction, ktxt_output,
        time_ktxt, kimg, ktxt_input)."""
        ctx = self.kcontext
        ktxt_1 = (ctx.text("").position(-3.5, 1.5, 4).font(_FONT_BOLD)
                  .font_size(_FONT_SIZE).color(_TOP_CLR))
        ktxt_2, ktxt_3, ktxt_4, ktxt_5 = (
            ctx.text("").position(-3.5, y, 4).font(_FONT)
            .font_size(_FONT_SIZE).color(_OTHER_CLR)
            for y in (1.0, 0.5, 0.0, -0.5))
        ktxt_target = (ctx.text("").position(2, 1.5, 4).font(_FONT_BOLD)
                       .font_size(_FONT_SIZE).color(_TARGET_CLR))
        ktxt_prediction = (ctx.text("").position(-3.5, 2, 4).font(_FONT_BOLD)
                           .font_size(_FONT_SIZE).color(_TITLE_CLR))
        ktxt_output = (ctx.text("").position(2, 2, 4).font(_FONT_BOLD)
                       .font_size(_FONT_SIZE).color(_TITLE_CLR))
        time_ktxt = (ctx.text().position(-7.5, 0, 9).font(_FONT)
                     .font_size(_FONT_SIZE).gradient(color_list=_TIME_GRADIENT)
                     .prefix("Debugging Model Input").postfix("").precision(5))
        ktxt_input = (ctx.text().position(7.5, 0, 9).align("right").font(_FONT)
                      .font_size(_FONT_SIZE).color(_FILEPATH_CLR).prefix("#"))
        kimg = ctx.image()
        return (ktxt_1, ktxt_2, ktxt_3, ktxt_4, ktxt_5, ktxt_target,
                ktxt_prediction, ktxt_output, time_ktxt, kimg, ktxt_input)


class Predict_Board(Metric):
    """Inference dashboard for a Keras or PyTorch image classifier.

    `kcontext` makes the panels and display objects, `kmodel` (a model scene
    object) shows the classifier in the engine.  Constructing the board
    sends nothing; the first display builds the column.
    """

    def __init__(self, model, kcontext, kmodel):
        self.model = model
        self.kcontext = kcontext
        self.kmodel = kmodel
        self._initialize()

    def _initialize(self):
        for name in _PANEL_LISTS + _TEXT_LISTS + ("all_images",
                                                  "all_time_ktxt"):
            setattr(self, name, [])
        if hasattr(self, "super_panel"):
            self.super_panel.delete()
        self.super_panel = self.kcontext.panel(
            "super_panel", width=0.33, height=1.0, screen_x=0.0, screen_y=0,
            has_border=False)
        self.super_panel.remove_background()
        self.panels_were_created = False

    # Scoring, as the training dashboard scores -------------------------

    def image_map(self, classes, image_table, N=1):
        return _rules.image_map(classes, image_table, N)

    def softmax(self, x):
        return _rules.softmax(x)

    def postprocess(self, scores):
        """(class ids, probabilities), best first; a row that already is a
        probability vector is ranked as it is."""
        return _rules.postprocess(scores, self.softmax)

    # The io-panel column -----------------------------------------------

    def _panel_initialization(self):
        """The bar, input and output sub-panels of one io panel, unsent."""
        ctx = self.kcontext
        bar_panel = (ctx.panel("bar", width=1.0, height=0.175, screen_x=0.0,
                               screen_y=0.825, navigation="")
                     .set_background_color(rgb=(0.07, 0.07, 0.1))
                     .set_border_alpha(0.1).border(0))
        input_panel = (ctx.panel("input", width=0.45, height=0.825,
                                 screen_x=0.0, navigation="")
                       .set_background_color(rgb=(0.02, 0.02, 0.03))
                       .set_border_alpha(0.2).border(0))
        output_panel = (ctx.panel("output", width=0.55, height=0.825,
                                  screen_x=0.45, navigation="")
                        .set_background_color(rgb=(0.025, 0.02, 0.025))
                        .set_border_alpha(0.2)
                        .set_camera(position=(0, 0.75, 8.1), aim=(0, 0.75, 0))
                        .border(0))
        return bar_panel, input_panel, output_panel

    def _delete_io_panels(self):
        """Remove the column from the engine (one removal: what lies in the
        super panel goes with it) and start over with a new, unsent one."""
        self._initialize()

    def _generate_io_panels(self, panel_count, panel_height=0.2):
        """Send the super panel and `panel_count` io panels stacked from the
        top, each with its three sub-panels; place (unsent) the display
        objects of each in its sub-panels."""
        self.super_panel.update()
        for name in _PANEL_LISTS + _TEXT_LISTS + ("all_ktxt_input",
                                                  "all_images",
                                                  "all_time_ktxt"):
            setattr(self, name, [])
        panel_pos_y = 1.0
        for _ in range(0, panel_count):
            panel_pos_y -= panel_height
            io_panel = (self.kcontext.panel("io_panel", width=1,
                                            height=panel_height,
                                            screen_y=panel_pos_y,
                                            has_border=False)
                        .remove_background().send_to(self.super_panel)
                        .update())
            bar_panel, input_panel, output_panel = self._panel_initialization()
            for sub_panel in (bar_panel, input_panel, output_panel):
                sub_panel.send_to(io_panel).update()
            self.all_panel_io.append(io_panel)
            self.all_panel_bar.append(bar_panel)
            self.all_panel_input.append(input_panel)
            self.all_panel_output.append(output_panel)

            (ktxt_1, ktxt_2, ktxt_3, ktxt_4, ktxt_5, ktxt_target,
             ktxt_prediction, ktxt_output, time_ktxt, kimg,
             ktxt_input) = self._metric_initialization()
            texts = (ktxt_1, ktxt_2, ktxt_3, ktxt_4, ktxt_5, ktxt_target,
                     ktxt_prediction, ktxt_output)
            self.all_time_ktxt.append(time_ktxt)
            for name, ktxt in zip(_TEXT_LISTS, texts):
                getattr(self, name).append(ktxt)
            self.all_ktxt_input.append(ktxt_input)
            self.all_images.append(kimg)

            kimg.send_to(input_panel)
            for ktxt in texts:
                ktxt.send_to(output_panel)
            time_ktxt.send_to(bar_panel)
            ktxt_input.send_to(bar_panel)

    def _ensure_io_panels(self):
        if not self.panels_were_created:
            self._generate_io_panels(panel_count=1, panel_height=0.2)
            self.panels_were_created = True

    def _show_sample(self, picture, scale, position, names, probability,
                     target, index, separator, announce=False):
        """Write one sample into io panel 0 and send its objects: picture,
        headings, the best lines (empty past the last class), target, index.

        `names` are the ranked class keys, best first.  The lines are made
        before anything is sent.
        """
        lines = _rules.top_lines(names, probability, _rules.TOP_K, separator)
        color = _rules.first_line_color(names[0], target)
        self._ensure_io_panels()
        (self.all_images[0].scale(scale, scale, scale).position(*position)
         .update(data=picture))
        if announce:
            print("This is top prediction", str(names[0]))
        self.all_ktxt_prediction[0].text("PREDICTED").update()
        self.all_ktxt_1[0].text(lines[0]).color(color).update()
        for name, line in zip(_TEXT_LISTS[1:5], lines[1:]):
            getattr(self, name)[0].text(line).update()
        self.all_ktxt_output[0].text("TARGET").update()
        self.all_ktxt_target[0].text(_rules.target_text(target)).update()
        self.all_time_ktxt[0].text("#" + str(index)).update()

    # Keras --------------------------------------------------------------

    def keras_training(self, data, data_id, classes,
                       model_type="classification", model_name="keras_model",
                       validation_split=0.2, batch_size=8, epochs=1,
                       verbose=1):
        """Train the Keras classifier one epoch at a time; after each, show
        the model in the engine with training sample epoch % len(data) as
        its input.  `model_name` names the ONNX file the model is converted
        to (".onnx" added when missing; None keeps it in memory).  Returns
        the model, or None for a model type other than classification
        (nothing is trained then)."""
        if model_type.upper() != "CLASSIFICATION":
            return None
        if range(epochs):  # the epochs convert
            require("keras_training",
                    models=("tensorflow", "tf2onnx", "onnx"))
        _rules.check_keras_model("keras_training", self.model)
        _rules.check_keras_arrays("keras_training", data, data_id)
        _rules.check_labels("keras_training", "data_id", data_id)
        turns = range(0, epochs)
        if turns:
            _rules.check_model_fits(self.kmodel, self.model,
                                    _rules.keras_onnx_path(model_name))
        for i in turns:
            self.model.fit(data, data_id, batch_size=batch_size,
                           verbose=verbose,
                           validation_split=validation_split, shuffle=True)
            self._send_keras_model(model_name, data[[i % len(data)]])
        return self.model

    def keras_inference(self, test_data, test_data_id, image_table,
                        model_name="keras_model", verbose=1,
                        debug_data_index=0):
        """Run the Keras classifier on sample `debug_data_index` (negative
        counts from the end) and show it: the model with the sample as its
        input, the picture, the best classes and the target.  `model_name`
        is as for `keras_training`.  `test_data_id` holds integer class ids
        or one-hot rows; `image_table` is a mapping whose keys, in order,
        name the classes.  A model with one output scores class 1
        (threshold 0.5): P(class 1) when a sigmoid makes the output, else
        its logit, as the model's conversion shows (a loss with
        from_logits=True makes it a logit).  A subclassed model, which
        declares no inputs, is converted with the signature of the sample;
        a model too large for one of the engine's frames is sent by the
        path of its ONNX file (see `Model.keras`).  Arguments are checked
        before anything is sent.
        Returns the model."""
        caller = "keras_inference"
        require(caller, models=("tensorflow", "tf2onnx", "onnx"))
        index = _rules.check_index(caller, debug_data_index)
        _rules.check_keras_model(caller, self.model, image=True)
        _rules.check_keras_arrays(caller, test_data, test_data_id)
        _rules.check_labels(caller, "test_data_id", test_data_id)
        labels = _rules.class_ids(test_data_id)
        position = _sample_position(index, len(test_data), "test_data")
        batch = test_data[[position]]
        scores = _rules.keras_scores(
            _rules.keras_predict_batch(self.model, batch))
        _rules.check_class_table(caller, image_table,
                                 _rules.class_count(scores[0]),
                                 labels[position])
        view = self._keras_view(model_name, batch)
        logits = None
        if _rules.one_output(scores):
            # Read from the conversion, before the send lets it go.
            logits = _rules.keras_output_is_logit(
                self.model, exported=view._pending_model())
        classes, probability = _rules.ranked(scores, logits, self.softmax)
        target = self.image_map([labels[position]], image_table)[0]
        # Every class of the table is ranked, so a table with more keys than
        # the model has scores fails here, before anything of the display.
        names = [self.image_map([classes[j]], image_table)[0]
                 for j in range(len(image_table))]
        view.inputs(np.asarray(batch, dtype=np.float32)).update()
        scale = _FIXED_IMAGE_HEIGHT / test_data.shape[2]
        # Pictures arrive as bytes 0..255, whatever their type.
        picture = np.squeeze(batch).astype(np.float32) / 255.0
        self._show_sample(picture, scale, _KERAS_PICTURE_POSITION, names,
                          probability, target, debug_data_index,
                          _KERAS_SEPARATOR, announce=True)
        return self.model

    def _send_keras_model(self, model_name, sample):
        (self._keras_view(model_name, sample)
         .inputs(np.asarray(sample, dtype=np.float32))
         .update())

    def _keras_view(self, model_name, sample):
        """The model object with the model converted, not yet sent: with a
        float32 signature with a free batch dimension, the model's own or
        (a subclassed model) the sample's."""
        return self.kmodel.keras(
            self.model,
            input_signature=_rules.keras_signature(self.model, sample),
            output_path=_rules.keras_onnx_path(model_name))

    # PyTorch ------------------------------------------------------------

    def pytorch_train(self, device, train_loader, optimizer, epochs,
                      loss_criteria, test_loader, classes,
                      model_name="pytorch_model", model_type="classification",
                      opset_version=12):
        """One training pass over `train_loader` (a line per batch and a
        summary), then `epochs` rounds of evaluation on `test_loader`,
        export to `model_name` and a send of the model object with one
        sample of the last training batch.  A model with one output scores
        class 1 (above 0.5; targets may be floats shaped (N,) or (N, 1)):
        P(class 1) when a sigmoid makes the output, else its logit, as the
        model traced once on the first batch shows (BCEWithLogitsLoss
        makes it a logit, BCELoss a probability); of a model that returns
        several outputs, the first is the classifier's, and of one that
        returns a dict, its "logits" entry (a dict without one is refused
        with ValueError before any training-mode pass or send: the model
        scores one sample of the first batch first, in evaluation mode,
        without gradients).  The export reaches the engine by the path of
        `model_name`, or as its bytes when the engine cannot open this
        machine's files: a model whose weights are over the engine's frame
        limit then (or with `model_name` None, an export in memory) is
        refused with ValueError before anything is trained or sent (see
        `Model.torch`).  Returns the model.
        Scores N x C x 1 x 1 are read as N x C and a flat N as one
        output per sample; scores over more than one axis, and batches
        that are not (inputs, target) pairs, are refused with ValueError
        before anything is trained or sent."""
        if model_type.upper() != "CLASSIFICATION":
            return self.model
        require("pytorch_train", models=("torch", "onnx") if epochs >= 1
                else ("torch",))
        import torch

        if epochs >= 1:
            _rules.check_model_fits(self.kmodel,
                                    _rules.torch_plain(self.model),
                                    model_name)
        batches, _ = _rules.torch_first_batch(self.model, train_loader,
                                              device)
        if epochs >= 1:
            _rules.check_loader_batches("pytorch_train", test_loader)
        reading = _rules.TorchReading(self.model, loss_criteria)
        self.model.train()
        train_loss = 0
        running_corrects = 0
        seen = 0
        for batch_idx, (data, target) in enumerate(batches):
            data = data.to(device)
            target = target.to(device)
            optimizer.zero_grad()
            output = _rules.first_output(self.model(data))
            loss = loss_criteria(output, reading.loss_target(output, target))
            batch_loss = loss.item()
            train_loss += batch_loss
            loss.backward()
            optimizer.step()
            labels = reading.labels(target)
            running_corrects += torch.sum(
                labels == reading.predicted(output, data)).item()
            seen += len(labels)
            print("\tTraining batch {} Loss: {:.6f}".format(batch_idx + 1,
                                                           batch_loss))
        # An empty loader ends the call here (batch_idx is unbound),
        # before the training-set lines.
        avg_loss = train_loss / (batch_idx + 1)
        # Over the samples the loader gave: a sampler may cover only part
        # of its dataset.
        train_acc = running_corrects / seen
        print("Training set: Average loss: {:.6f}".format(avg_loss))
        print("Training set: Average Accuracy: {:.6f}".format(train_acc))
        print("Training on", device)
        for epoch in range(1, epochs + 1):
            self.pytorch_test_loss(device, test_loader, loss_criteria)
            (self.kmodel.torch(_rules.torch_plain(self.model), inputs=data[:1],
                               name=model_name, opset_version=opset_version)
             .inputs(_rules.torch_numpy(data[[epoch % len(data)]]))
             .update())
        return self.model

    def pytorch_test_loss(self, device, test_loader, loss_criteria):
        """Evaluate the model over `test_loader`, print the validation line;
        returns (average batch loss, accuracy over the samples seen)."""
        require("pytorch_test_loss", models=("torch",))
        return _rules.pytorch_test_loss(self.model, device, test_loader,
                                        loss_criteria)

    def pytorch_inference(self, device, test_loader, loss_criteria,
                          image_table, model_name="pytorch_model",
                          debug_data_index=0, opset_version=12):
        """Evaluate the PyTorch classifier batch by batch and show, for
        every batch, its sample at `debug_data_index` (negative counts from
        the batch's end): the model with that input, the picture, the best
        classes and the target.  The model is exported to `model_name` once
        per call.  `image_table` is a mapping whose keys, in order, name the
        classes; a model with one output scores class 1 (threshold 0.5):
        P(class 1) when a sigmoid makes the output, else its logit, as the
        export shows (BCEWithLogitsLoss makes it a logit, BCELoss a
        probability); a model that returns several outputs is read by its
        first (a dict by its "logits" entry; one without is refused with
        ValueError).  Arguments are checked against the first batch before
        anything is sent.  The export reaches the engine by the path of
        `model_name`, or as its bytes when the engine cannot open this
        machine's files: a model whose weights are over the engine's frame
        limit then (or with `model_name` None, an export in memory) is
        refused with ValueError before anything is sent (see
        `Model.torch`).  Returns the model, in evaluation mode.
        Scores N x C x 1 x 1 are read as N x C and a flat N as one
        output per sample; scores over more than one axis, and batches
        that are not (inputs, target) pairs, are refused with ValueError
        before anything is sent."""
        caller = "pytorch_inference"
        require(caller, models=("torch", "onnx"))
        import torch

        debug_data_index = _rules.check_index(caller, debug_data_index)
        _rules.check_class_table(caller, image_table)
        _rules.check_model_fits(self.kmodel, _rules.torch_plain(self.model),
                                model_name)
        reading = _rules.TorchReading(self.model, loss_criteria)
        self.model.eval()
        test_loss = 0
        with torch.no_grad():
            batches, _ = _rules.torch_batches(caller, test_loader)
            for i, (inputs, target) in enumerate(batches):
                inputs = inputs.to(device)
                target = target.to(device)
                count = inputs.shape[0]
                output = _rules.first_output(self.model(inputs))
                if i == 0:
                    # Scores it cannot read are refused before a send.
                    scores = _rules.batch_scores(output)
                    _sample_position(debug_data_index, count,
                                     "the first batch")
                    _rules.check_class_table(
                        caller, image_table, _rules.class_count(scores[0]),
                        reading.labels(target).cpu().numpy())
                    # Always this model: a file left at model_name may hold
                    # another one.
                    self.kmodel.torch(_rules.torch_plain(self.model),
                                      inputs=inputs[:1], name=model_name,
                                      opset_version=opset_version)
                    if reading.single(output):
                        # Read from the export, before the send lets it go.
                        reading.exported(self.kmodel._pending_model())
                test_loss += loss_criteria(
                    output, reading.loss_target(output, target)).item()
                position = (debug_data_index if debug_data_index >= 0
                            else count + debug_data_index)
                if not 0 <= position < count:
                    continue  # a shorter batch without the shown sample
                self.kmodel.inputs(_rules.torch_numpy(
                    inputs[position:position + 1])).update()
                # Only the shown sample is ranked, from its row of the
                # batch's scores.
                row = _rules.batch_scores(output)[position:position + 1]
                classes, probability = _rules.rank(
                    reading.probabilities(
                        row, inputs[position:position + 1]),
                    _rules.torch_numpy(row))
                target_key = self.image_map(
                    [_rules.class_id(target.data[position])], image_table)[0]
                names = _rules.top_names(classes, image_table, _rules.TOP_K,
                                         self.image_map)
                picture = _rules.torch_numpy(inputs[position]).transpose(
                    1, 2, 0)
                self._show_sample(picture, _FIXED_IMAGE_HEIGHT / inputs.shape[2],
                                  _TORCH_PICTURE_POSITION, names, probability,
                                  target_key, debug_data_index,
                                  _TORCH_SEPARATOR)
        return self.model


def _sample_position(index, count, where):
    """Position of sample `index` among `count`; negative counts from the
    end.  Raises IndexError for one outside -count .. count-1."""
    if not -count <= index < count:
        raise IndexError(
            "debug_data_index {} is out of range for {} of {} samples"
            .format(index, where, count))
    return index + count if index < 0 else index
