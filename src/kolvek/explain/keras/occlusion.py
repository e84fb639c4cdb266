"""Occlusion sensitivity of a Keras image classifier."""
import numpy as np

from kolvek.explain.keras._model import batch_of, predict

__all__ = ["keras_occlusion_sensitivity"]

BATCH = 64


def keras_occlusion_sensitivity(model, img, result_dir=None, out_class=None,
                                postprocess_fn=None):
    """How much the target's score drops while a black square hides each
    part of the picture (H x W).  The square is max(1, min(H, W) // 8)
    pixels and moves by its own size.  Scores are the model's outputs, or
    `postprocess_fn` of them, indexed by the class (the top class of the
    picture when `out_class` is None)."""
    batch = batch_of(img)[:1]
    height, width = batch.shape[1:3]
    patch = max(1, min(height, width) // 8)

    def scores(pictures):
        outputs = predict(model, pictures)
        if postprocess_fn is not None:
            outputs = np.asarray(postprocess_fn(outputs))
        return outputs.reshape(len(pictures), -1)

    reference = scores(batch)[0]
    target = int(np.argmax(reference)) if out_class is None else int(out_class)
    corners = [(top, left) for top in range(0, height, patch)
               for left in range(0, width, patch)]
    drop = np.zeros((height, width), dtype=np.float32)
    for start in range(0, len(corners), BATCH):
        chunk = corners[start:start + BATCH]
        hidden = np.repeat(batch, len(chunk), axis=0)
        for i, (top, left) in enumerate(chunk):
            hidden[i, top:top + patch, left:left + patch] = 0
        change = reference[target] - scores(hidden)[:, target]
        for (top, left), value in zip(chunk, change):
            drop[top:top + patch, left:left + patch] = value
    return drop
