"""Rejection rates at 5 % on corpora where the two conditions do not differ.

Each null corpus has 100 conversations (50 per condition) of 200 lines, with
4 speakers per conversation. Both conditions draw topics from the same mix,
but each conversation leans on a topic of its own, so speakers in one
conversation resemble each other. The model is the one the package fits:
binary stanza accumulation with a window of 4 lines per conversation, one
vector per speaker scaled to length 1, centred, the means rotation between the
conditions. On its first axis (MR1), which is built to separate the groups:

- a Welch t test of the speakers' scores (treats speakers as independent, and
  ignores that the axis was chosen from the labels);
- a Welch t test of the conversations' mean scores (respects the nesting, but
  still ignores the choice of axis);
- the permutation test: conditions relabelled by whole conversations, the
  means rotation refitted for every relabelling.

A valid test rejects in about 5 % of the corpora; the script checks that the
permutation test rejects in at most 10 %.

With --teams, the team design as well: 12 teams per condition of 4 students
who speak in all 3 of their team's activities (each team-activity a
conversation of 60 lines), each team leaning on a topic of its own in all of
its activities, conditions assigned to teams; with two conditions (the test
on MR1) and three (the pair tests of the first condition against each
other, Holm-adjusted; a study counts as rejected when any adjusted p is
below 5 %), and the nested design (each team one conversation of 180
lines: each student in one conversation) beside them. Each runs 200 null studies and 200 studies with
a real condition effect (the first condition's teams lean more on one
topic), with fixed seeds; the package's test relabels the blocks it finds
from the (student, conversation) pairs, and beside it the test relabelling
single students shows what ignoring the teams costs. Targets: at most 16 of
200 null studies rejected, at least 80 % of the effect studies found.

    .venv/bin/python benchmarks/permutation_null.py [--corpora 40] [--permutations 999] [--seed 1] [--teams]
"""
import argparse
import time

import numpy as np
from scipy import stats

import _derovid
from derovid import inference

# Probability of each code in a line, per topic (Data, Hypothesis, Method,
# Evidence, Critique, Planning, Social).
TOPICS = np.array([
    [0.75, 0.15, 0.10, 0.60, 0.35, 0.05, 0.05],
    [0.30, 0.35, 0.05, 0.55, 0.65, 0.05, 0.05],
    [0.10, 0.20, 0.70, 0.05, 0.10, 0.60, 0.10],
    [0.05, 0.05, 0.25, 0.05, 0.05, 0.55, 0.65],
])
COMMON_MIX = np.full(len(TOPICS), 1 / len(TOPICS))
LEAN = 0.6                 # weight of a conversation's own topic in its mix
MEAN_TOPIC_LENGTH = 4.0
CONVERSATIONS, LINES, SPEAKERS, WINDOW = 100, 200, 4, 4
ALPHA = 0.05


