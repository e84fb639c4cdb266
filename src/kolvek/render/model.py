"""The model object: an ONNX model for the engine, its inputs, switches and
per-node explanation previews.

The model's path or bytes, its inputs and its previews go out with exactly one
send; the switches stay in the payload and travel with every send.  The onnx,
PyTorch and TensorFlow libraries load inside the operations that need them.
"""
import contextlib
import enum
import io
import os
import re
import sys
import warnings

import numpy as np

from kolvek._extras import require
from kolvek.render import _args
from kolvek.render.kobj import Kobj, chained
from kolvek.tap_node_outputs import tap_node_outputs
from kolvek.array_codec import npy_bytes
from kolvek.proto.onnx_wire import Xai_dict
from kolvek.socket import *  # noqa: F401,F403  (scene modules load the socket layer)

__all__ = ["Model"]

_INPUTS_REFUSED = ("inputs must be a string to a numpy file, a numpy array or "
                   "a dictionary of numpy arrays")
_MODEL_REFUSED = ("model type of {} is not supported, must be string "
                  "(.onnx filepath)")

# Bytes fields of the payload, as paths from the envelope.
_ONNX_BYTES = ("onnx", "onnx_bytes")
_NP_BYTES = ("onnx", "np_bytes")
_DICT_ARRAYS = ("onnx", "dict_inputs", "np_array")
_PREVIEWS = ("onnx", "xai_dict")


