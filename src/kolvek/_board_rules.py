"""Rules that the training, inference and explanation dashboards share.

Only numpy and the standard library load with this module; torch is
imported by the evaluation pass when it runs.

Scoring
    softmax(x)                      probabilities over every entry of x
    is_probability_row(scores)      entries all >= 0 and summing to 1
    probabilities(scores, softmax)  the row as it is when it already is one,
                                    else softmax(scores)
    rank(prob)                      (class ids, probabilities), best first
    postprocess(scores, softmax)    rank(probabilities(scores, softmax))
    image_map(classes, table, N)    keys of `table` at the first N ids
    keras_onnx_path(model_name)     the Keras conversion's file, or None

Top-k display
    top_names(classes, table, k, image_map)   keys of the best min(k, C)
    top_lines(names, prob, k, sep)            k lines, "" past the classes
    first_line_color(best, target)            MATCH_COLOR or MISS_COLOR
    target_text(key)                          what a text object can show

One-output (binary) classifiers
    sigmoid(x)                          1 / (1 + exp(-x)), without overflow
    output_is_logit(model, loss, example, exported)
                                        whether the one output is a logit,
                                        from the loss or the model's graph
    keras_output_is_logit(model, example, exported)
                                        the same with a Keras model's loss
    loss_says_logit(loss)               True / False, or None: no word
    graph_makes_logit(graph)            the rule on an ONNX graph
    exported_graph(exported)            nodes and outputs of an export
    binary_probability(scores, logits)  P(class 1) of each sample
    class_probabilities(scores, logits) one sample over its classes
    ranked(scores, logits)              (class ids, probabilities)
    one_output(scores)                  N x 1 (or a flat N), not N x C
    predicted_ids(scores, logits)       a class id per sample
    class_count(scores)                 classes a row of scores stands for

Arguments
    check_keras_model(caller, model, image)    one input; an image for
                                               the boards that show it
    check_labels(caller, name, labels)  integer ids or one-hot rows
    class_ids(labels)                   one integer id per sample
    class_id(label)                     one label as a plain id
    check_class_table(caller, table, classes, labels)
                                        a mapping naming every class
    check_index(caller, index)          debug_data_index is an integer
    check_finite(caller, picture)       no NaN or infinity
    check_class_names(caller, classes, count)
                                        one name for each class scored
    check_target_class(caller, target, count)
                                        the class to explain is scored

PyTorch models
    torch_plain(model)                  the module inside compile / DataParallel
    first_output(output)                the classifier's output of a tuple
                                        or of a dict ("logits")
    batch_scores(output)                a batch's scores as N x C
    score_width(shape)                  C of scores of that shape
    keras_first_output(outputs)         the first head of a Keras model
    keras_scores(outputs)               its scores as N x C
    torch_numpy(tensor)                 a tensor as numpy (bfloat16 as
                                        float32)
    torch_batch(caller, batch)          (inputs, target) of a loader's batch
    torch_batches(caller, loader)       a loader's batches, the first checked
    check_loader_batches(caller, loader)
                                        its first batch, checked ahead
    torch_class_count(model, example)   classes scored, from one sample
    torch_first_batch(model, loader, device)
                                        a training loader's batches with
                                        the model's output checked first
    TorchReading(model, loss)           how a batch's output is read

Inference
    keras_signature(model, batch)       the conversion's input signature
    data_signature(batch)               a signature made from the data
    check_model_fits(kmodel, model, path)
                                        the model can reach the engine
    check_keras_arrays(caller, data, data_id)
                                        TypeError unless both are arrays
    keras_predict_batch(model, batch)   one sample or one batch, silent
    keras_predict_dataset(model, data)  a whole data set, silent
    pytorch_test_loss(model, device, loader, loss_criteria)
                                        evaluation pass with its line
"""
import collections.abc
import numbers
import operator
import sys
import warnings
import weakref

import numpy as np

__all__ = [
    "TOP_K", "MATCH_COLOR", "MISS_COLOR", "VALIDATION_LINE",
    "softmax", "is_probability_row", "probabilities", "rank", "postprocess",
    "keras_onnx_path", "image_map", "top_names", "top_lines",
    "first_line_color", "target_text",
    "check_keras_arrays", "keras_predict_batch", "keras_predict_dataset",
    "pytorch_test_loss", "BINARY_THRESHOLD", "sigmoid", "loss_says_logit",
    "graph_makes_logit", "exported_graph", "output_is_logit",
    "keras_output_is_logit", "binary_probability",
    "class_probabilities", "ranked", "one_output", "predicted_ids",
    "class_count",
    "check_keras_model", "check_labels", "class_ids", "class_id",
    "check_class_table", "check_index", "check_finite", "torch_plain",
    "first_output", "TorchReading", "keras_signature", "data_signature",
    "check_class_names", "torch_class_count", "check_model_fits",
    "torch_first_batch", "check_target_class", "batch_scores", "score_width",
    "keras_first_output", "keras_scores", "torch_numpy", "torch_batch",
    "torch_batches", "check_loader_batches",
]

