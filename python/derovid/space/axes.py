"""Orthonormal axes from a rotation that may not be orthonormal."""
from __future__ import annotations

import numpy as np

ORTHONORMAL_TOLERANCE = 1e-8
"""Largest ‖RᵀR − I‖ (Frobenius) for which a rotation counts as orthonormal."""

# A Gram–Schmidt residual below this means the column lies in the span of the
# earlier ones; it is replaced by a direction that completes the basis.
_DEPENDENT_COLUMN = 1e-10


def orthonormality_error(rotation: np.ndarray) -> float:
    """‖RᵀR − I‖ in the Frobenius norm."""
    rotation = np.asarray(rotation, dtype=float)
    return float(np.linalg.norm(rotation.T @ rotation - np.eye(rotation.shape[1])))


def orthonormalise(rotation: np.ndarray,
                   tolerance: float = ORTHONORMAL_TOLERANCE) -> tuple[np.ndarray, bool]:
    """The rotation itself when it is orthonormal within `tolerance`;
    otherwise its columns orthonormalised in order (Gram–Schmidt), so the
    first axis keeps its direction and each later axis keeps the part of its
    direction that is orthogonal to the axes before it. Returns the axes and
    whether they were changed."""
    rotation = np.asarray(rotation, dtype=float)
    if orthonormality_error(rotation) <= tolerance:
        return rotation.copy(), False
    # Householder QR gives the Gram–Schmidt basis up to the signs of its
    # columns, more stably; the signs are turned back to the original
    # columns' own. A dependent column's Q column still completes the basis.
    q, r = np.linalg.qr(rotation)
    diagonal = np.diag(r)
    signs = np.where(np.abs(diagonal) > _DEPENDENT_COLUMN, np.sign(diagonal), 1.0)
    return q * signs, True


def axis_signs(axes: np.ndarray, differences: list[np.ndarray]) -> np.ndarray:
    """Per axis, the sign (±1) that orients it, which the factorisations
    leave arbitrary: axis j < len(`differences`), built to separate a pair
    of groups, points from the second group's mean to the first's
    (`differences[j]`, the first's mean less the second's, has a positive
    coordinate on it); every other axis has its largest loading (the first
    of equal ones) positive."""
    signs = np.ones(axes.shape[1])
    for j in range(axes.shape[1]):
        if j < len(differences):
            signs[j] = -1.0 if differences[j] @ axes[:, j] < 0 else 1.0
        elif axes.shape[0]:
            signs[j] = -1.0 if axes[np.argmax(np.abs(axes[:, j])), j] < 0 else 1.0
    return signs
