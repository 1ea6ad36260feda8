"""Headless Chromium (Debian's chromium and chromium-driver) for the page's
tests and benchmark, with the network cut off and software WebGL, and models
of any size built from generated arrays."""
from __future__ import annotations

import dataclasses
import shutil
import time
from pathlib import Path

import numpy as np

CHROMIUM = Path("/usr/lib/chromium/chromium")
DRIVER = Path("/usr/bin/chromedriver")
WINDOW = (1300, 1400)
# SwiftShader, Chromium's software renderer, stands in for a GPU; it must be
# asked for explicitly where WebGL would otherwise be refused.
FLAGS = ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--use-angle=swiftshader",
         "--enable-unsafe-swiftshader", "--host-resolver-rules=MAP * ~NOTFOUND",
         f"--window-size={WINDOW[0]},{WINDOW[1]}"]


def chromium_missing() -> str | None:
    """Why the browser cannot be started here, or None."""
    if not CHROMIUM.exists() or shutil.which(str(DRIVER)) is None:
        return "needs Debian's chromium and chromium-driver"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "needs selenium"
    return None


def start_chromium():
    """A headless Chromium without network access, keeping the console log."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = str(CHROMIUM)
    for flag in FLAGS:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options, service=Service(str(DRIVER)))
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.emulateNetworkConditions",
                           {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
    return driver


def open_page(driver, path: Path, timeout: float = 60.0) -> float:
    """Loads the page and waits for its first drawing: the flag the page
    sets after the frame that follows its first drawing, then a screenshot,
    which waits for a frame with everything drawn so far (the flag's frame
    can be composited while the software renderer is still drawing the
    canvases). Returns the seconds from the request to the screenshot."""
    start = time.perf_counter()
    driver.get(Path(path).resolve().as_uri())
    while driver.execute_script("return window.derovidDrawn || null") is None:
        if time.perf_counter() - start > timeout:
            raise TimeoutError(f"the page did not draw within {timeout} s")
        time.sleep(0.02)
    driver.get_screenshot_as_png()
    return time.perf_counter() - start


def console_errors(driver) -> list[str]:
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def model_like(model, n_units: int, ordered: bool = False, seed: int = 0):
    """A model of `n_units` generated units with the codes of `model`: line
    weights drawn at random and scaled to length 1, the points their centred
    projection on the SVD axes, the nodes and centroids fitted by the module
    (undirected, or ordered with every ground → response pair)."""
    import _derovid

    from derovid.accumulation import Stanza
    from derovid.inference import GroupStatistics

    rng = np.random.default_rng(seed)
    n_codes = len(model.code_names)
    key = (_derovid.directed_connection_key(n_codes) if ordered
           else _derovid.undirected_connection_key(n_codes))
    unit_groups = rng.integers(0, len(model.group_names), n_units)
    # Each group leans towards its own connections, so that the groups differ.
    lean = rng.random((len(model.group_names), len(key[0])))
    weights = rng.random((n_units, len(key[0]))) ** 3 * lean[unit_groups]
    weights /= np.linalg.norm(weights, axis=1, keepdims=True)
    centred = weights - weights.mean(axis=0)
    axes = np.linalg.svd(centred[:min(n_units, 20_000)], full_matrices=False)[2].T
    points = centred @ axes
    fitted = _derovid.node_positions_by_key(weights, points, points.shape[1], key[0], key[1], n_codes)
    statistics = []
    for g, name in enumerate(model.group_names):
        members = points[unit_groups == g, :2]
        statistics.append(GroupStatistics(name=name, units=len(members), conversations=len(members),
                                          mean=members.mean(axis=0).tolist(),
                                          half_width=(1.96 * members.std(axis=0, ddof=1)
                                                      / np.sqrt(len(members))).tolist()))
    space = dataclasses.replace(
        model.space, connections=key, stanza=Stanza(back=model.space.stanza.back, ordered=ordered),
        rotation="svd", axis_names=[f"SVD{d + 1}" for d in range(points.shape[1])],
        centre=weights.mean(axis=0), axes=axes, nodes=fitted["nodes"])
    return dataclasses.replace(
        model, space=space, unit_names=[f"unit-{i:06d}" for i in range(n_units)], unit_groups=unit_groups,
        unit_lines=rng.integers(5, 400, n_units), unit_conversations=rng.integers(1, 4, n_units),
        unit_covariate=np.zeros(n_units), line_weights=weights, points=points,
        centroids=fitted["centroids"], group_statistics=statistics, module_axes=axes, effect_size=None,
        pairs=[], group_interval="95% t interval of the group's unit scores, units treated as independent")