TOP_K = 5
# First prediction line: best class is the target / is not.
MATCH_COLOR = (0.6, 0.7, 0.24)
MISS_COLOR = (0.9, 0.3, 0.3)
VALIDATION_LINE = ("Validation set: Average loss: {:.6f}, "
                   "Accuracy: {}/{} ({:.0f}%)\n")


def softmax(x):
    """Probabilities over all entries of `x`, flattened, in x's float type."""
    x = x.reshape(-1)
    e_x = np.exp(x - np.max(x))
    return e_x / e_x.sum(axis=0)


def is_probability_row(scores):
    """True when the flattened scores are >= 0 and sum (np.isclose) to 1."""
    flat = scores.reshape(-1)
    if flat.size == 0:
        return False
    return bool(np.all(flat >= 0) and np.isclose(flat.sum(), 1))


def probabilities(scores, softmax=softmax):
    """The scores of one sample as probabilities (floats), flattened.

    A model that ends in its own softmax already gives probabilities;
    a second softmax would flatten them towards 1/C.  A row of integers
    (or booleans) that already is a distribution, a one-hot row for one,
    is shown as floats too.
    """
    if is_probability_row(scores):
        flat = scores.reshape(-1)
        if not np.issubdtype(flat.dtype, np.inexact):
            flat = flat.astype(np.float64)
        return flat
    return softmax(scores)


def rank(prob, scores=None):
    """(class ids, probabilities), both from the most probable down.

    Probabilities that underflowed to the same value (0.0) are ordered by
    `scores`, the raw scores they came from, when those are given.
    """
    prob = np.asarray(prob).reshape(-1)
    if scores is not None and np.size(scores) == prob.size:
        classes = np.lexsort((np.asarray(scores).reshape(-1), prob))[::-1]
    else:
        classes = np.argsort(prob)[::-1]
    return classes, prob[classes]


def postprocess(scores, softmax=softmax):
    """Rank one sample's scores; `softmax` is used only for raw scores."""
    return rank(probabilities(scores, softmax))


def keras_onnx_path(model_name):
    """Where a Keras model is converted to: `model_name` with ".onnx" added
    when it lacks it; None keeps the converted model in memory."""
    if model_name is None:
        return None
    path = str(model_name)
    return path if path.endswith(".onnx") else path + ".onnx"


def image_map(classes, image_table, N=1):
    """The keys of `image_table` at positions classes[0] .. classes[N-1]."""
    image_keys = list(image_table.keys())
    images = []
    for i in range(N):
        images.append(image_keys[classes[i]])
    return images


def top_names(classes, image_table, k=TOP_K, image_map=image_map):
    """Keys of the best min(k, C) classes, looked up one id at a time."""
    return [image_map([classes[r]], image_table)[0]
            for r in range(min(k, len(classes)))]


def top_lines(names, probability, k=TOP_K, sep=": "):
    """k display lines "name: prob"; lines past the last class are empty.

    The probability keeps numpy's own text (str of the scalar: 0.75, not
    np.float32(0.75)).
    """
    lines = [str(name) + sep + str(probability[r])
             for r, name in enumerate(names[:k])]
    return lines + [""] * (k - len(lines))


def first_line_color(best, target):
    """Colour of the best line: compares ids or keys, never text to key."""
    same = best is target or best == target
    return MATCH_COLOR if bool(same) else MISS_COLOR


def target_text(key):
    """A class key as a text object takes it: strings and real numbers
    (numpy scalars included) unchanged, anything else as its str()."""
    if isinstance(key, str):
        return key
    if isinstance(key, numbers.Real) and not isinstance(key, bool):
        return key
    return str(key)


def _is_array(value, sequences_too):
    if isinstance(value, np.ndarray) or hasattr(value, "__array__"):
        return True
    return sequences_too and isinstance(value, (list, tuple))


def check_keras_arrays(caller, data, data_id):
    """TypeError, naming `caller`, unless `data` is an array (numpy, or a
    tensor that converts to one) and `data_id` one or a list: the boards
    take single samples out of `data` by position, which a tf.data
    Dataset, a generator or a Keras PyDataset cannot give."""
    for name, value, sequences_too in (("data", data, False),
                                       ("data_id", data_id, True)):
        if not _is_array(value, sequences_too):
            raise TypeError(
                "{} expects {} as a numpy array with one sample per row, not "
                "{}: pass the samples and their labels as arrays (for a "
                "tf.data.Dataset, gather them first, for example with "
                "np.concatenate over its batches)".format(
                    caller, name, type(value).__name__))


def data_signature(batch):
    """The input signature of a Keras conversion made from the data the
    model is shown: one float32 spec of a sample's shape (`batch` holds
    samples along its first axis), with a free batch dimension."""
    import tensorflow as tf

    shape = (None,) + tuple(np.shape(batch)[1:])
    return [tf.TensorSpec(shape, tf.float32, name="input")]


