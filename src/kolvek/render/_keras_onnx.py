"""Keras to ONNX through tf2onnx: within a bounded memory, with the
converter's log kept off the console, and with its result checked.

Left to itself the converter needs about fifty times the model's weights:
TensorFlow's graph optimiser copies every constant several times over, and
tf2onnx deep-copies the whole graph before each of its optimisers, leaves
each copy to the cycle collector, and appends a fresh copy of every tensor
to each node's message at every pass (a message's memory is only freed
with the message).  Here the large constants are set aside while
TensorFlow optimises the graph and handed back when tf2onnx reads them,
the dropped graph copies are collected as they fall, and each node gets a
new message at every pass.  What comes out computes what the plain
conversion's graph does, with the same operators; only a convolution
whose batch normalisation is folded into it keeps its own name (tf2onnx
folds the pair, not TensorFlow, which named the node after the
normalisation).

Grouped convolutions and float16 means (mixed precision's global pooling),
which Keras compiles with XLA on the CPU, are traced without it, so that
they become Conv and ReduceMean nodes rather than opaque calls; Erfc
(exact GELU) becomes 1 - Erf.
"""
import collections
import contextlib
import gc
import logging
import os
import sys
import threading
import warnings

import numpy as np

__all__ = ["convert", "check", "weight_bytes", "need_bytes"]

LOG = logging.getLogger("kolvek.keras_onnx")

# Weights above this size stay out of TensorFlow's optimiser; the small
# ones (per-channel scales) are still folded by it.
LARGE_CONSTANT = 1 << 16
# What a conversion adds to the process's memory at its peak: a multiple
# of the model's weights and a fixed part (measured rises: VGG16 5.3x,
# ResNet50 5.9x, ConvNeXtTiny 7.0x, MobileNetV2 121 MB for 14 MB).
PEAK_FACTOR = 6
PEAK_FIXED = 256 << 20

# Keras modules that wrap some ops in XLA-compiled functions.
_KERAS_XLA_MODULES = ("keras.src.backend.tensorflow.ops.nn",
                      "keras.src.backend.tensorflow.ops.numpy")
_lock = threading.RLock()
_erfc_registered = False


def weight_bytes(model):
    """Bytes of the model's weights, read from their shapes."""
    total = 0
    for weight in getattr(model, "weights", ()):
        shape = tuple(int(d) for d in weight.shape)
        total += int(np.prod(shape, dtype=np.int64)) * \
            np.dtype(str(getattr(weight.dtype, "name", weight.dtype))).itemsize
    return total


def _available_bytes():
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def need_bytes(weights):
    """Memory a conversion of a model with `weights` bytes of weights
    needs beyond what the process holds."""
    return weights * PEAK_FACTOR + PEAK_FIXED


def _check_room(model):
    """Refuse, before anything starts, a conversion that cannot fit."""
    weights = weight_bytes(model)
    need = need_bytes(weights)
    available = _available_bytes()
    if available is not None and need > available:
        raise MemoryError(
            "converting Keras model {!r} to ONNX needs about {:.1f} GB of "
            "memory (its {:.0f} MB of weights {} times over, and {:.0f} MB "
            "more), but only {:.1f} GB is available".format(
                getattr(model, "name", "?"), need / 2**30, weights / 2**20,
                PEAK_FACTOR, PEAK_FIXED / 2**20, available / 2**30))


def convert(model, signature, opset, output_path=None):
    """(ONNX model message, external storage) of tf2onnx's `from_keras`."""
    import tf2onnx

    _check_room(model)
    with _lock, _quiet_converter(), _collected_as_they_fall(), \
            _fresh_node_messages(), _constants_set_aside(), \
            _traced_without_xla():
        _register_erfc()
        return tf2onnx.convert.from_keras(
            model, signature, opset=opset, output_path=output_path,
            optimizers=_collecting_optimizers())


# -- the converter's log ------------------------------------------------------

