"""Magnitude pruning of tf-keras classifiers.

TensorFlow and the TensorFlow Model Optimization toolkit are imported on
first use.  The toolkit works on tf-keras (Keras 2) models only.
"""

import math
import os
import sys


def _sample_count(data):
    if isinstance(data, dict):
        data = next(iter(data.values()))
    elif isinstance(data, (list, tuple)):
        data = data[0]
    return len(data)


def _import_toolkit():
    """The toolkit, and the Keras it prunes with."""
    import tensorflow as tf

    # The toolkit sets TF_USE_LEGACY_KERAS when it loads, which would turn
    # an unresolved tf.keras into tf-keras for the rest of the process.
    # Resolve tf.keras first under the caller's setting, and put the
    # caller's setting back afterwards.
    version = getattr(tf.keras, "version", None)
    saved = os.environ.get("TF_USE_LEGACY_KERAS")
    try:
        import tensorflow_model_optimization as tfmot
    finally:
        if saved is None:
            os.environ.pop("TF_USE_LEGACY_KERAS", None)
        else:
            os.environ["TF_USE_LEGACY_KERAS"] = saved
    # As the toolkit decides: tf.keras unless that is Keras 3.
    if version is not None and version().startswith("3."):
        import tf_keras as keras2
    else:
        keras2 = tf.keras
    return tfmot, keras2


class kolvek_pruning:
    """This class is used to perform pruning on the classification models.

    `model` is a tf-keras classifier that returns raw class scores (logits).
    `pruning_model` wraps it for magnitude pruning, trains it on the given
    data and returns the trained, still wrapped model; `model` itself is
    left as it was.
    """

    def __init__(self, model=None):
        self.model = model

    def pruning_model(self, train_data, train_labels, batch_size=128, epochs=2,
                      validation_split=0.1, initial_sparsity=0.50,
                      final_sparsity=0.80, begin_step=0, end_step=0,
                      log_dir=None):
        """Prune `model` while training it on `train_data`, `train_labels`
        (integer class labels).

        Sparsity grows from `initial_sparsity` at `begin_step` to
        `final_sparsity` at `end_step`.  `end_step` 0 means the last training
        step, derived from the data size, `validation_split`, `batch_size`
        and `epochs`.  The pruning summaries are written to `log_dir` (None:
        a new temporary directory); the directory used is kept as the
        attribute `log_dir`.
        """
        keras3 = sys.modules.get("keras")
        if keras3 is not None and isinstance(self.model, keras3.Model):
            raise TypeError("kolvek_pruning needs a tf-keras model; "
                            "a Keras 3 model cannot be pruned")
        import tempfile

        tfmot, keras2 = _import_toolkit()
        prune_low_magnitude = tfmot.sparsity.keras.prune_low_magnitude

        if end_step == 0:
            trained = math.floor(_sample_count(train_data) * (1 - validation_split))
            end_step = math.ceil(trained / batch_size) * epochs
        # Prune often enough that short runs reach the final sparsity.
        frequency = max(1, min(100, (end_step - begin_step) // 10))
        pruning_params = {
            "pruning_schedule": tfmot.sparsity.keras.PolynomialDecay(
                initial_sparsity=initial_sparsity,
                final_sparsity=final_sparsity, begin_step=begin_step,
                end_step=end_step, frequency=frequency)}
        # The toolkit wraps the model's own layers, so pruning them would
        # zero the caller's weights: prune a copy.
        copy = keras2.models.clone_model(self.model)
        copy.set_weights(self.model.get_weights())
        model_for_pruning = prune_low_magnitude(copy, **pruning_params)
        model_for_pruning.compile(
            optimizer="adam",
            loss=keras2.losses.SparseCategoricalCrossentropy(from_logits=True),
            metrics=["accuracy"])

        logdir = tempfile.mkdtemp() if log_dir is None else log_dir
        self.log_dir = logdir
        callbacks = [tfmot.sparsity.keras.UpdatePruningStep(),
                     tfmot.sparsity.keras.PruningSummaries(log_dir=logdir)]
        model_for_pruning.fit(train_data, train_labels, batch_size=batch_size,
                              epochs=epochs, validation_split=validation_split,
                              callbacks=callbacks)
        return model_for_pruning
