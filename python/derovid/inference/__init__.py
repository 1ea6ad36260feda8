"""Inference for a fitted model: group means with intervals that respect
the nesting of units in conversations, a bootstrap of the fit correlation
over conversations and a permutation test of the group difference."""
from .blocks import (MIXED, Blocks, all_relabellings, assignment_record, count_relabellings, few_blocks_note,
                     find_blocks, pairs_of, relabellings)
from .bootstrap import (FISHER_Z, IDENTITY, BootstrapInterval, bootstrap_batch, bootstrap_interval,
                        cluster_resamples)
from .groups import INTERVAL_LEVEL, GroupStatistics, cohens_d, group_statistics, interval_method
from .intervals import GroupInterval, group_intervals, import_t_quantile
from .model import (PairResult, Permutation, UnitsUnderTest, effect_size, first_axis_test, fit_interval, holm,
                    model_groups, pair_results, tested_units, too_few_blocks)
from .nesting import cluster_groups, unit_clusters
from .results import StudyResults
from .permutation import (AxisFinder, PermutationTest, Relabelled, fixed_axis, gmr_axis, group_difference,
                          mean_distances, means_axis, permutation_batch, permutation_pvalue,
                          permutation_test)

__all__ = ["FISHER_Z", "IDENTITY", "INTERVAL_LEVEL", "AxisFinder", "BootstrapInterval", "GroupInterval",
           "GroupStatistics", "PairResult", "Permutation", "PermutationTest", "Relabelled", "UnitsUnderTest", "MIXED", "Blocks", "all_relabellings", "assignment_record",
           "count_relabellings", "few_blocks_note", "find_blocks", "pairs_of", "too_few_blocks", "bootstrap_batch",
           "bootstrap_interval", "cluster_groups", "cluster_resamples", "cohens_d", "effect_size",
           "fit_interval", "fixed_axis", "gmr_axis", "group_difference", "group_intervals",
           "group_statistics", "holm", "import_t_quantile", "model_groups", "interval_method", "pair_results", "mean_distances", "means_axis", "permutation_batch",
           "first_axis_test", "permutation_pvalue", "permutation_test", "relabellings", "StudyResults", "tested_units",
           "unit_clusters"]