class _Forward(logging.Handler):
    """Hands a converter record on to this module's logger at DEBUG."""

    def emit(self, record):
        if LOG.isEnabledFor(logging.DEBUG):
            LOG.debug("%s: %s", record.name, record.getMessage(),
                      exc_info=record.exc_info)


@contextlib.contextmanager
def _native_stderr_to_log():
    """TensorFlow's runtime writes its own lines (graph optimiser sessions,
    op warnings) straight to file descriptor 2: while the conversion runs
    they go to a file, and from there to the log."""
    from kolvek._native_output import native_output_caught

    failed = True
    written = []
    try:
        with native_output_caught(2, sys.stderr) as written:
            yield
        failed = False
    finally:
        text = b"".join(written).decode("utf-8", "replace")
        if text.strip():
            if failed:
                # A conversion that fails shows what the runtime said.
                sys.stderr.write(text)
                sys.stderr.flush()
            elif LOG.isEnabledFor(logging.DEBUG):
                LOG.debug("TensorFlow runtime:\n%s", text.rstrip())


@contextlib.contextmanager
def _quiet_converter():
    with _native_stderr_to_log(), _python_log_forwarded():
        yield


@contextlib.contextmanager
def _python_log_forwarded():
    handler = _Forward()
    saved = []
    for name in ("tf2onnx", "tensorflow"):
        logger = logging.getLogger(name)
        saved.append((logger, logger.handlers[:], logger.propagate))
        logger.handlers[:] = [handler]
        logger.propagate = False
    try:
        yield
    finally:
        for logger, handlers, propagate in saved:
            logger.handlers[:] = handlers
            logger.propagate = propagate


# -- memory -------------------------------------------------------------------

def _collect():
    """gc.collect(), with a Ctrl-C that lands in it raised when it is done.

    A collection runs finalizers and weakref callbacks, and Python prints
    and drops an exception raised inside them, KeyboardInterrupt too; so
    the interrupt is held meanwhile and handed to the handler after."""
    import signal

    if threading.current_thread() is not threading.main_thread():
        gc.collect()
        return
    held = []
    previous = signal.getsignal(signal.SIGINT)
    if previous is None or previous == signal.SIG_IGN:
        gc.collect()  # a handler set outside Python, or none to run
        return
    signal.signal(signal.SIGINT, lambda signum, frame: held.append(frame))
    try:
        gc.collect()
    finally:
        signal.signal(signal.SIGINT, previous)
    if held:
        if previous == signal.SIG_DFL:
            os.kill(os.getpid(), signal.SIGINT)
        else:
            previous(signal.SIGINT, held[0])


@contextlib.contextmanager
def _collected_as_they_fall():
    # Objects made before the conversion are frozen out of the collector,
    # so that the collections between optimisers only walk the new ones.
    freeze = gc.get_freeze_count() == 0
    if freeze:
        _collect()
        gc.freeze()
    try:
        yield
    finally:
        try:
            _collect()
        finally:
            if freeze:
                gc.unfreeze()
            _give_back()


def _give_back():
    """Return freed memory to the system (glibc keeps it otherwise)."""
    global _malloc_trim
    if _malloc_trim is None:
        try:
            import ctypes
            _malloc_trim = ctypes.CDLL("libc.so.6").malloc_trim
        except (OSError, AttributeError):
            _malloc_trim = False
    if _malloc_trim:
        _malloc_trim(0)


_malloc_trim = None


def _collecting_optimizers():
    from tf2onnx import optimizer

    def collecting(factory):
        def make():
            _collect()  # the graph copies the last optimisers dropped
            _give_back()
            return factory()
        return make

    return collections.OrderedDict(
        (name, collecting(factory))
        for name, factory in optimizer._get_optimizers().items())


