"""Expose the outputs of an ONNX graph's intermediate nodes as graph outputs.

ONNX Runtime hands back only graph outputs, so the engine can show a node's
data only when that node's output is also declared as a graph output.  The
rewrite leaves every node wired as it was and only appends outputs.

The onnx library loads on the first call, not with this module.
"""
import os

from kolvek._extras import require
from kolvek._files import write_whole

__all__ = ["tap_node_outputs", "tensor_has_valid_type", "float_output_nodes"]

# Op types whose outputs are declared FLOAT up front; every other op type's
# outputs start UNDEFINED and are kept only when shape inference types them.
float_output_nodes = frozenset({
    "Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "AveragePool",
    "BatchNormalization", "Ceil", "Celu", "Conv", "ConvTranspose", "Cos",
    "Cosh", "Det", "Elu", "Exp", "Floor", "GRU", "GlobalAveragePool",
    "GlobalLpPool", "GlobalMaxPool", "HardSigmoid", "Hardmax",
    "InstanceNormalization", "Inverse", "LRN", "LSTM", "LeakyRelu", "Log",
    "LogSoftmax", "LpNormalization", "LpPool", "MaxRoiPool", "MaxUnpool",
    "Mean", "MeanSquaredDistance", "MeanVarianceNormalization",
    "NegativeLogLikelihoodLoss", "RNN", "RandomNormal", "RandomNormalLike",
    "RandomUniform", "RandomUniformLike", "Reciprocal", "Relu", "RoiAlign",
    "Round", "Selu", "Sigmoid", "Sin", "Sinh", "Softmax",
    "SoftmaxCrossEntropyLoss", "Softplus", "Softsign", "Sqrt", "Sum", "Tan",
    "Tanh", "ThresholdedRelu",
})

_DOC_STRING = "Added to expose Intermediate Node data"

# The checker has worded this error both ways across onnx releases.
_MISSING_SHAPE_ERRORS = (
    "Field 'shape' of type is required but missing.",
    "Field 'shape' of 'type' is required but missing.",
)


def tensor_has_valid_type(tensor_valueproto, verbose):
    """False when the value info's tensor element type is UNDEFINED."""
    import onnx
    if tensor_valueproto.type.tensor_type.elem_type == onnx.TensorProto.UNDEFINED:
        if verbose:
            print("Type could not be inferred for the following output, "
                  "it will be not be exposed:\n", tensor_valueproto)
        return False
    return True


def _exposed_path(model_path):
    # splitext looks at the file name only, so a dot in a directory name
    # leaves the file where it is; a name without extension gets the suffix.
    stem, extension = os.path.splitext(model_path)
    return stem + "_exposed_nodes" + extension


def _is_missing_shape_error(error):
    text = str(error).rstrip()
    return text.endswith(_MISSING_SHAPE_ERRORS)


def _with_stand_in_shapes(model):
    # A copy for checking only: every graph input and output of tensor type
    # that has no shape gets an empty one, so that the checker passes the
    # shape rule and goes on to check the rest of the graph.
    import onnx
    checked = onnx.ModelProto()
    checked.CopyFrom(model)
    for value_info in list(checked.graph.input) + list(checked.graph.output):
        if (value_info.type.HasField("tensor_type")
                and not value_info.type.tensor_type.HasField("shape")):
            value_info.type.tensor_type.shape.SetInParent()
    return checked


def _check(model, verbose):
    import onnx
    try:
        onnx.checker.check_model(model)
    except onnx.checker.ValidationError as error:
        if not _is_missing_shape_error(error):
            raise
        # The checker stops at its first error, so check the graph once more
        # with the missing shapes stood in for.
        onnx.checker.check_model(_with_stand_in_shapes(model))
        if verbose:
            print("Warning: Ignoring the following error because it is "
                  "probably an ONNX Checker error: ", error)


