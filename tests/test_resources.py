"""What the module takes from the process besides its results: memory that
held results keep, and threads of its BLAS. Each case runs in a fresh child
process, so that what it measures is the module's alone."""
import json
import os
import subprocess
import sys

import pytest

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
MIB = 2**20


def run_child(code, *args):
    child = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                           timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    return json.loads(child.stdout)


HELD_RESULTS = r"""
import gc, json, os, sys
import numpy as np
import _derovid

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def arrays(result):
    values = result.values() if isinstance(result, dict) else [result]
    return [v for v in values if isinstance(v, np.ndarray)]

rng = np.random.default_rng(5)
X = rng.normal(size=(100_000, 5))
X -= X.mean(axis=0)
centroids = X + rng.normal(size=X.shape)
groups = [(list(range(0, 1000)), list(range(1000, 2000)))]
call = {
    "kova_svd": lambda: _derovid.kova_svd(X),
    "deflate": lambda: _derovid.deflate(X, np.full(5, 5 ** -0.5)),
    "means_rotation": lambda: _derovid.means_rotation(X, groups),
    "kova_correlation": lambda: _derovid.kova_correlation(X, centroids),
}[sys.argv[1]]
warm = [call() for _ in range(3)]
del warm
gc.collect()
before = resident()
held = [call() for _ in range(200)]
held_bytes = resident() - before
nbytes = sum(a.nbytes for result in held for a in arrays(result))
del held
gc.collect()
print(json.dumps({"nbytes": nbytes, "held": held_bytes, "released": resident() - before}))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's quarantine keeps freed memory resident on purpose")
@pytest.mark.parametrize("name", ["kova_svd", "deflate", "means_rotation", "kova_correlation"])
def test_held_results_cost_what_they_are(name):
    # 200 results of calls on a 100,000 x 5 input: the call's large
    # temporaries must not stay behind with each result that is kept.
    memory = run_child(HELD_RESULTS, name)
    assert memory["held"] <= 1.3 * memory["nbytes"] + 20 * MIB, memory
    assert memory["released"] <= 20 * MIB, memory


BLAS_POOLS = r"""
import json
import numpy as np
import threadpoolctl

def pools():
    return {p["filepath"]: p for p in threadpoolctl.threadpool_info() if p["user_api"] == "blas"}

before = pools()
import _derovid
_derovid.kova_svd(np.random.default_rng(1).normal(size=(500, 40)))
after = pools()
print(json.dumps([after[path] for path in after if path not in before]))
"""


def test_module_blas_is_visible_and_adds_no_thread_pool():
    # NumPy brings its own BLAS with its own threads; the module's BLAS must
    # be the one library it adds, seen by threadpoolctl, and run on the
    # caller's thread only.
    added = run_child(BLAS_POOLS)
    assert len(added) == 1, added
    assert added[0]["internal_api"] == "openblas"
    assert added[0]["num_threads"] == 1