@contextlib.contextmanager
def _fresh_node_messages():
    import onnx
    from tf2onnx import graph

    original = graph.Node.update_proto

    def update_proto(node, external_tensor_storage=None):
        old = node._op
        fresh = onnx.NodeProto()
        for field, value in old.ListFields():
            if field.name in ("input", "output", "attribute"):
                continue
            if isinstance(value, (str, bytes, int)):
                setattr(fresh, field.name, value)
            else:
                getattr(fresh, field.name).extend(value)
        node._op = fresh
        if node.is_const():
            # A constant becomes an initializer straight from its
            # attribute; a copy in its message would never be read.
            fresh.input.extend(node.input)
            fresh.output.extend(node.output)
            return None
        return original(node, external_tensor_storage)

    graph.Node.update_proto = update_proto
    try:
        yield
    finally:
        graph.Node.update_proto = original


class _SetAside(threading.local):
    values = None


_set_aside = _SetAside()


def _strip_large_constants(graph_def):
    """(graph without the large weights' contents, name -> contents).

    A stripped constant becomes a placeholder of its type and shape, which
    the optimiser cannot fold.  The graph is rebuilt rather than edited: a
    message gives memory back only when it goes."""
    from tensorflow.core.framework import graph_pb2

    stripped = graph_pb2.GraphDef()
    stripped.versions.CopyFrom(graph_def.versions)
    stripped.library.CopyFrom(graph_def.library)
    from tensorflow.core.framework import types_pb2

    # Weights only: TensorFlow reads integer constants (shapes, indices)
    # when it infers shapes, and an empty one would read as zeros.
    floats = {types_pb2.DT_HALF, types_pb2.DT_BFLOAT16, types_pb2.DT_FLOAT,
              types_pb2.DT_DOUBLE}
    values = {}
    for node in graph_def.node:
        if node.op == "Const" and not node.input and "value" in node.attr:
            tensor = node.attr["value"].tensor
            if tensor.dtype in floats and tensor.tensor_content and \
                    tensor.ByteSize() > LARGE_CONSTANT:
                values[node.name] = tensor.tensor_content
                placeholder = stripped.node.add()
                placeholder.name = node.name
                placeholder.op = "Placeholder"
                placeholder.device = node.device
                placeholder.attr["dtype"].type = tensor.dtype
                placeholder.attr["shape"].shape.CopyFrom(tensor.tensor_shape)
                continue
        stripped.node.add().CopyFrom(node)
    return stripped, values


def _restore_constants(graph_def, values):
    """The placeholders back as constants without contents (tf2onnx reads
    them from `values`); contents whose node the optimiser removed go."""
    kept = {}
    for node in graph_def.node:
        if node.op != "Placeholder" or node.name not in values:
            continue
        dtype = node.attr["dtype"].type
        shape = node.attr["shape"].shape
        node.op = "Const"
        tensor = node.attr["value"].tensor
        tensor.dtype = dtype
        tensor.tensor_shape.CopyFrom(shape)
        del node.attr["shape"]
        kept[node.name] = values[node.name]
    return kept


def _frozen_graph(func, input_names, output_names, large_model=False):
    """tf2onnx's freezing and optimising of the traced function, with the
    large constants kept out of both."""
    import tensorflow as tf
    from tensorflow.python.eager import context
    from tensorflow.python.framework import convert_to_constants as c2c
    from tf2onnx import tf_loader

    # Without rebuilding a function from the frozen graph: that copies
    # every constant twice more.
    if context.executing_eagerly():
        converter = c2c._FunctionConverterDataInEager
    else:
        converter = c2c._FunctionConverterDataInGraph
    data = converter(func=func, lower_control_flow=False,
                     aggressive_inlining=True)
    graph_def, _ = c2c._replace_variables_by_constants(converter_data=data)
    del data
    graph_def = tf_loader.fix_freezing_errors_part2(graph_def)
    graph_def, values = _strip_large_constants(graph_def)
    _give_back()
    with tf.Graph().as_default() as tf_graph:
        with tf_loader.tf_session(graph=tf_graph) as sess:
            tf.import_graph_def(graph_def, name="")
            input_names = tf_loader.inputs_without_resource(sess,
                                                            input_names)
            graph_def = tf_loader.tf_optimize(input_names, output_names,
                                              graph_def)
    _set_aside.values = _restore_constants(graph_def, values)
    return graph_def