class Model(Kobj):
    """A model in the engine: its ONNX graph, inputs, switches and previews."""

    class Verbosity(enum.Enum):
        """Log level of the engine while it runs the model."""
        DEFAULT = "default"
        TRACE = "trace"
        DEBUG = "debug"
        INFO = "info"
        WARNING = "warning"
        ERROR = "error"
        FATAL = "fatal"

    def __init__(self, nsocket, visualize_inputs=False):
        Kobj.__init__(self, nsocket, "Onnx")
        payload = self._proto.onnx
        payload.visualize_inputs = visualize_inputs
        payload.execute_model = True
        payload.verbosity = Model.Verbosity.DEFAULT.value
        payload.hierarchical_layout = True
        self.set_output_toggle(True)
        self.remote = False

    def _clear_data(self):
        payload = self._proto.onnx
        for field in ("onnx_filepath", "numpy_filepath", "onnx_bytes",
                      "np_bytes", "numpy_filepaths", "xai_dict",
                      "dict_inputs"):
            payload.ClearField(field)
        self._drop_aside(("onnx",))

    def update(self, inputs=None):
        """Send the model object, taking `inputs` first when given."""
        if inputs is not None:
            self.inputs(inputs)
        return Kobj.update(self)

    # Model sources -------------------------------------------------------

    @chained
    def onnx(self, model, run_model_check=False):
        """Load an ONNX model: a .onnx path, an io.BytesIO or a model message."""
        self.model(model, run_model_check=run_model_check, overwrite_onnx=False)

    @chained
    def tensorflow(self, sess, inputs, outputs,
                   names=("saved_model.ckpt", "tensorflow_model.onnx"),
                   run_model_check=False):
        """Convert the graph of a TensorFlow 1 session through a checkpoint.

        `inputs` and `outputs` are tensor names ("node:port"); `names` is the
        checkpoint prefix and the ONNX file to write.
        """
        require("Model.tensorflow", models=("tensorflow", "tf2onnx"))
        import subprocess
        import tensorflow as tf

        checkpoint, onnx_path = names[0], names[1]
        # The TF1 saver works on the session's graph, not in eager mode.
        with sess.graph.as_default():
            tf.compat.v1.train.Saver().save(sess, checkpoint)
        argv = [sys.executable, "-m", "tf2onnx.convert",
                "--checkpoint", checkpoint + ".meta",
                "--inputs", ",".join(inputs),
                "--outputs", ",".join(outputs),
                "--output", onnx_path]
        # A file left by an earlier run must not pass for this run's result.
        try:
            os.remove(onnx_path)
        except FileNotFoundError:
            pass
        result = subprocess.run(argv, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        if result.returncode != 0:
            raise RuntimeError(
                "tf2onnx could not convert checkpoint {!r} (exit status {}):\n{}"
                .format(checkpoint, result.returncode, result.stderr))
        # The converter logs to its error stream; let the caller see it.
        sys.stderr.write(result.stderr)
        if not os.path.isfile(onnx_path):
            raise RuntimeError(
                "tf2onnx reported success but wrote no {!r}".format(onnx_path))
        self.model(onnx_path, run_model_check=run_model_check)

    @chained
    def keras(self, model, input_signature=None, opset=13,
              output_path="keras_model.onnx", run_model_check=False):
        """Convert a Keras model with tf2onnx; it travels as bytes.

        `input_signature` is a tf.TensorSpec, an example numpy array, or a
        list or tuple of them; without one, each model input becomes a
        float32 spec of its shape with a free batch dimension.

        A model too large to travel inside one of the engine's frames (its
        --max-frame, less an eighth kept for the inputs) goes by the path
        of the file written at `output_path` instead, which the engine
        opens.  Where that cannot be (the engine cannot open this
        machine's files, or `remote` is set; or `output_path` is None), a
        model whose weights alone are over the frame limit is refused with
        ValueError before the conversion starts, and a converted model
        that turns out over it with ValueError after the conversion, the
        payload untouched.

        A conversion needs about six times the model's weights of memory;
        MemoryError says so, before anything starts, when that is not
        available.  A result that is not valid ONNX (operators the
        converter left unconverted) gives one RuntimeWarning naming them.
        The converter's log goes to the "kolvek.keras_onnx" logger at
        DEBUG level.
        """
        require("Model.keras", models=("tensorflow", "tf2onnx", "onnx"))
        import tensorflow as tf
        from kolvek.render import _keras_onnx

        if output_path is not None:
            output_path = os.fspath(output_path)
        by_path = self._check_fits(model, output_path)
        if input_signature is None:
            signature = _default_signature(model, tf)
        else:
            signature = _as_signature(input_signature, tf)
        onnx_model, _ = _keras_onnx.convert(
            _convertible(model), signature, opset=opset)
        # Serialised once: the check, the file and the payload share the
        # bytes (the converter's own writing serialises again, which for
        # VGG16 added 1.7 GB to the peak).
        serialized = onnx_model.SerializeToString()
        _keras_onnx.check(onnx_model, serialized)
        del onnx_model
        if output_path is not None:
            _write_model(output_path, serialized)
        if by_path and not self._fits_a_frame(len(serialized)):
            del serialized
            # The file the converter wrote holds the same model.
            self.model(output_path, run_model_check)
            return
        self._refuse_oversized(model, len(serialized), by_path,
                               "converted bytes")
        self.model(_Serialized(serialized), run_model_check)

    def _check_fits(self, model, path):
        """ValueError, before any work, when the weights of `model` (a
        Keras model or a PyTorch module) alone are over the engine's frame
        limit and it cannot go by the path of the file `path` it is to be
        written to (None: it stays in memory); returns whether it may go
        by that path."""
        by_path = path is not None and self._engine_opens_files()
        self._refuse_oversized(model, _weight_bytes(model), by_path,
                               "weights")
        return by_path

    def _path_when_large(self, model, path):
        """None (the model is converted in memory and travels as bytes)
        unless it may be too large to travel inside one of the engine's
        frames and the engine opens this machine's files: then `path`, the
        file it is written to and sent by.  Judged from the weights of
        `model`, with room to spare, before the conversion."""
        if (not self._engine_opens_files()
                or self._fits_a_frame(2 * _weight_bytes(model))):
            return None
        return path

    def _engine_opens_files(self):
        """Whether a model may be sent by the path of a file here."""
        return not (self.socket.remote() or self.remote)

    def _fits_a_frame(self, size):
        """Whether a model of `size` bytes may travel inside an envelope:
        the engine's frame limit (when known) less an eighth, kept for the
        inputs and the other fields that go with the model."""
        limit = self._frame_limit()
        return limit is None or size <= limit - limit // 8

    def _frame_limit(self):
        # A socket of another kind may not know the engine's limit.
        ask = getattr(self.socket, "max_frame", None)
        return None if ask is None else ask()

    def _refuse_oversized(self, model, size, by_path, what):
        """ValueError when a model of about `size` bytes cannot reach the
        engine: over its frame limit, and not to be sent by path."""
        limit = self._frame_limit()
        if by_path or limit is None or size <= limit:
            return
        keras = not _is_torch_module(model)
        if self._engine_opens_files():
            remedy = ("give {}, a file the engine then opens by "
                      "path".format("output_path" if keras else "name"))
        else:
            remedy = ("the engine cannot open this machine's files (it is "
                      "remote{}), so the model can travel only as bytes: "
                      "start the engine with a larger --max-frame, or on "
                      "this machine".format(
                          "" if self.socket.remote()
                          else ", as the model object's `remote` says"))
        raise ValueError(
            "{}: model {!r} is {} bytes of {} ({:.1f} MiB), over the "
            "frame limit of the kolvek engine at {} (its --max-frame, {} "
            "bytes): {}".format(
                "keras" if keras else "torch",
                getattr(model, "name", type(model).__name__), size, what,
                size / 2**20, getattr(self.socket, "address", "?"), limit,
                remedy))

    @chained
    def torch(self, model, inputs, name="torch_model.onnx",
              run_model_check=False, opset_version=12, input_names=None,
              output_names=None):
        """Export a PyTorch module to ONNX (a file, or memory when `name` is
        None) and take its example inputs as the model's inputs.

        A file goes to the engine by its path, or as its bytes when the
        engine cannot open this machine's files (see `model`).  A model
        that would travel as bytes over the engine's frame limit is
        refused with ValueError: before the export when its weights alone
        are over it, else after the export, the payload untouched.
        """
        require("Model.torch", models=("torch", "onnx"))
        import torch

        by_path = self._check_fits(
            model, name if isinstance(name, str) else None)
        if name is None:
            name = io.BytesIO()
        with warnings.catch_warnings():
            # The TorchScript exporter is chosen on purpose: it keeps the
            # opsets and node names ("/0/Conv") that dashboards rely on.
            warnings.filterwarnings(
                "ignore", message=".*legacy TorchScript-based ONNX export",
                category=DeprecationWarning)
            warnings.filterwarnings(
                "ignore", category=DeprecationWarning, module=r"torch\.onnx")
            # The exporter hands every module its root's mode back, which
            # would wake a sub-module the caller keeps in eval (a frozen
            # BatchNorm): each module gets its own mode back instead.
            modes = ([(module, module.training) for module in model.modules()]
                     if isinstance(model, torch.nn.Module) else [])
            first_opset = opset_version
            try:
                while True:
                    retry = []
                    with _native_stdout_kept_unless(retry):
                        try:
                            torch.onnx.export(model, inputs, name,
                                              opset_version=opset_version,
                                              input_names=input_names,
                                              output_names=output_names,
                                              dynamo=False)
                        except torch.onnx.errors.UnsupportedOperatorError \
                                as error:
                            # An operator newer than the asked opset
                            # (attention needs 14): the lowest that has it.
                            needed = _opset_needed(error)
                            if needed is None or needed <= opset_version:
                                raise
                            retry.append(error)
                            refused, opset_version = error, needed
                    if not retry:
                        break
            finally:
                for module, mode in modes:
                    module.training = mode
        if opset_version != first_opset:
            warnings.warn(_OPSET_RAISED.format(
                _refused_operator(refused), first_opset, opset_version),
                RuntimeWarning, stacklevel=3)
        if not by_path:
            self._refuse_oversized(model, _export_size(name), False,
                                   "exported bytes")
        self.model(model=name, run_model_check=run_model_check)
        # numpy has no bfloat16: such inputs go as float32.
        from kolvek._board_rules import torch_numpy
        if isinstance(inputs, (list, tuple)):
            self.inputs({str(i): torch_numpy(tensor)
                         for i, tensor in enumerate(inputs)})
        else:
            self.inputs(torch_numpy(inputs))

    @chained
    def model(self, model=None, run_model_check=False,
              expose_onnx_outputs=False, overwrite_onnx=False,
              overwrite_conv_names=False):
        """Put a model into the payload: a .onnx path (sent as its path, or as
        its contents when the engine is remote), an io.BytesIO, or an object
        with SerializeToString (an onnx model message)."""
        payload = self._proto.onnx
        if isinstance(model, str):
            path = _args.path(self, "model", "model", model)
            if expose_onnx_outputs:
                run_checker = bool(run_model_check
                                   or getattr(self, "_run_checker", False))
                path = tap_node_outputs(
                    path, overwrite_onnx, run_checker=run_checker,
                    overwrite_conv_names=overwrite_conv_names)
            if self.socket.remote() or self.remote:
                require("Model.model", models=("onnx",))
                import onnx
                self._put_bytes(_ONNX_BYTES,
                                onnx.load(path).SerializeToString())
            else:
                payload.onnx_filepath = path
        elif isinstance(model, io.BytesIO):
            self._put_bytes(_ONNX_BYTES, model.getvalue())
        elif model is None:
            pass
        else:
            try:
                serialized = model.SerializeToString()
            except Exception:
                print(_MODEL_REFUSED.format(type(model)))
            else:
                self._put_bytes(_ONNX_BYTES, serialized)

    def _pending_model(self):
        """The model the next send carries: (its path, its bytes), either
        of them empty."""
        return self._proto.onnx.onnx_filepath, self._bytes_value(_ONNX_BYTES)

    def prep_model_for_onnx_runtime(self, overwrite=False,
                                    run_model_validity_checker=False,
                                    verbose=False, overwrite_conv_names=False):
        """Expose the node outputs of the model path waiting to be sent.

        Returns the rewritten model's path, or "" when no path is waiting.
        """
        path = self._proto.onnx.onnx_filepath
        if not path:
            return ""
        new_path = tap_node_outputs(
            path, overwrite, run_checker=run_model_validity_checker,
            verbose=verbose, overwrite_conv_names=overwrite_conv_names)
        self.model(new_path)
        return new_path

    # Inputs and previews -------------------------------------------------

    @chained
    def inputs(self, inputs=None):
        """The model's input: a .npy/.npz path, an array, or a dict of arrays."""
        payload = self._proto.onnx
        if isinstance(inputs, str):
            payload.numpy_filepath = _args.path(self, "inputs", "inputs",
                                                inputs)
        elif isinstance(inputs, np.ndarray):
            self._put_bytes(_NP_BYTES, npy_bytes(inputs))
        elif isinstance(inputs, dict):
            # Every entry is checked and encoded before any is kept.
            scratch = Xai_dict()
            images = []
            for key, value in inputs.items():
                _args.put(self, "inputs", "inputs", "a dict with text keys",
                          scratch, "node_name", key)
                images.append(npy_bytes(value))
            if not images:
                return  # an empty dictionary writes nothing
            payload.dict_inputs.key.extend(inputs.keys())
            for image in images:
                self._put_bytes(_DICT_ARRAYS, image, b"", "np_array")
        elif inputs is None:
            pass
        else:
            print(_INPUTS_REFUSED)

    def xai_previews(self, name_preview_pairs, xai_type, clearfields=False):
        """Attach one picture per graph node, made by the algorithm `xai_type`.

        Nothing is sent; the next `update()` carries the previews.
        """
        # Every preview is checked and encoded before any is kept.
        previews = []
        for name in name_preview_pairs:
            entry = Xai_dict()
            _args.put(self, "xai_previews", "name_preview_pairs",
                      "a dict with text keys", entry, "node_name", name)
            _args.put(self, "xai_previews", "xai_type", "a text", entry,
                      "type", xai_type)
            picture = np.flipud(name_preview_pairs[name])
            previews.append((npy_bytes(picture), entry.SerializeToString()))
        for image, entry in previews:
            self._put_bytes(_PREVIEWS, image, entry, "preview_data")

    # Switches ----------------------------------------------------------

    @chained
    def execute_model(self, execute_model=True):
        """Whether the engine runs an inference pass."""
        _args.put(self, "execute_model", "execute_model", "True or False",
                  self._proto.onnx, "execute_model", execute_model)

    @chained
    def visualize_inputs(self, visualize=True):
        """Whether the engine shows the inputs when they are loaded."""
        _args.put(self, "visualize_inputs", "visualize", "True or False",
                  self._proto.onnx, "visualize_inputs", visualize)

    @chained
    def run_model_checker(self, run_checker=True):
        """Run the ONNX checker whenever node outputs are exposed."""
        self._run_checker = run_checker

    @chained
    def disable_gpu(self, disable=True):
        """Run inference on the CPU (deprecated runtime only)."""
        _args.put(self, "disable_gpu", "disable", "True or False",
                  self._proto.onnx, "disable_gpu", disable)

    @chained
    def use_hierarchical_layout(self, use_hierarchical=True):
        """Lay the graph out in layers instead of the basic layout."""
        _args.put(self, "use_hierarchical_layout", "use_hierarchical", "True or False",
                  self._proto.onnx, "hierarchical_layout", use_hierarchical)

    @chained
    def use_deprecated_runtime(self, use_deprecated=False):
        """Infer on the deprecated LibTorch runtime instead of ONNX Runtime."""
        _args.put(self, "use_deprecated_runtime", "use_deprecated", "True or False",
                  self._proto.onnx, "use_deprecated", use_deprecated)

    @chained
    def set_verbosity(self, verbosity=Verbosity.DEFAULT):
        """Engine log level while it runs the model: a `Model.Verbosity`."""
        if not isinstance(verbosity, Model.Verbosity):
            raise _args.refused(self, "set_verbosity", "verbosity",
                                "a member of Model.Verbosity", verbosity)
        self._proto.onnx.verbosity = verbosity.value

    @chained
    def set_output_toggle(self, state=True):
        """Whether every node keeps its output data by default."""
        _args.put(self, "set_output_toggle", "state", "True or False",
                  self._proto.onnx, "set_output_toggle", state)


_OPSET_RAISED = ("torch: operator {} cannot be exported at ONNX opset {}; "
                 "the model is exported at opset {}")


@contextlib.contextmanager
def _native_stdout_kept_unless(dropped):
    """File descriptor 1 goes to a file meanwhile, and what was printed
    there is written out after, unless `dropped` has become true: the
    exporter prints its whole graph when it refuses an operator, which a
    retry at another opset makes moot."""
    from kolvek._native_output import native_output_caught

    written = []
    try:
        with native_output_caught(1, sys.stdout) as written:
            yield
    finally:
        if not dropped:
            data = memoryview(b"".join(written))
            while data:
                data = data[os.write(1, data):]


def _write_model(path, data):
    """The converted model to `path`, whole (a reader never finds it half
    written), its directory made when missing, as the converter does."""
    from kolvek._files import write_whole

    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    write_whole(path, data, sync=False, new_mode=0o666)


def _is_torch_module(model):
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(model, torch.nn.Module)


def _weight_bytes(model):
    """Bytes of the weights of a Keras model or a PyTorch module (its
    parameters and buffers, each once), read from their shapes."""
    if not _is_torch_module(model):
        from kolvek.render._keras_onnx import weight_bytes
        return weight_bytes(model)
    tensors = {id(t): t for t in model.parameters()}
    tensors.update((id(t), t) for t in model.buffers())
    return sum(t.numel() * t.element_size() for t in tensors.values())


def _export_size(name):
    """Bytes of an export: in memory (a byte buffer) or in the file
    `name`; 0 for a file object of another kind, which is not asked."""
    if isinstance(name, io.BytesIO):
        return name.getbuffer().nbytes
    if isinstance(name, str):
        return os.path.getsize(name)
    return 0


def _opset_needed(error):
    found = re.search(r"added in version (\d+)", str(error))
    return int(found.group(1)) if found else None


def _refused_operator(error):
    found = re.search(r"operator '([^']+)'", str(error))
    return found.group(1) if found else "?"


class _Serialized:
    """A model already serialised, taken by `model` as a model message."""

    def __init__(self, data):
        self._data = data

    def SerializeToString(self):
        return self._data


def _as_signature(input_signature, tf):
    # tf2onnx takes a list or tuple of TensorSpecs; an example array stands
    # for a spec of its own shape and type.
    def spec(item):
        if isinstance(item, np.ndarray):
            return tf.TensorSpec(item.shape, tf.as_dtype(item.dtype))
        return item

    if isinstance(input_signature, (list, tuple)):
        return tuple(spec(item) for item in input_signature)
    return (spec(input_signature),)


def _model_inputs(model):
    try:
        return list(model.inputs or ())
    except (AttributeError, ValueError):
        return []  # a subclassed or unbuilt model has no symbolic inputs


def _default_signature(model, tf):
    inputs = _model_inputs(model)
    if not inputs:
        raise ValueError(
            "keras: the model has no defined inputs to derive an input "
            "signature from; build it or pass input_signature")
    specs = []
    for tensor in inputs:
        shape = (None,) + tuple(tensor.shape[1:])
        specs.append(tf.TensorSpec(shape, tf.float32, name=_layer_name(tensor)))
    return tuple(specs)


def _layer_name(tensor):
    history = getattr(tensor, "_keras_history", None)
    operation = getattr(history, "operation", None)
    return getattr(operation, "name", None)


def _convertible(model):
    # tf2onnx finds a Keras model's outputs through `output_names`, which
    # Keras 3 gives functional models but not Sequential ones; a functional
    # view over the same layers converts alike.
    if hasattr(model, "output_names"):
        return model
    inputs = _model_inputs(model)
    try:
        outputs = list(model.outputs or ())
    except (AttributeError, ValueError):
        outputs = []
    if not inputs or not outputs:
        return model
    import keras
    if not isinstance(model, keras.Model):
        return model
    return keras.Model(inputs[0] if len(inputs) == 1 else inputs,
                       outputs[0] if len(outputs) == 1 else outputs,
                       name=model.name)
