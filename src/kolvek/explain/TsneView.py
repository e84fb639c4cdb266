"""t-SNE scatter plot of a data set, coloured by its labels.

scikit-learn and matplotlib are imported on first use.  Figures are drawn
through pyplot and left open, so a caller may still show them.
"""

import numpy as np

from kolvek._extras import require


class TsneView:
    """Embeds `X` (samples, features) in `n_components` dimensions and plots
    the first two, coloured by `gt_label` when labels are given."""

    # The default label list is one list shared by every instance made
    # without labels; it is only ever read.
    def __init__(self, X, gt_label=[], n_components=2):
        self.X = X
        self.gt_label = gt_label
        self.n_components = n_components

    def tsne_transform(self):
        """The t-SNE embedding of `X`, (samples, n_components)."""
        require("TsneView", explain=("sklearn",))
        from sklearn.manifold import TSNE

        return TSNE(n_components=self.n_components).fit_transform(self.X)

    def tsne_fig(self, mode=1):
        """Plot the embedding.

        mode 1: save the plot as "tsne.png" in the working directory;
        mode 2: return the plot as an RGB uint8 array (height, width, 3);
        any other mode prints "Invalid mode".  Returns None but in mode 2.
        """
        require("TsneView", explain=("sklearn", "matplotlib"))
        import matplotlib.pyplot as plt

        embedding = self.tsne_transform()
        fig = plt.figure()
        ax = fig.add_subplot(111)
        if len(self.gt_label) == 0:
            plt.scatter(embedding[:, 0], embedding[:, 1], norm=None)
        else:
            scatter = plt.scatter(embedding[:, 0], embedding[:, 1],
                                  c=self.gt_label, norm=None)
            plt.legend(*scatter.legend_elements(), title="Classes")
        ax.set_xlabel("Dimension 1")
        ax.set_ylabel("Dimension 2")
        ax.spines["bottom"].set_color("white")
        ax.spines["top"].set_color("white")
        ax.xaxis.label.set_color("white")
        ax.tick_params(axis="x", colors="white")
        ax.spines["left"].set_color("white")
        ax.spines["right"].set_color("white")
        ax.yaxis.label.set_color("white")
        ax.tick_params(axis="y", colors="white")

        if mode == 1:
            plt.savefig("tsne.png")
            return None
        if mode == 2:
            fig.canvas.draw()
            return np.array(np.asarray(fig.canvas.buffer_rgba())[..., :3],
                            dtype=np.uint8)
        print("Invalid mode")
        return None