def tap_node_outputs(model_path, overwrite, run_checker=True, verbose=False,
                     overwrite_conv_names=False):
    """Rewrite `model_path` so that typed intermediate node outputs are graph outputs.

    Returns the path written: `model_path` itself when `overwrite` is true,
    else the file's stem + "_exposed_nodes" + its extension beside it.  When
    no output had to be added nothing is written and `model_path` is returned.
    """
    require("tap_node_outputs", models=("onnx",))
    import onnx
    import onnx.shape_inference

    model = onnx.load(model_path)
    graph = model.graph
    # A float16 or float64 graph's outputs declared FLOAT would not load.
    inferred = _inferred_types(model)

    external_outputs = [output.name for output in graph.output]
    extended_outputs = []
    seen = set(external_outputs)
    conv_counter = 0

    for node in graph.node:
        if node.op_type == "Conv" and overwrite_conv_names:
            node.name = "Conv_" + str(conv_counter)
            conv_counter += 1
        # "" marks an omitted optional output; a name goes in once only.
        names = []
        for name in node.output:
            if name and name not in seen:
                seen.add(name)
                names.append(name)
        extended_outputs.extend(names)
        if node.op_type in float_output_nodes:
            fallback = onnx.TensorProto.FLOAT
        else:
            fallback = onnx.TensorProto.UNDEFINED
        for name in names:
            graph.output.append(onnx.helper.make_tensor_value_info(
                name, inferred.get(name, fallback), None, _DOC_STRING))

    if verbose:
        print("The following nodes were exposed as outputs in the {} model:\n {}"
              .format(model_path, extended_outputs))

    if len(external_outputs) == len(graph.output):
        if verbose:
            print("No change required for ONNX model: "
                  "All nodes already exposed as outputs")
        return model_path

    model = onnx.shape_inference.infer_shapes(model)

    # Only appended outputs may go: the model's own declared outputs stay,
    # typed or not.  Walking backwards keeps the indices valid.
    outputs = model.graph.output
    first_added = len(external_outputs)
    for index in reversed(range(first_added, len(outputs))):
        if not tensor_has_valid_type(outputs[index], verbose):
            del outputs[index]

    if run_checker:
        _check(model, verbose)

    path = model_path if overwrite else _exposed_path(model_path)
    data = model.SerializeToString()
    del model
    if os.path.lexists(path):
        _must_load(data, path)
    # A new file beside the model is as readable as the model's own.
    write_whole(path, data, new_mode=0o666)
    return path


def _inferred_types(model):
    """Element type of every value that shape inference can type."""
    import onnx
    import onnx.shape_inference

    graph = onnx.shape_inference.infer_shapes(model).graph
    types = {}
    for value_info in list(graph.value_info) + list(graph.output):
        tensor_type = value_info.type.tensor_type
        if tensor_type.elem_type != onnx.TensorProto.UNDEFINED:
            types[value_info.name] = tensor_type.elem_type
    return types


def _load_error(data):
    """Why the serialised model does not load, or None.  ONNX Runtime, as
    the engine runs it, where installed; else strict shape inference, which
    finds outputs declared with a type their node does not give."""
    try:
        import onnxruntime
    except ImportError:
        onnxruntime = None
    try:
        if onnxruntime is not None:
            options = onnxruntime.SessionOptions()
            options.log_severity_level = 4
            onnxruntime.InferenceSession(
                data, options, providers=["CPUExecutionProvider"])
        else:
            import onnx
            import onnx.shape_inference
            onnx.shape_inference.infer_shapes(
                onnx.load_from_string(data), strict_mode=True)
    except Exception as error:  # each runtime raises its own kinds
        return str(error).strip() or type(error).__name__
    return None


def _must_load(data, path):
    """Refuse to replace `path` with a model that does not load, unless
    the file there does not load either (operators of its own domains)."""
    problem = _load_error(data)
    if problem is None:
        return
    try:
        with open(path, "rb") as existing:
            if _load_error(existing.read()) is not None:
                return
    except OSError:
        pass
    raise ValueError(
        "tap_node_outputs: the rewritten model does not load, so {} is left "
        "as it was: {}".format(path, problem))