def null_corpus(rng):
    """Per speaker: the conversation and the summed line weights."""
    n_codes = TOPICS.shape[1]
    weights = np.zeros((CONVERSATIONS * SPEAKERS, n_codes * (n_codes - 1) // 2))
    for c in range(CONVERSATIONS):
        mix = (1 - LEAN) * COMMON_MIX + LEAN * np.eye(len(TOPICS))[rng.integers(len(TOPICS))]
        changes = rng.random(LINES) < 1 / MEAN_TOPIC_LENGTH
        changes[0] = True
        drawn = rng.choice(len(TOPICS), size=LINES, p=mix)
        topic = drawn[np.maximum.accumulate(np.where(changes, np.arange(LINES), 0))]
        codes = (rng.random((LINES, n_codes)) < TOPICS[topic]).astype(float)
        speaker = rng.integers(SPEAKERS, size=LINES)
        line_weights = _derovid.accumulate_stanza(codes, window_back=WINDOW)
        np.add.at(weights, c * SPEAKERS + speaker, line_weights)
    return np.repeat(np.arange(CONVERSATIONS), SPEAKERS), weights


def rejections(rng, permutations, seed):
    unit_conversation, weights = null_corpus(rng)
    normalised = weights / np.linalg.norm(weights, axis=1, keepdims=True)
    points = normalised - normalised.mean(axis=0)
    conversation_groups = np.repeat([0, 1], CONVERSATIONS // 2)
    labels = conversation_groups[unit_conversation]

    scores = points @ inference.means_axis(points, labels)
    speakers = stats.ttest_ind(scores[labels == 0], scores[labels == 1], equal_var=False)
    means = np.bincount(unit_conversation, scores) / np.bincount(unit_conversation)
    conversations = stats.ttest_ind(means[conversation_groups == 0], means[conversation_groups == 1],
                                    equal_var=False)
    permutation = inference.permutation_test(points, labels, inference.means_axis,
                                             conversation_groups, unit_conversation,
                                             permutations, seed)
    return [p < ALPHA for p in (speakers.pvalue, conversations.pvalue, permutation.pvalue)]


# The team design: students work in teams through several activities, each
# team-activity a conversation; conditions are assigned to teams, and each
# team leans on a topic of its own in all of its activities.
TEAMS_PER_CONDITION, STUDENTS, ACTIVITIES, TEAM_LINES = 12, 4, 3, 60
STUDIES = 200
STUDY_PERMUTATIONS = 199
# The condition effect of the power studies: the first condition's teams
# lean this much more on the first topic.
EFFECT = 0.6
TARGET_NULL_REJECTIONS = 16   # of 200
TARGET_POWER = 0.80


def team_corpus(rng, n_conditions, effect=0.0, activities=ACTIVITIES):
    """Per student: their team's condition, the (student, conversation)
    pairs they speak in, and their summed line weights. With one activity
    each team is one conversation of all its lines (each student speaks as
    much as in the team design): the nested design."""
    n_codes = TOPICS.shape[1]
    n_lines = TEAM_LINES * ACTIVITIES // activities
    teams = TEAMS_PER_CONDITION * n_conditions
    team_condition = np.repeat(np.arange(n_conditions), TEAMS_PER_CONDITION)
    weights = np.zeros((teams * STUDENTS, n_codes * (n_codes - 1) // 2))
    pair_student, pair_conversation = [], []
    for team in range(teams):
        lean = np.eye(len(TOPICS))[rng.integers(len(TOPICS))]
        mix = (1 - LEAN) * COMMON_MIX + LEAN * lean
        if team_condition[team] == 0 and effect:
            mix = (1 - effect) * mix + effect * np.eye(len(TOPICS))[0]
        for activity in range(activities):
            changes = rng.random(n_lines) < 1 / MEAN_TOPIC_LENGTH
            changes[0] = True
            drawn = rng.choice(len(TOPICS), size=n_lines, p=mix)
            topic = drawn[np.maximum.accumulate(np.where(changes, np.arange(n_lines), 0))]
            codes = (rng.random((n_lines, n_codes)) < TOPICS[topic]).astype(float)
            student = team * STUDENTS + rng.permutation(np.resize(np.arange(STUDENTS), n_lines))
            np.add.at(weights, student, _derovid.accumulate_stanza(codes, window_back=WINDOW))
            pair_student += list(range(team * STUDENTS, (team + 1) * STUDENTS))
            pair_conversation += [team * activities + activity] * STUDENTS
    unit_groups = np.repeat(team_condition, STUDENTS)
    pairs = (np.array(pair_student), np.array(pair_conversation))
    return unit_groups, pairs, weights


def team_study(rng, n_conditions, seed, effect=0.0, activities=ACTIVITIES):
    """Whether the package's test finds a difference at 5 %: with two
    conditions, its permutation test on MR1; with three, its pair tests
    (first condition against each other), Holm-adjusted, any rejecting.
    The blocks are found from the (student, conversation) pairs as the fit
    finds them; beside it, the test that relabels single students."""
    unit_groups, pairs, weights = team_corpus(rng, n_conditions, effect, activities)
    normalised = weights / np.linalg.norm(weights, axis=1, keepdims=True)
    centred = normalised - normalised.mean(axis=0)
    units = inference.UnitsUnderTest(centred=centred, unit_groups=unit_groups, pairs=pairs, covariate=None)
    single = inference.UnitsUnderTest(centred=centred, unit_groups=unit_groups, covariate=None,
                                      pairs=(np.arange(len(unit_groups)), np.arange(len(unit_groups))))
    found = []
    for tested in (units, single):
        if n_conditions == 2:
            blocks = tested.blocks()
            test = inference.permutation_test(centred, unit_groups, inference.means_axis, blocks.block_groups,
                                              blocks.unit_block, STUDY_PERMUTATIONS, seed)
            found.append(test.pvalue < ALPHA)
        else:
            results = inference.pair_results(centred, tested, [str(g) for g in range(n_conditions)],
                                             [(0, j) for j in range(1, n_conditions)],
                                             [f"MR{j}" for j in range(1, n_conditions)], STUDY_PERMUTATIONS, seed)
            found.append(min(r.adjusted_pvalue for r in results) < ALPHA)
    return found


def team_designs(seed):
    """Null rejection shares and power of the team design with two and three
    conditions, and of today's nested design, over STUDIES studies each."""
    print(f"{STUDIES} studies per design, {STUDY_PERMUTATIONS} relabellings each, rejections at {ALPHA:.0%} "
          f"(target: null at most {TARGET_NULL_REJECTIONS} / {STUDIES}, power at least {TARGET_POWER:.0%}):")
    failed = []
    for n_conditions, activities in ((2, 1), (2, ACTIVITIES), (3, ACTIVITIES)):
        for effect, what in ((0.0, "null"), (EFFECT, "effect")):
            rng = np.random.default_rng([seed, n_conditions, activities, int(effect * 100)])
            started = time.perf_counter()
            counts = np.sum([team_study(rng, n_conditions, seed + k, effect, activities) for k in range(STUDIES)],
                            axis=0)
            design = "nested" if activities == 1 else "teams"
            label = f"{design}, {n_conditions} conditions{', Holm' if n_conditions == 3 else ''}, {what}"
            print(f"  {label:<34} blocks found {counts[0]:3d} / {STUDIES}   "
                  f"single students {counts[1]:3d} / {STUDIES}   ({time.perf_counter() - started:.0f} s)")
            if what == "null" and counts[0] > TARGET_NULL_REJECTIONS:
                failed.append(f"{label}: {counts[0]} null rejections")
            if what == "effect" and counts[0] < TARGET_POWER * STUDIES:
                failed.append(f"{label}: power {counts[0] / STUDIES:.0%}")
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--corpora", type=int, default=40)
    parser.add_argument("--permutations", type=int, default=999)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--teams", action="store_true",
                        help=f"also the team design: {STUDIES} null and {STUDIES} effect studies per design")
    args = parser.parse_args()

    started = time.perf_counter()
    rng = np.random.default_rng(args.seed)
    counts = np.sum([rejections(rng, args.permutations, args.seed + k) for k in range(args.corpora)],
                    axis=0)
    names = ["Welch t, speakers' MR1 scores", "Welch t, conversation means of MR1",
             f"permutation by conversation ({args.permutations} relabellings, MR1 refitted)"]
    print(f"{args.corpora} null corpora, rejections at {ALPHA:.0%} "
          f"({time.perf_counter() - started:.0f} s):")
    for name, count in zip(names, counts):
        print(f"  {name:<62} {count:3d} / {args.corpora}  ({count / args.corpora:.0%})")
    if counts[2] > 0.10 * args.corpora:
        raise SystemExit("the permutation test rejects in more than 10 % of null corpora")
    if args.teams:
        failed = team_designs(args.seed)
        if failed:
            raise SystemExit("targets missed: " + "; ".join(failed))


if __name__ == "__main__":
    main()