def keras_signature(model, batch):
    """The input signature the boards convert a Keras model with: None for
    a model that declares its inputs (the model object derives the
    signature from them); the data's own (`data_signature`) for one that
    does not, a subclassed model, which knows its input only from what it
    is given."""
    from kolvek.render.model import _model_inputs

    return None if _model_inputs(model) else data_signature(batch)


def check_model_fits(kmodel, model, path):
    """ValueError, before any work, when the model object `kmodel` could
    not get `model` (Keras or PyTorch), converted to the file `path` (None:
    in memory), to the engine: see `Model.keras` and `Model.torch`.  A
    model object of another kind is not asked."""
    check = getattr(kmodel, "_check_fits", None)
    if check is not None:
        check(model, path)


def keras_predict_batch(model, batch):
    """Scores for one sample or one batch; Keras prints nothing.

    A model without `predict_on_batch` (not a Keras model) is asked
    through its own `predict`.
    """
    predict_on_batch = getattr(model, "predict_on_batch", None)
    if predict_on_batch is None:
        return model.predict(batch)
    return predict_on_batch(batch)


def keras_predict_dataset(model, data, batch_size=None):
    """Scores for a whole data set, without Keras' progress bar."""
    return model.predict(data, batch_size=batch_size, verbose=0)


def pytorch_test_loss(model, device, test_loader, loss_criteria):
    """Evaluate `model` over `test_loader`: (average batch loss, accuracy).

    Accuracy counts the samples the loader yielded, so a sampler over
    part of the data set or a dropped last batch does not dilute it.
    The model stays in evaluation mode; the grad mode is restored.
    Prints the validation line (and a blank line) unless the loader was
    empty, which raises ZeroDivisionError.
    """
    import torch

    reading = TorchReading(model, loss_criteria)
    model.eval()
    test_loss = 0
    correct = 0
    seen = 0
    with torch.no_grad():
        batch_count = 0
        for batch in test_loader:
            inputs, target = torch_batch("pytorch_test_loss", batch)
            batch_count += 1
            inputs = inputs.to(device)
            target = target.to(device)
            output = first_output(model(inputs))
            test_loss += loss_criteria(
                output, reading.loss_target(output, target)).item()
            labels = reading.labels(target)
            correct += torch.sum(
                labels == reading.predicted(output, inputs)).item()
            seen += len(labels)
    avg_loss = test_loss / batch_count
    test_acc = correct / seen
    print(VALIDATION_LINE.format(avg_loss, correct, seen,
                                 100.0 * correct / seen))
    return avg_loss, test_acc


# -- one-output (binary) classifiers -------------------------------------
#
# A classifier with a single output per sample scores class 1: the output
# is P(class 1), or its logit.  Class 1 is predicted above
# BINARY_THRESHOLD.  Which of the two the output is, is read from what the
# model computes: its graph is followed from the (first) output back
# through operations that only move, select or retype values (reshape,
# flatten, squeeze, transpose, slicing, identity, dropout, cast) to the
# operation that makes them; a sigmoid there gives a probability, anything
# else a logit.  Neither the order the model's parts were registered in
# nor the range of its values says which.  A loss that tells holds over
# the graph: PyTorch's BCEWithLogitsLoss and a Keras loss with
# from_logits=True take a logit, BCELoss a probability.
#
# The graph is the ONNX export a board has just made for its model object,
# or else the model traced once on an example (TorchScript for PyTorch, a
# TensorFlow function for Keras).  The verdict is kept for the model until
# its modules or layers are replaced.

BINARY_THRESHOLD = 0.5

# Operations that hand on the values of their first input, moved, selected
# or retyped: by their ONNX, TorchScript (aten) and TensorFlow names,
# lower-cased.
_PASSING = frozenset((
    # ONNX
    "identity", "reshape", "flatten", "squeeze", "unsqueeze", "transpose",
    "slice", "gather", "expand", "dropout", "cast", "castlike",
    # TorchScript
    "view", "view_as", "reshape_as", "_unsafe_view", "permute", "t",
    "select", "index", "contiguous", "clone", "detach", "alias", "to",
    "type_as", "feature_dropout", "alpha_dropout",
    # TensorFlow
    "identityn", "expanddims", "stridedslice", "gatherv2", "stopgradient",
    "snapshot",
))
_UNDECIDED = ("a one-output model's output was read before it was decided "
              "whether it is a logit or a probability")


def sigmoid(x):
    x = np.asarray(x, dtype=np.float64)
    return np.exp(-np.logaddexp(0.0, -x))


def _keras_layers(model):
    for layer in getattr(model, "layers", None) or ():
        yield layer
        yield from _keras_layers(layer)


def loss_says_logit(loss):
    """True when `loss` takes a logit (BCEWithLogitsLoss, a Keras loss with
    from_logits=True), False when it takes a probability (BCELoss), None
    when it does not say."""
    name = type(loss).__name__
    if name == "BCEWithLogitsLoss":
        return True
    if name == "BCELoss":
        return False
    from_logits = getattr(loss, "from_logits", None)
    if from_logits is None and hasattr(loss, "get_config"):
        from_logits = loss.get_config().get("from_logits")
    return True if from_logits else None