@contextlib.contextmanager
def _constants_set_aside():
    from tf2onnx import convert as tf2onnx_convert
    from tf2onnx import tf_loader

    original_freeze = tf_loader.from_function
    original_process = tf2onnx_convert.process_tf_graph

    def process_tf_graph(*args, **kwargs):
        _give_back()
        values, _set_aside.values = _set_aside.values, None
        if values and kwargs.get("const_node_values") is None:
            kwargs["const_node_values"] = values
        return original_process(*args, **kwargs)

    tf_loader.from_function = _frozen_graph
    tf2onnx_convert.process_tf_graph = process_tf_graph
    try:
        yield
    finally:
        tf_loader.from_function = original_freeze
        tf2onnx_convert.process_tf_graph = original_process
        _set_aside.values = None


# -- what the plain conversion leaves unconverted ------------------------------

class _NoXla:
    """TensorFlow as Keras' backend sees it, but with XLA compilation
    turned into plain calls, so traced graphs keep the ops themselves."""

    def __init__(self, tf):
        self._tf = tf

    def __getattr__(self, name):
        return getattr(self._tf, name)

    def function(self, func=None, **kwargs):
        if kwargs.get("jit_compile"):
            return func if func is not None else (lambda f: f)
        return self._tf.function(func, **kwargs)


@contextlib.contextmanager
def _traced_without_xla():
    patched = []
    for name in _KERAS_XLA_MODULES:
        module = sys.modules.get(name)
        tf = getattr(module, "tf", None)
        if tf is not None and not isinstance(tf, _NoXla):
            module.tf = _NoXla(tf)
            patched.append((module, tf))
    try:
        yield
    finally:
        for module, tf in patched:
            module.tf = tf


def _register_erfc():
    global _erfc_registered
    if _erfc_registered:
        return
    from tf2onnx import utils
    from tf2onnx.handler import tf_op

    @tf_op("Erfc")
    class _Erfc:
        @classmethod
        def version_9(cls, ctx, node, **kwargs):
            # erfc(x) = 1 - erf(x)
            dtype = ctx.get_dtype(node.output[0])
            node.type = "Erf"
            one = ctx.make_const(
                utils.make_name(node.name + "_one"),
                np.array(1, dtype=utils.map_onnx_to_numpy_type(dtype)))
            sub = ctx.insert_new_node_on_output(
                "Sub", node.output[0], name=utils.make_name(node.name))
            ctx.replace_inputs(sub, [one.output[0], node.output[0]])
            ctx.set_dtype(sub.output[0], dtype)
            ctx.copy_shape(node.output[0], sub.output[0])

    _erfc_registered = True


# -- the result ---------------------------------------------------------------

def _nodes(graph):
    for node in graph.node:
        yield node
        for attribute in node.attribute:
            if attribute.HasField("g"):
                yield from _nodes(attribute.g)
            for sub in attribute.graphs:
                yield from _nodes(sub)


def check(model_proto, serialized):
    """One warning when the converted model is not valid ONNX, naming the
    operators the converter left unconverted; returns their counts."""
    import onnx

    unknown = collections.Counter(
        node.op_type for node in _nodes(model_proto.graph)
        if node.domain in ("", "ai.onnx")
        and not onnx.defs.has(node.op_type))
    problem = None
    try:
        onnx.checker.check_model(serialized)
    except Exception as error:  # the checker's own error types vary
        problem = str(error).strip().splitlines()[0] if str(error) else \
            type(error).__name__
    if unknown:
        names = ", ".join("{} x{}".format(op, count)
                          for op, count in sorted(unknown.items()))
        warnings.warn(
            "the converted Keras model is not valid ONNX: the converter "
            "left {} node{} of operators ONNX does not know ({}); the engine "
            "may fail to run it".format(
                sum(unknown.values()),
                "" if sum(unknown.values()) == 1 else "s", names),
            RuntimeWarning, stacklevel=4)
    elif problem is not None:
        warnings.warn("the converted Keras model is not valid ONNX: "
                      + problem, RuntimeWarning, stacklevel=4)
    return unknown
