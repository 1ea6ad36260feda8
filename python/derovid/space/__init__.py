"""The space: unit vectors scaled to length 1 and centred, rotated and
projected on orthonormal axes, with the nodes fitted to the points. A
`FittedSpace` holds exactly what places new units in it; `project` places
them."""
from .axes import ORTHONORMAL_TOLERANCE, orthonormalise, orthonormality_error
from .fitted import (DEFAULT_SELF_WEIGHT, GMR_NEEDS_COVARIATE, MEAN_DIFFERENCE_FLOOR, PAIR_DEPENDENCE,
                     PLOT_DIMS, ROTATIONS, FittedSpace, SpaceFit, centre_units, check_pairs, fit_space,
                     normalise)
from .projection import GroupNetworks, Projected, check_codes, project

__all__ = ["DEFAULT_SELF_WEIGHT", "GMR_NEEDS_COVARIATE", "MEAN_DIFFERENCE_FLOOR", "PAIR_DEPENDENCE",
           "ORTHONORMAL_TOLERANCE", "PLOT_DIMS", "ROTATIONS", "FittedSpace", "GroupNetworks", "Projected",
           "SpaceFit", "centre_units", "check_codes", "check_pairs", "fit_space", "normalise", "orthonormalise",
           "orthonormality_error", "project"]