def _made_by_sigmoid(producer, value):
    """Whether `value` comes out of a sigmoid through passing operations
    only.  `producer(value)` gives the name of the operation that makes
    `value` and that operation's first input, or None for a graph input
    or a constant."""
    while True:
        made = producer(value)
        if made is None:
            return False
        kind, value = made
        kind = kind.rsplit("::", 1)[-1].lower().rstrip("_")
        if kind == "sigmoid":
            return True
        if kind not in _PASSING or value is None:
            return False


def graph_makes_logit(graph):
    """Whether the first output of an ONNX graph (a GraphProto) is a logit:
    False when a sigmoid makes it, passing operations aside."""
    if not graph.output:
        raise ValueError("the ONNX graph has no output")
    makers = {name: node for node in graph.node for name in node.output}

    def producer(name):
        node = makers.pop(name, None)  # each node once: no cycle is walked
        if node is None:
            return None
        return node.op_type, (node.input[0] if node.input else None)

    return not _made_by_sigmoid(producer, graph.output[0].name)


def _varint(stream):
    value = shift = 0
    while True:
        byte = stream.read(1)
        if not byte:
            raise ValueError("the ONNX model ends inside a field")
        value |= (byte[0] & 0x7F) << shift
        if byte[0] < 0x80:
            return value
        shift += 7


def _fields(stream, end):
    """(field number, length) of each length-delimited field of the message
    that ends at `end`, the stream at the field's value; other fields are
    skipped.  What the caller does not read of a value is skipped too."""
    while stream.tell() < end:
        tag = _varint(stream)
        kind = tag & 7
        if kind == 2:
            length = _varint(stream)
            start = stream.tell()
            if start + length > end:
                raise ValueError("the ONNX model is cut short")
            yield tag >> 3, length
            stream.seek(start + length)
        elif kind == 0:
            _varint(stream)
        elif kind in (1, 5):
            stream.seek(8 if kind == 1 else 4, 1)
        else:
            raise ValueError("the ONNX model holds a field of wire type "
                             "{}".format(kind))


# ModelProto.graph; GraphProto.node and GraphProto.output.
_MODEL_GRAPH, _GRAPH_NODE, _GRAPH_OUTPUT = 7, 1, 12


def exported_graph(exported):
    """The nodes and outputs of an ONNX model, as a GraphProto: `exported`
    is a ModelProto, a GraphProto, or a model object's pending model
    (path, bytes), one of them empty.  The weights are skipped, not read,
    so that a large model costs no more than its nodes."""
    import io
    import onnx

    if isinstance(exported, onnx.GraphProto):
        return exported
    if isinstance(exported, onnx.ModelProto):
        return exported.graph
    path, data = exported
    graph = onnx.GraphProto()
    with (open(path, "rb") if path else io.BytesIO(data)) as stream:
        stream.seek(0, io.SEEK_END)
        size = stream.tell()
        stream.seek(0)
        for number, length in _fields(stream, size):
            if number != _MODEL_GRAPH:
                continue
            for part, part_length in _fields(stream, stream.tell() + length):
                if part == _GRAPH_NODE:
                    graph.node.add().ParseFromString(stream.read(part_length))
                elif part == _GRAPH_OUTPUT:
                    graph.output.add().ParseFromString(
                        stream.read(part_length))
    return graph


def _torch_module(model):
    torch = sys.modules.get("torch")
    return torch is not None and isinstance(model, torch.nn.Module)


def _untraced(model, error, remedy):
    return RuntimeError(
        "cannot trace {} to read whether its one output is a logit or a "
        "probability ({}: {}); {}".format(type(model).__name__,
                                          type(error).__name__, error,
                                          remedy))


def _torch_traced_makes_logit(model, example):
    import torch

    # Traced as evaluated, without gradients: a training-mode pass would
    # move the BatchNorm statistics, and one sample cannot be normalised
    # by itself.  Each module gets its own mode back.
    modes = [(module, module.training) for module in model.modules()]
    try:
        for module, _ in modes:
            module.training = False
        with torch.no_grad(), warnings.catch_warnings():
            warnings.simplefilter("ignore")  # deprecation, tracer notes
            graph = torch.jit.trace(model, example, strict=False,
                                    check_trace=False).inlined_graph
    except Exception as error:
        raise _untraced(model, error, "a loss_criteria of BCEWithLogitsLoss "
                        "or BCELoss says which") from error
    finally:
        for module, mode in modes:
            module.training = mode

    def producer(value):
        node = value.node()
        inputs = list(node.inputs())
        kind = node.kind()
        if kind in ("prim::TupleConstruct", "prim::ListConstruct"):
            kind = "identity"  # of several outputs, the first is read
        return kind, (inputs[0] if inputs else None)

    return not _made_by_sigmoid(producer, next(graph.return_node().inputs()))


