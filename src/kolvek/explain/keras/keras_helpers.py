"""Load image files as RGB arrays and save image-shaped arrays as pictures.

matplotlib is imported on first use of `show_image`.
"""

import numpy as np


def load_image(file_path, size=None):
    """Read an image file as an RGB uint8 array of shape (height, width, 3).

    `size`, when given, is the (width, height) to resize to, with Pillow's
    default filter.
    """
    from kolvek._extras import require
    from kolvek._pictures import open_picture

    require("load_image", explain=("PIL",))
    image = open_picture(file_path).convert("RGB")
    if size is not None:
        image = image.resize(size)
    return np.asarray(image)


def show_image(image, result_dir, grayscale=True, ax=None, title=''):
    """Draw `image` with pyplot and save it as `result_dir`/`title`.png.

    A two-dimensional image, or any image when `grayscale` equals True, is
    drawn in grey: channels are collapsed by the sum of absolute values and
    the scale runs from the minimum to the 99th percentile.  Otherwise the
    values are shifted by 127.5 and clipped to 0..255.

    With `ax` None a new figure is made; a matplotlib Axes is drawn into;
    any other value draws into pyplot's current axes.  The figure is left
    open.
    """
    from kolvek._extras import require

    require("show_image", explain=("matplotlib",))
    import matplotlib.axes
    import matplotlib.pyplot as plt

    if ax is None:
        plt.figure()
    elif isinstance(ax, matplotlib.axes.Axes):
        plt.sca(ax)
    plt.axis("off")
    # Equality on purpose: True, 1 and 1.0 ask for grey, other true values not.
    if len(image.shape) == 2 or grayscale == True:  # noqa: E712
        if len(image.shape) == 3:
            image = np.sum(np.abs(image), axis=2)
        vmax = np.percentile(image, 99)
        vmin = np.min(image)
        plt.imshow(image, cmap=plt.cm.gray, vmin=vmin, vmax=vmax)
    else:
        image = np.clip(image + 127.5, 0, 255).astype("uint8")
        plt.imshow(image)
    # The format is given so that no extension is added to the name.
    plt.savefig(result_dir + "/" + title + ".png", bbox_inches="tight",
                pad_inches=0, format="png")
