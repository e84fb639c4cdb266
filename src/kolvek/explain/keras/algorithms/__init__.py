"""Explanation algorithms for Keras image classifiers."""