def _keras_traced_makes_logit(model, example):
    import tensorflow as tf

    example = np.asarray(example)
    spec = tf.TensorSpec((None,) + example.shape[1:],
                         tf.as_dtype(example.dtype))
    traced = tf.function(lambda x: model(x, training=False))
    try:
        outputs = traced.get_concrete_function(spec).structured_outputs
    except Exception as error:
        raise _untraced(model, error, "a loss compiled with "
                        "from_logits=True says it is a logit") from error
    while isinstance(outputs, (list, tuple, dict)):
        outputs = (next(iter(outputs.values())) if isinstance(outputs, dict)
                   else outputs[0])

    def producer(tensor):
        op = tensor.op
        if not op.inputs:
            return None
        if op.type == "IdentityN":
            return "identity", op.inputs[tensor.value_index]
        return op.type, op.inputs[0]

    return not _made_by_sigmoid(producer, outputs)


# model -> (its parts, whether its one output is a logit)
_verdicts = weakref.WeakKeyDictionary()


def _parts(model):
    """What a kept verdict holds for: the identities of the model's modules
    (PyTorch) or layers (Keras)."""
    if _torch_module(model):
        return tuple(map(id, model.modules()))
    return tuple(map(id, _keras_layers(model)))


def output_is_logit(model, loss=None, example=None, exported=None):
    """Whether the one output of `model` is a logit (True) or P(class 1)
    (False): by `loss` when it says (loss_says_logit), else by what the
    model computes, read from `exported` (the ONNX export just made of
    it: see exported_graph) or else from the model traced once on
    `example` (a batch of its input) and kept while its parts stay."""
    said = loss_says_logit(loss)
    if said is not None:
        return said
    model = torch_plain(model)
    parts = _parts(model)
    if exported is not None:
        verdict = graph_makes_logit(exported_graph(exported))
    else:
        try:
            kept = _verdicts.get(model)
        except TypeError:
            kept = None  # not weakly referable
        if kept is not None and kept[0] == parts:
            return kept[1]
        if example is None:
            raise ValueError(_UNDECIDED)
        verdict = (_torch_traced_makes_logit if _torch_module(model)
                   else _keras_traced_makes_logit)(model, example)
    try:
        _verdicts[model] = (parts, verdict)
    except TypeError:
        pass
    return verdict


def keras_output_is_logit(model, example=None, exported=None):
    """output_is_logit for a Keras model, with the loss it was compiled
    with."""
    return output_is_logit(model, getattr(model, "loss", None), example,
                           exported)


def binary_probability(scores, logits):
    """P(class 1) of each sample from its one output, as float64: the
    outputs through a sigmoid when `logits`."""
    if logits is None:
        raise ValueError(_UNDECIDED)
    s = np.asarray(scores, dtype=np.float64).reshape(-1)
    return sigmoid(s) if logits else s


def class_count(scores):
    """How many classes a row of scores stands for: one output is two."""
    numel = getattr(scores, "numel", None)  # a tensor
    size = int(numel() if numel is not None else np.size(scores))
    return 2 if size == 1 else size


def class_probabilities(scores, logits=None, softmax=softmax):
    """One sample's scores as probabilities over its classes, flattened;
    one output gives [P(class 0), P(class 1)], in the scores' float
    type."""
    scores = np.asarray(scores)
    if scores.size == 1:
        p = binary_probability(scores, logits)[0]
        dtype = (scores.dtype if np.issubdtype(scores.dtype, np.floating)
                 else np.float64)
        return np.array([1.0 - p, p], dtype=dtype)
    return probabilities(scores, softmax)


def ranked(scores, logits=None, softmax=softmax):
    """(class ids, probabilities) of one sample, best first; ties of
    underflowed probabilities go by the raw scores."""
    scores = np.asarray(scores)
    return rank(class_probabilities(scores, logits, softmax), scores)


def one_output(scores):
    """Whether a batch of scores (N x C) holds one output per sample
    (N x 1, or a flat N)."""
    shape = np.shape(scores)
    return len(shape) < 2 or shape[-1] == 1


def predicted_ids(scores, logits=None):
    """The predicted class id of each sample of an N x C array (N x 1 or a
    flat N: one output per sample, thresholded)."""
    scores = np.asarray(scores)
    if one_output(scores):
        p = binary_probability(scores, logits)
        return (p > BINARY_THRESHOLD).astype(np.int64)
    return np.argmax(scores, axis=-1)


# -- arguments, checked before anything is sent ----------------------------

_TAKES = ("the board takes a model with a single image input "
          "(samples x height x width, with or without channels)")


