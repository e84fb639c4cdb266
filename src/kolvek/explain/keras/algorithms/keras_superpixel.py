"""Install Lime in the machine from the Python package index: the package
"lime" (pip install lime==0.2.0.1, or kolvek's `explain` extra).

LIME explanations of Keras image classifiers: the superpixels of an image
that most support or oppose the class the classifier ranks first.

LIME, scikit-image, Keras and matplotlib are imported on first use.  LIME
draws its random samples from numpy's global random state: seed it
(`np.random.seed`) for repeatable results.
"""

import functools

import numpy as np

# Keras' `predict` prints a progress bar on every call, and LIME calls it
# once per small batch: the shared rule scores each batch silently.
from kolvek import _board_rules as _rules
from kolvek._extras import require
from kolvek._pictures import open_picture

# Files are read at this size, whatever their own.
_SIZE = (224, 224)


class Lime:
    """LIME for Keras image classifiers."""

    def __init__(self):
        pass

    def transform_img_fn(self, path_list):
        """Stack images into one float64 batch with values divided by 255.

        An entry that is a string is read as an RGB file resized to
        224 x 224; any other entry contributes its element 0 unchanged.
        """
        from keras.utils import img_to_array

        out = []
        for entry in path_list:
            if isinstance(entry, str):
                img = open_picture(entry).convert("RGB").resize(_SIZE)
            else:
                img = entry[0]
            x = img_to_array(img)
            x = np.expand_dims(x, axis=0)
            x = x / 255.0
            out.append(x.astype(np.double))
        return np.vstack(out)

    def lime_image(self, img_path, model, result_dir, visualize=False):
        """Explain the class that `model` ranks first for one image.

        `img_path` is an image file or an object whose element 0 is the
        image.  Returns (temp, mask): the image with the ten most telling
        superpixels marked, and the mask that determines the LIME area.
        With `visualize` true, the superpixel boundaries are drawn over the
        image with pyplot and saved as `result_dir` + "/Lime_Image.png".
        """
        require("lime_image", explain=("lime", "skimage", "PIL")
                + ("matplotlib",) * bool(visualize))
        from lime import lime_image

        explainer = lime_image.LimeImageExplainer()
        images = self.transform_img_fn([img_path])
        explanation = explainer.explain_instance(
            images[0], functools.partial(_rules.keras_predict_batch, model), top_labels=5, hide_color=0,
            num_samples=1000)
        temp, mask = explanation.get_image_and_mask(
            explanation.top_labels[0], positive_only=False, num_features=10,
            hide_rest=False)
        if visualize:
            import matplotlib.pyplot as plt
            from skimage.segmentation import mark_boundaries

            plt.imshow(mark_boundaries(temp, mask))
            plt.axis("off")
            plt.savefig(result_dir + "/Lime_Image.png", bbox_inches="tight",
                        pad_inches=0, format="png")
        return temp, mask
