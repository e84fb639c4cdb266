"""t-SNE embedding of a data set, timed.

scikit-learn is imported on first use.
"""

import time


class tsne:
    """Holds `tsne.tsne`; call it on the class itself."""

    @staticmethod
    def tsne(dataset, dataset_channels=3, n_components=2, perplexity=30,
             early_exaggeration=12.0, learning_rate=200.0, n_iter=1000,
             n_iter_without_progress=300, min_grad_norm=1e-07,
             metric="euclidean", init="random", verbose=0, random_state=None,
             method="barnes_hut", angle=0.5, n_jobs=None):
        """Embed `dataset` (samples, features) with t-SNE and print the time
        taken.  Returns the embedding (samples, n_components).

        `dataset_channels` is accepted and not used.  `n_iter` is the number
        of optimisation steps (scikit-learn's `max_iter`, at least 250).
        """
        from kolvek._extras import require

        require("tsne", explain=("sklearn",))
        from sklearn.manifold import TSNE

        start = time.time()
        model = TSNE(n_components=n_components, perplexity=perplexity,
                     early_exaggeration=early_exaggeration,
                     learning_rate=learning_rate, max_iter=n_iter,
                     n_iter_without_progress=n_iter_without_progress,
                     min_grad_norm=min_grad_norm, metric=metric, init=init,
                     verbose=verbose, random_state=random_state,
                     method=method, angle=angle, n_jobs=n_jobs)
        embedding = model.fit_transform(dataset)
        print("t-SNE done! Time elapsed: {} seconds".format(time.time() - start))
        return embedding