def check_keras_model(caller, model, image=False):
    """ValueError, naming `caller`, for a Keras model with several inputs,
    or, with `image`, one whose input is not a picture (a vector, or a
    1-D signal through 1D layers).  A model that does not tell its inputs
    is not asked."""
    try:
        inputs = list(model.inputs)
    except Exception:
        return
    if len(inputs) > 1:
        raise ValueError("{}: {}; this model has {} inputs".format(
            caller, _TAKES, len(inputs)))
    if not image or not inputs:
        return
    shape = tuple(getattr(inputs[0], "shape", ()) or ())
    signal = [type(layer).__name__ for layer in _keras_layers(model)
              if type(layer).__name__.endswith("1D")]
    if len(shape) < 3 or signal:
        raise ValueError("{}: {}; this model's input has shape {}{}".format(
            caller, _TAKES, shape,
            " and 1-D layers ({})".format(", ".join(sorted(set(signal))))
            if signal else ""))


def check_labels(caller, name, labels):
    """TypeError or ValueError, naming `caller` and `name`, unless `labels`
    are integer class ids (whole numbers of any numeric type), one per
    sample, or one row per sample over the classes (one-hot)."""
    arr = np.asarray(labels)
    if arr.dtype.kind not in "biuf":
        raise TypeError(
            "{} takes {} as integer class ids or one-hot rows, one per "
            "sample, not {} values: give each class name's position in "
            "the class table instead".format(caller, name, arr.dtype))
    if arr.dtype.kind == "f":
        if not np.all(np.isfinite(arr)):
            raise ValueError("{}: {} holds NaN or infinite labels".format(
                caller, name))
        if ((arr.ndim < 2 or arr.shape[1] == 1)
                and not np.all(arr == np.round(arr))):
            raise ValueError(
                "{} takes {} as integer class ids or one-hot rows; these "
                "are fractions".format(caller, name))


def class_ids(labels):
    """One integer class id per sample.  A column of ids (N x 1) is
    flattened; rows over the classes (N x C, one-hot) give their
    arg-max; whole-number floats become integers."""
    labels = np.asarray(labels)
    if labels.ndim > 1 and labels.shape[1] > 1:
        labels = np.argmax(labels, axis=1)
    labels = np.ravel(labels)
    if labels.dtype.kind == "f":
        labels = labels.astype(np.int64)
    return labels


def class_id(label):
    """One sample's label as a plain class id: a one-hot row gives its
    arg-max, a one-element array or tensor its value."""
    if hasattr(label, "detach"):
        label = label.detach().cpu().numpy()
    arr = np.asarray(label)
    if arr.dtype.kind not in "biuf":
        return label
    if arr.size > 1:
        return int(np.argmax(arr))
    value = arr.reshape(-1)[0].item()
    return int(value) if float(value).is_integer() else value


def check_class_table(caller, table, classes=None, labels=()):
    """TypeError unless `table` is a mapping whose keys, in order, name the
    classes 0, 1, ...; ValueError when it names fewer than the model's
    `classes` or than a label needs."""
    if not isinstance(table, collections.abc.Mapping):
        raise TypeError(
            "{} takes image_table as a mapping (a dict) whose keys, in "
            "order, name the classes 0, 1, ...; got {}".format(
                caller, type(table).__name__))
    if classes is not None and len(table) < classes:
        raise ValueError(
            "{}: image_table names {} classes, but the model scores {}: "
            "give every class a key".format(caller, len(table), classes))
    ids = np.asarray(labels).reshape(-1)
    if ids.size and (ids.min() < 0 or ids.max() >= len(table)):
        raise ValueError(
            "{}: a label names class {}, which image_table of {} classes "
            "does not have".format(
                caller, int(ids.max() if ids.max() >= len(table)
                            else ids.min()), len(table)))


def check_class_names(caller, classes, count=None):
    """TypeError unless `classes` is a list (or other sized collection) of
    class names; ValueError unless it names exactly the `count` classes
    the model scores (not asked when `count` is None)."""
    if not isinstance(classes, collections.abc.Sized):
        raise TypeError(
            "{} takes classes as a list of class names, one for each class "
            "the model scores, in class-index order; got {}".format(
                caller, type(classes).__name__))
    if count is not None and len(classes) != count:
        raise ValueError(
            "{}: classes names {} classes, but the model scores {}: give "
            "one name for each class, in class-index order".format(
                caller, len(classes), count))


def check_target_class(caller, target_class, count):
    """The class to explain as a plain id (None stays None; see class_id);
    ValueError unless it is one of the `count` classes the model scores
    (one output stands for two)."""
    if target_class is None:
        return None
    index = class_id(target_class)
    if (not isinstance(index, numbers.Integral) or isinstance(index, bool)
            or not 0 <= index < count):
        raise ValueError(
            "{}: target_class {!r} is not one of the {} classes the model "
            "scores: give a class index 0 .. {}, or None for the model's "
            "top class".format(caller, target_class, count, count - 1))
    return index


def check_index(caller, index):
    """TypeError unless `index` is an integer (not a bool)."""
    try:
        if isinstance(index, bool):
            raise TypeError
        return operator.index(index)
    except TypeError:
        raise TypeError(
            "{} takes debug_data_index as an integer, the position of a "
            "sample (negative counts from the end), not {!r}".format(
                caller, index)) from None


