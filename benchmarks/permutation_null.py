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

    .venv/bin/python benchmarks/permutation_null.py [--corpora 40] [--permutations 999] [--seed 1]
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--corpora", type=int, default=40)
    parser.add_argument("--permutations", type=int, default=999)
    parser.add_argument("--seed", type=int, default=1)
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


if __name__ == "__main__":
    main()
