"""Spatial algorithms: the distance functions and distance matrices."""

from scipy.spatial import distance

__all__ = ["distance"]