def check_finite(caller, picture):
    """ValueError unless every value of `picture` is finite."""
    arr = np.asarray(picture)
    if arr.dtype.kind in "fc" and not np.all(np.isfinite(arr)):
        raise ValueError(
            "{}: the picture holds {} values that are NaN or infinite; "
            "the model and the engine take finite pixel values".format(
                caller, int(np.size(arr) - np.isfinite(arr).sum())))


# -- PyTorch models ---------------------------------------------------------

def torch_plain(model):
    """The module a torch.compile'd (`_orig_mod`) or data-parallel
    (`module`) wrapper holds: the one that can be exported and hooked."""
    while True:
        inner = getattr(model, "_orig_mod", None)
        if inner is None and type(model).__name__ in (
                "DataParallel", "DistributedDataParallel"):
            inner = getattr(model, "module", None)
        if inner is None:
            return model
        model = inner


# A dict's entry that holds the classifier's scores.
LOGITS_KEY = "logits"


def first_output(output):
    """The classifier's output of a model that returns several: the first
    of a tuple or list (GoogLeNet and Inception v3 in training mode,
    auxiliary heads), the "logits" entry of a dict (Hugging Face's model
    outputs).  ValueError, naming the keys, for a dict without one."""
    while True:
        if isinstance(output, (tuple, list)):
            output = output[0]
        elif isinstance(output, collections.abc.Mapping):
            if LOGITS_KEY not in output:
                raise ValueError(
                    "the model returned a dict with the keys {}: the boards "
                    "read a classifier's scores from a tensor, from the "
                    "first element of a tuple or list, or from the entry "
                    "{!r} of a dict; return the scores in one of these "
                    "forms (a wrapper module may pick the entry)".format(
                        ", ".join(repr(key) for key in output) or "(none)",
                        LOGITS_KEY))
            output = output[LOGITS_KEY]
        else:
            return output


_SCORES_TAKEN = (
    "the boards read a classifier's scores as one row per sample: N x C "
    "(N x C x 1 x 1, or N x 1 x 1 x C, read as N x C), or one output per "
    "sample, N or N x 1 (class 1's logit or probability); this model "
    "gives scores of shape {}")


def batch_scores(output):
    """A batch's scores (a numpy array or a tensor, the first output
    already taken) as N x C, the one form every board and algorithm
    reads: axes of length 1 beyond the samples' are dropped (N x C x 1 x
    1 of a fully-convolutional head), one output per sample is N x 1.
    ValueError, saying what is taken, for an output with more than one
    axis of scores (a segmentation map, a sequence)."""
    shape = tuple(output.shape)
    width = score_width(shape)
    return output if len(shape) == 2 else output.reshape(shape[0], width)


def score_width(shape):
    """The scores per sample (C) of a batch of scores of `shape` (its
    first axis the samples', of any size or None), as batch_scores reads
    them; ValueError, saying what is taken, for a shape it cannot read."""
    shape = tuple(shape)
    if not shape or sum(1 for size in shape[1:] if size != 1) > 1:
        raise ValueError(_SCORES_TAKEN.format(shape))
    width = 1
    for size in shape[1:]:
        width *= int(size)
    return width


def keras_first_output(outputs):
    """The first head of a Keras model's outputs (a list, a tuple or a
    dict of several heads): the classifier's, as the explanation and the
    PyTorch boards read it."""
    if isinstance(outputs, (list, tuple)):
        return outputs[0]
    if isinstance(outputs, collections.abc.Mapping):
        return next(iter(outputs.values()))
    return outputs


def keras_scores(outputs):
    """A Keras model's outputs for a batch as N x C numpy scores: the
    first head, read by batch_scores; bfloat16 as float32, as a tensor's
    (numpy's own arithmetic on it would round every step to 8 bits)."""
    scores = np.asarray(keras_first_output(outputs))
    if scores.dtype.name == "bfloat16":
        scores = scores.astype(np.float32)
    return batch_scores(scores)


def torch_numpy(tensor):
    """A tensor's values as numpy: bfloat16, which numpy lacks, as
    float32 (every bfloat16 value is one)."""
    import torch

    tensor = tensor.detach().cpu()
    if tensor.dtype == torch.bfloat16:
        tensor = tensor.float()
    return tensor.numpy()


_BATCH_TAKEN = (
    "{} takes a loader whose batches are (inputs, target) pairs of tensors, "
    "as a DataLoader over a TensorDataset or a torchvision data set gives "
    "them; this loader gives {}: give the loader a collate_fn that returns "
    "(inputs, target){}")


