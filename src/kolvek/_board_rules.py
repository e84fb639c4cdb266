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

Inference
    check_keras_arrays(caller, data, data_id)
                                        TypeError unless both are arrays
    keras_predict_batch(model, batch)   one sample or one batch, silent
    keras_predict_dataset(model, data)  a whole data set, silent
    pytorch_test_loss(model, device, loader, loss_criteria)
                                        evaluation pass with its line
"""
import numbers

import numpy as np

__all__ = [
    "TOP_K", "MATCH_COLOR", "MISS_COLOR", "VALIDATION_LINE",
    "softmax", "is_probability_row", "probabilities", "rank", "postprocess",
    "keras_onnx_path", "image_map", "top_names", "top_lines",
    "first_line_color", "target_text",
    "check_keras_arrays", "keras_predict_batch", "keras_predict_dataset",
    "pytorch_test_loss",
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


def rank(prob):
    """(class ids, probabilities), both from the most probable down."""
    prob = np.asarray(prob).reshape(-1)
    probability = np.sort(prob)[::-1]
    classes = np.argsort(prob)[::-1]
    return classes, probability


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

    model.eval()
    test_loss = 0
    correct = 0
    seen = 0
    with torch.no_grad():
        batch_count = 0
        for inputs, target in test_loader:
            batch_count += 1
            inputs = inputs.to(device)
            target = target.to(device)
            output = model(inputs)
            test_loss += loss_criteria(output, target).item()
            _, predicted = torch.max(output.data, 1)
            correct += torch.sum(target == predicted).item()
            seen += len(target)
    avg_loss = test_loss / batch_count
    test_acc = correct / seen
    print(VALIDATION_LINE.format(avg_loss, correct, seen,
                                 100.0 * correct / seen))
    return avg_loss, test_acc
