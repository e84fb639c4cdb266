"""Grad-CAM for detectors built from a Darknet model definition."""