def torch_batch(caller, batch):
    """(inputs, target) of one batch of a loader; ValueError, naming
    `caller` and saying what a batch must be, for anything else (a dict
    of a Hugging Face data set, an (inputs, target, index) triple)."""
    if isinstance(batch, collections.abc.Mapping):
        raise ValueError(_BATCH_TAKEN.format(
            caller, "dicts with the keys " + ", ".join(
                repr(key) for key in batch),
            ", for example (batch['pixel_values'], batch['labels'])"))
    if isinstance(batch, (str, bytes)) or not isinstance(
            batch, collections.abc.Sequence) or len(batch) != 2 \
            or not all(hasattr(part, "to") for part in batch):
        if not isinstance(batch, (tuple, list)):
            what = "batches of the type " + type(batch).__name__
        elif len(batch) == 2:
            what = "({}, {}) pairs".format(*(type(part).__name__
                                             for part in batch))
        else:
            what = "batches of {} items".format(len(batch))
        raise ValueError(_BATCH_TAKEN.format(caller, what, ""))
    return batch[0], batch[1]


def torch_batches(caller, loader):
    """(the batches of `loader`, read once, each as (inputs, target); the
    first of them, or None for an empty loader).  The first is checked
    now, before anything is trained or sent; the others as they come."""
    import itertools

    batches = iter(loader)
    first = next(batches, None)
    if first is None:
        return iter(()), None
    first = torch_batch(caller, first)
    rest = (torch_batch(caller, batch) for batch in batches)
    return itertools.chain([first], rest), first


def check_loader_batches(caller, loader):
    """ValueError, as torch_batch, when the first batch of a loader read
    later (an evaluation after training) is not an (inputs, target)
    pair.  Only a loader that starts afresh each time it is iterated (a
    DataLoader, a list) is asked: a one-pass iterator would lose the
    batch."""
    batches = iter(loader)
    if batches is loader:
        return
    first = next(batches, None)
    if first is not None:
        torch_batch(caller, first)


def torch_class_count(model, example):
    """How many classes a PyTorch classifier scores: one forward pass of
    `example` (a batch of one sample) without gradients, in evaluation
    mode, with every module's own mode back afterwards (BatchNorm keeps
    its statistics)."""
    import torch
    from kolvek.explain.torch._model import evaluated

    with torch.no_grad(), evaluated(model):
        output = batch_scores(first_output(model(example)))
    return class_count(output[0])


def torch_first_batch(model, loader, device, caller="pytorch_train"):
    """(the batches of `loader` as (inputs, target), the first one
    included: the loader is read once; the classes `model` scores, or None
    for an empty loader).

    Asked before any training step: the model scores one sample of the
    first batch as torch_class_count does, so that a batch or an output
    the boards cannot read (a dict without "logits", scores of another
    shape) is refused before a training-mode pass could move its
    BatchNorm statistics."""
    batches, first = torch_batches(caller, loader)
    if first is None:
        return batches, None
    count = torch_class_count(model, first[0][:1].to(device))
    return batches, count


class TorchReading:
    """How a PyTorch classifier's batch output is read: the first output of
    a tuple; one output per sample scores class 1, a logit or P(class 1)
    as output_is_logit says (decided once, at the first one-output batch,
    unless the model object's export of the model came first)."""

    def __init__(self, model, loss_criteria=None):
        self.model = model
        self.loss_criteria = loss_criteria
        self.logits = None

    def exported(self, pending):
        """Decide from the model object's export of the model: its pending
        (path, bytes), read before the send that carries them."""
        self.logits = output_is_logit(self.model, self.loss_criteria,
                                      exported=pending)

    def _logits(self, inputs):
        if self.logits is None:
            self.logits = output_is_logit(self.model, self.loss_criteria,
                                          example=inputs[:1])
        return self.logits

    @staticmethod
    def single(output):
        return batch_scores(output).shape[1] == 1

    def loss_target(self, output, target):
        """`target` in the output's shape for a one-output model given a
        flat (N,) or column (N, 1) target."""
        if (self.single(output) and target.shape != output.shape
                and target.numel() == output.numel()):
            return target.reshape(output.shape)
        return target

    def predicted(self, output, inputs):
        """A class id per sample (a long tensor) of the output of `inputs`."""
        import torch

        scores = batch_scores(output.detach())
        if scores.shape[1] == 1:
            scores = scores.reshape(-1)
            p = torch.sigmoid(scores) if self._logits(inputs) else scores
            return (p > BINARY_THRESHOLD).long()
        return torch.max(scores, 1)[1]

    @staticmethod
    def labels(target):
        """A class id per sample (a long tensor): one-hot rows give their
        arg-max, a column or float ids their values."""
        if target.dim() > 1 and target.shape[1] > 1:
            return target.argmax(1)
        return target.reshape(-1).round().long() if target.is_floating_point() \
            else target.reshape(-1).long()

    def probabilities(self, row, inputs, softmax=None):
        """One sample's output row (of `inputs`) as probabilities over its
        classes."""
        row = batch_scores(row.detach())
        scores = torch_numpy(row)
        if scores.size == 1:
            return class_probabilities(scores, self._logits(inputs))
        return probabilities(scores, softmax or (lambda s: _torch_softmax(row)))


def _torch_softmax(row):
    import torch.nn.functional as F
    return torch_numpy(F.softmax(row.detach(), dim=1))
