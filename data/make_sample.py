"""Makes python/derovid/data/sample_lines.csv, the coded discourse sample used by the example.

Seeded and deterministic: running it again writes the same file.

Each row is one line of talk: the conversation it belongs to, the speaker (the
unit of analysis), the speaker's condition (group), a numeric covariate
(years of experience) and seven 0/1 codes. Talk moves through topics that
last a few lines, so codes co-occur within short windows. The two conditions
differ in their topics: condition "guided" dwells on data, evidence and
critique; condition "open" on planning, method and social talk. Experience
raises the rate of hypothesis talk in both.
"""
import csv
from pathlib import Path

import numpy as np

CODES = ["Data", "Hypothesis", "Method", "Evidence", "Critique", "Planning", "Social"]

# Probability of each code in a line, per topic.
TOPICS = {
    "analysis": [0.75, 0.15, 0.10, 0.60, 0.35, 0.05, 0.05],
    "argument": [0.30, 0.35, 0.05, 0.55, 0.65, 0.05, 0.05],
    "design":   [0.10, 0.20, 0.70, 0.05, 0.10, 0.60, 0.10],
    "team":     [0.05, 0.05, 0.25, 0.05, 0.05, 0.55, 0.65],
}
# Topic mix per condition.
CONDITION_TOPICS = {
    "guided": [0.45, 0.35, 0.12, 0.08],
    "open":   [0.10, 0.10, 0.40, 0.40],
}
MEAN_TOPIC_LENGTH = 4.0
CONVERSATIONS_PER_CONDITION = 12
SPEAKERS_PER_CONVERSATION = 4


def make_rows(seed: int = 20261215) -> list[dict]:
    rng = np.random.default_rng(seed)
    topic_names = list(TOPICS)
    rows = []
    for condition, topic_mix in CONDITION_TOPICS.items():
        for c in range(CONVERSATIONS_PER_CONDITION):
            conversation = f"{condition}-{c + 1:02d}"
            speakers = [f"{conversation}-s{s + 1}" for s in range(SPEAKERS_PER_CONVERSATION)]
            experience = {s: int(rng.integers(0, 16)) for s in speakers}
            n_lines = int(rng.integers(60, 110))
            topic = rng.choice(topic_names, p=topic_mix)
            for _ in range(n_lines):
                if rng.random() < 1.0 / MEAN_TOPIC_LENGTH:
                    topic = rng.choice(topic_names, p=topic_mix)
                speaker = speakers[int(rng.integers(0, len(speakers)))]
                p = np.array(TOPICS[topic])
                p[1] = min(0.95, p[1] + 0.02 * experience[speaker])
                codes = (rng.random(len(CODES)) < p).astype(int)
                rows.append({"conversation": conversation, "speaker": speaker, "group": condition,
                             "experience": experience[speaker],
                             **dict(zip(CODES, codes.tolist()))})
    return rows


def main() -> None:
    path = Path(__file__).resolve().parent.parent / "python" / "derovid" / "data" / "sample_lines.csv"
    rows = make_rows()
    with path.open("w", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    print(f"wrote {len(rows)} lines to {path}")


if __name__ == "__main__":
    main()
