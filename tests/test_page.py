"""The model's page: where node labels go; the page in headless Chromium,
offline (drawing without errors, hovering, selecting a unit, switching axes,
the difference of two groups, directed connections), and names from the
user's files shown as text, never run as markup."""
import csv
import dataclasses
import json
import re
import time

import numpy as np
import pytest

import derovid
from derovid.output.labels import label_offsets, text_sizes
from derovid.output.page import UNIT_NAMES_ID, page_html, write_page

from browser import chromium_missing, console_errors, model_like, open_page, start_chromium

HOSTILE_UNIT = "<img src=x onerror=alert(1)>"
HOSTILE_GROUP = "</script><script>alert(2)</script>"
HOSTILE_CODE = "<!--<b>Data</b>"
# Names the page's list of names must carry through unchanged: outside
# ASCII, quotes and backslashes, and the ends and openers of script markup.
AWKWARD_UNITS = ["Zoë «Ω» 李雷 🙂", 'say "hi" </script><script>alert(3)</script>', "back\\slash <!-- it's"]


def boxes(anchors, offsets, sizes):
    centres = anchors + offsets
    return np.hstack([centres - sizes / 2, centres + sizes / 2])


def overlapping(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


@pytest.mark.parametrize("anchors", [
    [(0, 0), (30, 4), (60, -3), (200, 200), (14, 22), (-40, 10), (0, -50)],   # a crowded corner
    [(0, 0), (5, 0), (10, 0), (15, 0), (20, 0)],                               # nearly on top of each other
    [(100 * np.cos(a), 100 * np.sin(a)) for a in np.linspace(0, 2 * np.pi, 12, endpoint=False)],  # a ring
    [(7, 7)],
], ids=["crowded", "stacked", "ring", "one"])
def test_labels_cover_no_node_and_no_other_label(anchors):
    anchors = np.array(anchors, dtype=float)
    names = ["Evidence", "Critique", "Hypothesis", "Data", "Planning", "Method", "Social", "Ask", "Tell",
             "Reply", "Doubt", "Agree"][:len(anchors)]
    sizes = text_sizes(names, 10)
    radius = 4.0
    offsets = label_offsets(anchors, sizes, radius)
    placed = boxes(anchors, offsets, sizes)
    nodes = np.hstack([anchors - radius, anchors + radius])
    for i, box in enumerate(placed):
        assert not any(overlapping(box, node) for node in nodes), names[i]
        assert not any(overlapping(box, other) for other in np.delete(placed, i, axis=0)), names[i]
        # Near its own node: a few lines' heights at most.
        assert np.all(np.abs(offsets[i]) <= sizes[i] / 2 + radius + 2.0 + 4 * (sizes[i, 1] + 2.0) + 1e-9)


def test_labels_touch_their_nodes_on_the_side_away_from_the_middle():
    anchors = np.array([(-100.0, 0.0), (100.0, 0.0), (0.0, 100.0), (0.0, -100.0)])
    sizes = text_sizes(["West", "East", "North", "South"], 10)
    offsets = label_offsets(anchors, sizes, 4.0)
    assert np.all(np.sign(offsets) == np.sign(anchors))
    np.testing.assert_allclose(np.abs(offsets).max(axis=1), np.where(anchors[:, 0] != 0, sizes[:, 0], sizes[:, 1])
                               / 2 + 4.0 + 2.0)


@pytest.mark.parametrize("anchors", [
    [(195.0, 100.0), (100.0, 195.0), (5.0, 5.0), (100.0, 100.0)],   # at the edges and in a corner
    [(190.0, 190.0), (180.0, 185.0), (194.0, 170.0), (60.0, 60.0)],  # crowded in a corner
])
def test_labels_stay_inside_the_frame_without_covering(anchors):
    anchors = np.array(anchors)
    sizes = text_sizes(["Hypothesis", "Planning", "Data", "Method"], 10)
    offsets = label_offsets(anchors, sizes, 4.0, bounds=(0, 0, 200, 200))
    placed = boxes(anchors, offsets, sizes)
    assert np.all(placed[:, :2] >= 0) and np.all(placed[:, 2:] <= 200)
    nodes = np.hstack([anchors - 4.0, anchors + 4.0])
    for i, box in enumerate(placed):
        assert not any(overlapping(box, other) for other in np.vstack([np.delete(placed, i, axis=0), nodes]))
    # A node with room around it keeps its label touching it (no step out).
    touching = sizes[-1] / 2 + 4.0 + 2.0
    assert all(np.isclose(abs(o), 0) or np.isclose(abs(o), t) for o, t in zip(offsets[-1], touching))


@pytest.fixture(scope="module")
def sample_model():
    return derovid.fit(derovid.sample_lines())


@pytest.fixture(scope="module")
def hostile_model(tmp_path_factory):
    """The sample with a unit, a group and a code renamed to markup."""
    with open(derovid.sample_path(), newline="") as handle:
        header, *rows = list(csv.reader(handle))
    header = [HOSTILE_CODE if name == "Data" else name for name in header]
    first_unit = rows[0][1]
    for row in rows:
        row[1] = HOSTILE_UNIT if row[1] == first_unit else row[1]
        row[2] = HOSTILE_GROUP if row[2] == "open" else row[2]
    path = tmp_path_factory.mktemp("hostile") / "lines.csv"
    with open(path, "w", newline="") as handle:
        csv.writer(handle).writerows([header, *rows])
    return derovid.fit(derovid.read_lines(path, codes=header[4:]))


@pytest.fixture(scope="module")
def three_units(tmp_path_factory):
    """A model of three of the sample's units (two groups, one of them a
    single unit), renamed to `AWKWARD_UNITS`."""
    with open(derovid.sample_path(), newline="") as handle:
        header, *rows = list(csv.reader(handle))
    groups = dict((row[1], row[2]) for row in rows)
    kept = [unit for unit, group in groups.items() if group == "open"][:2] + [
        next(unit for unit, group in groups.items() if group != "open")]
    renamed = dict(zip(kept, AWKWARD_UNITS))
    path = tmp_path_factory.mktemp("three") / "lines.csv"
    with open(path, "w", newline="", encoding="utf-8") as handle:
        csv.writer(handle).writerows([header] + [[row[0], renamed[row[1]], *row[2:]] for row in rows
                                                 if row[1] in renamed])
    return derovid.fit(derovid.read_lines(path, codes=header[4:]))


def test_three_units_draw_in_the_drawing_processes(three_units, tmp_path):
    from derovid.output.background import PAGE, PICTURE, Drawers
    from derovid.output.page import page_plan
    from derovid.output.picture import picture_plan

    with Drawers([PICTURE, PAGE]) as drawers:
        drawers.draw(PICTURE, picture_plan(three_units), tmp_path / "model.png")
        drawers.draw(PAGE, page_plan(three_units), tmp_path / "model.html")
        written = drawers.wait()
    assert written["picture"].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    html = written["page"].read_text(encoding="utf-8")
    assert html.rstrip().endswith("</html>")
    # The names' element holds them whole, and nothing in it can end it.
    names, = re.findall(f'<script type="application/json" id="{UNIT_NAMES_ID}">(.*?)</script>', html, re.S)
    assert sorted(three_units.unit_names) == sorted(AWKWARD_UNITS)
    assert json.loads(names) == list(three_units.unit_names) and "<" not in names
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.html", "model.png"]


def test_names_go_into_the_page_as_data_never_as_markup(hostile_model, sample_model):
    html = page_html(hostile_model)
    for name in [HOSTILE_UNIT, HOSTILE_GROUP, HOSTILE_CODE]:
        assert name not in html
    # No more script elements, ends of them or comment openers than in the sample's page.
    plain = page_html(sample_model)
    for markup in ["<script", "</script", "<!--", "<img", "<b>"]:
        assert html.count(markup) == plain.count(markup), markup


def test_page_is_written_whole_or_not_at_all(tmp_path, sample_model):
    path = write_page(sample_model, tmp_path / "model.html")
    assert path.read_text(encoding="utf-8").rstrip().endswith("</html>")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.html"]
    broken = sample_model.__class__(**{**sample_model.__dict__, "line_weights": None})
    with pytest.raises(Exception):
        write_page(broken, tmp_path / "broken.html")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.html"]


# ---------------------------------------------------------------------------
# In the browser

def in_browser(test):
    return pytest.mark.browser(pytest.mark.skipif(chromium_missing() is not None,
                                                  reason=str(chromium_missing()))(test))

# Reading the page back: a data source's columns, a renderer's drawn
# coordinates and their place in the window, and all text and elements
# including those inside shadow roots.
READ_SOURCE = """
const data = Bokeh.documents[0].get_model_by_name(arguments[0]).data;
const out = {};
for (const [key, values] of Object.entries(data)) out[key] = Array.from(values);
return out;"""
DRAWN_POINTS = """
const doc = Bokeh.documents[0];
const glyph = Bokeh.index.get_one(doc.get_model_by_name("points")).glyph;
const canvas = Bokeh.index.get_one(doc.get_model_by_name("scatter_figure")).canvas_view.el.getBoundingClientRect();
return {x: Array.from(glyph.x), y: Array.from(glyph.y), sx: Array.from(glyph.sx).map(v => v + canvas.left),
        sy: Array.from(glyph.sy).map(v => v + canvas.top)};"""
WALK = """
function* walk(node) {
  if (["SCRIPT", "STYLE"].includes(node.tagName)) return;
  yield node;
  if (node.shadowRoot) yield* walk(node.shadowRoot);
  for (const child of node.children || []) yield* walk(child);
}
const all = [...walk(document.documentElement)];
"""
PAGE_TEXT = WALK + """
return all.map(n => Array.from(n.childNodes).filter(c => c.nodeType === 3).map(c => c.textContent).join(""))
          .join("\\n");"""
COUNT_ELEMENTS = WALK + """
return all.filter(n => n.tagName && n.tagName.toLowerCase() === arguments[0]).length;"""
TOOLTIPS = WALK + """
return all.filter(n => n.classList && n.classList.contains("bk-tooltip-content") && n.offsetParent !== null)
          .map(n => n.textContent.replace(/\\s+/g, " ").trim());"""
AXIS_LABELS = """
const figure = Bokeh.documents[0].get_model_by_name(arguments[0]);
return [figure.below[0].axis_label, figure.left[0].axis_label];"""
WIDGET = """
const view = Bokeh.index.get_one(Bokeh.documents[0].get_model_by_name(arguments[0]));
return view.shadow_el.querySelector(arguments[1]);"""


@pytest.fixture(scope="module")
def driver():
    driver = start_chromium()
    yield driver
    driver.quit()


def load(driver, model, path):
    write_page(model, path)
    open_page(driver, path)
    return driver


@pytest.fixture
def sample_page(driver, sample_model, tmp_path):
    return load(driver, sample_model, tmp_path / "sample.html")


def point_at(driver, x, y):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(x) - 3, int(y) - 3).pause(0.05)
    actions.pointer_action.move_to_location(int(x), int(y)).pause(0.3)
    actions.perform()
    return ActionChains(driver)


def isolated(points, rank=0):
    """The unit whose point lies farthest from any other on the screen
    (`rank` 1 the next farthest, …), so that the pointer finds it alone."""
    screen = np.column_stack([points["sx"], points["sy"]])
    distance = np.linalg.norm(screen[:, None] - screen[None], axis=2)
    np.fill_diagonal(distance, np.inf)
    return int(np.argsort(-distance.min(axis=1))[rank])


def search_for(driver, text):
    """Types `text` into the search box and waits until a unit is selected."""
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    driver.execute_script(WIDGET, "search", "input").send_keys(text + Keys.ENTER)
    WebDriverWait(driver, 10).until(lambda d: d.execute_script(
        "const doc = Bokeh.documents[0]; return doc.get_model_by_name('units').selected.indices.length > 0"
        " && doc.get_model_by_name('view').value === 'unit'"))


def choose(driver, select, text):
    """Chooses the option showing `text` in a selector, as the reader does."""
    from selenium.webdriver.support.ui import Select

    Select(driver.execute_script(WIDGET, select, "select")).select_by_visible_text(text)


def drawn_edges(driver):
    edges = driver.execute_script(READ_SOURCE, "edges")
    return {label: w for label, w in zip(edges["label"], edges["weight"])}, edges


def marked(driver):
    """The unit's point and centroid drawn in the network, by their labels."""
    marks = driver.execute_script(READ_SOURCE, "marks")
    return {label: (x, y) for label, x, y in zip(marks["label"], marks["x"], marks["y"])}


def connection_labels(model, arrow=" – "):
    from_, to = model.connections
    return [f"{model.code_names[a]}{arrow}{model.code_names[b]}" for a, b in zip(from_, to)]


@in_browser
def test_page_draws_offline_without_errors(sample_page, sample_model):
    assert console_errors(sample_page) == []
    requested = sample_page.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    assert [url for url in requested if not url.startswith(("data:", "blob:", "file:"))] == []
    assert sample_model.summary() in sample_page.execute_script(PAGE_TEXT)
    assert sample_page.execute_script("return document.querySelectorAll('script[src]').length") == 0


@in_browser
def test_hovering_a_unit_shows_its_name_and_numbers(sample_page, sample_model):
    points = sample_page.execute_script(DRAWN_POINTS)
    unit = isolated(points)
    assert sample_page.execute_script(TOOLTIPS) == []
    point_at(sample_page, points["sx"][unit], points["sy"][unit])
    m = sample_model
    assert sample_page.execute_script(TOOLTIPS) == [
        f"unit: {m.unit_names[unit]} group: {m.group_names[m.unit_groups[unit]]} lines: {m.unit_lines[unit]} "
        f"conversations: {m.unit_conversations[unit]} MR1: {m.points[unit, 0]:.3f} SVD2: {m.points[unit, 1]:.3f}"]
    assert console_errors(sample_page) == []


@in_browser
@pytest.mark.parametrize("how", ["click", "search"])
def test_selecting_a_unit_draws_its_network(sample_page, sample_model, how):
    points = sample_page.execute_script(DRAWN_POINTS)
    unit = isolated(points, rank=1 if how == "click" else 2)
    if how == "click":
        point_at(sample_page, points["sx"][unit], points["sy"][unit]).click().perform()
    else:
        search_for(sample_page, sample_model.unit_names[unit])
    weights, _ = drawn_edges(sample_page)
    expected = dict(zip(connection_labels(sample_model), sample_model.line_weights[unit]))
    assert weights.keys() <= expected.keys() and len(weights) >= len(expected) // 2
    for label, weight in weights.items():
        assert weight == pytest.approx(expected[label], rel=1e-6)
    marks = marked(sample_page)
    name = sample_model.unit_names[unit]
    assert marks[f"point of {name}"] == pytest.approx(sample_model.points[unit, :2], rel=1e-5)
    assert marks[f"centroid of {name}"] == pytest.approx(sample_model.centroids[unit, :2], rel=1e-5)
    assert sample_model.unit_names[unit] in sample_page.execute_script(PAGE_TEXT)
    assert console_errors(sample_page) == []


@in_browser
def test_switching_axes_moves_the_points_to_those_axes(sample_page, sample_model):
    labels = [f"{name} ({share:.1%})" for name, share in zip(sample_model.axis_names,
                                                               sample_model.variance_shares)]
    choose(sample_page, "x_axis", labels[2])
    choose(sample_page, "y_axis", labels[4])
    # Drawn where those coordinates say: screen x grows with SVD3, screen y
    # falls with SVD5, once the page has drawn them again.
    deadline = time.monotonic() + 10
    while True:
        points = sample_page.execute_script(DRAWN_POINTS)
        fits = [np.polyfit(points[data], points[screen], 1) for screen, data in [("sx", "x"), ("sy", "y")]]
        residuals = [np.abs(np.polyval(fit, points[data]) - points[screen]).max()
                     for fit, (screen, data) in zip(fits, [("sx", "x"), ("sy", "y")])]
        if max(residuals) < 0.5 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    np.testing.assert_allclose(points["x"], sample_model.points[:, 2], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(points["y"], sample_model.points[:, 4], rtol=1e-6, atol=1e-7)
    assert max(residuals) < 0.5
    assert fits[0][0] > 0 and fits[1][0] < 0
    for figure in ["scatter_figure", "network_figure"]:
        assert sample_page.execute_script(AXIS_LABELS, figure) == [labels[2], labels[4]]
    nodes = sample_page.execute_script(READ_SOURCE, "nodes")
    np.testing.assert_allclose(nodes["x"], sample_model.nodes[:, 2])
    np.testing.assert_allclose(nodes["y"], sample_model.nodes[:, 4])
    assert console_errors(sample_page) == []


@in_browser
@pytest.mark.parametrize("groups, chosen", [
    (None, None),                                       # the sample's two: the first minus the second
    (["east", "north", "west"], ("west", "east")),      # three: the reader picks the two
])
def test_difference_view_draws_the_difference_of_the_group_means(driver, sample_model, tmp_path, groups,
                                                                  chosen):
    model = sample_model
    if groups is not None:
        model = model_like(dataclasses.replace(sample_model, group_names=groups), 600, seed=5)
    page = load(driver, model, tmp_path / "groups.html")
    group_edges, _ = drawn_edges(page)
    choose(page, "view", "difference of two groups")
    if chosen is not None:
        choose(page, "first", chosen[0])
        choose(page, "second", chosen[1])
    first, second = (0, 1) if chosen is None else (model.group_names.index(c) for c in chosen)
    difference_edges, drawn = drawn_edges(page)
    means = [model.line_weights[model.unit_groups == g].mean(axis=0) for g in (first, second)]
    expected = dict(zip(connection_labels(model), means[0] - means[1]))
    assert difference_edges != group_edges
    for label, weight in difference_edges.items():
        assert weight == pytest.approx(expected[label], rel=1e-5, abs=1e-9)
    # Each edge in the colour of the group where it is stronger: both colours appear.
    assert len(set(drawn["colour"])) == 2
    assert {c for c, w in zip(drawn["colour"], drawn["weight"]) if w > 0} == {drawn["colour"][
        int(np.argmax(drawn["weight"]))]}
    assert console_errors(page) == []


@in_browser
def test_names_from_the_files_show_as_text_and_run_nothing(driver, hostile_model, tmp_path):
    from selenium.common.exceptions import NoAlertPresentException

    page = load(driver, hostile_model, tmp_path / "hostile.html")
    unit = hostile_model.unit_names.index(HOSTILE_UNIT)
    search_for(page, "onerror")
    points = page.execute_script(DRAWN_POINTS)
    point_at(page, points["sx"][unit], points["sy"][unit])
    tooltip, = page.execute_script(TOOLTIPS)
    group = hostile_model.group_names[hostile_model.unit_groups[unit]]
    assert tooltip.startswith(f"unit: {HOSTILE_UNIT} group: {group} ")
    choose(page, "view", "difference of two groups")
    choose(page, "view", "selected unit")
    shown = page.execute_script(PAGE_TEXT)
    for name in [HOSTILE_UNIT, HOSTILE_GROUP]:
        assert name in shown
    assert page.execute_script(COUNT_ELEMENTS, "img") == 0 and page.execute_script(COUNT_ELEMENTS, "b") == 0
    with pytest.raises(NoAlertPresentException):
        page.switch_to.alert.text
    assert console_errors(page) == []


@in_browser
def test_directed_connections_are_drawn_each_way(driver, sample_model, tmp_path):
    model = model_like(sample_model, 400, ordered=True, seed=3)
    page = load(driver, model, tmp_path / "ordered.html")
    unit = 11
    search_for(page, model.unit_names[unit])
    weights, edges = drawn_edges(page)
    expected = dict(zip(connection_labels(model, " → "), model.line_weights[unit]))
    for label, weight in weights.items():
        assert weight == pytest.approx(expected[label], rel=1e-6)
    heads = page.execute_script(READ_SOURCE, "heads")
    assert heads["label"] == edges["label"]      # one chevron per drawn direction, no self-connection
    # A → B and B → A lie on either side of the line between the codes.
    ends = {label: (x0, y0, x1, y1) for label, x0, y0, x1, y1
            in zip(edges["label"], edges["x0"], edges["y0"], edges["x1"], edges["y1"])}
    pairs = [(label, " → ".join(label.split(" → ")[::-1])) for label in ends]
    pairs = [(a, b) for a, b in pairs if b in ends]
    assert pairs
    for a, b in pairs:
        midpoint_a = np.add(ends[a][:2], ends[a][2:]) / 2
        midpoint_b = np.add(ends[b][:2], ends[b][2:]) / 2
        assert np.linalg.norm(midpoint_a - midpoint_b) > 0
        # Chevrons point along their own edge.
        head = heads["label"].index(a)
        direction = np.subtract(ends[a][2:], ends[a][:2])
        assert heads["angle"][head] == pytest.approx(np.arctan2(direction[1], direction[0]) - np.pi / 2)
    loops = page.execute_script(READ_SOURCE, "loops")
    assert len(loops["label"]) == len(model.code_names)
    assert marked(page)[f"centroid of {model.unit_names[unit]}"] == pytest.approx(model.centroids[unit, :2], rel=1e-5)
    assert console_errors(page) == []


@in_browser
def test_awkward_names_are_shown_and_found_whole(driver, three_units, tmp_path):
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.support.ui import WebDriverWait

    page = load(driver, three_units, tmp_path / "three.html")
    points = page.execute_script(DRAWN_POINTS)
    m = three_units
    for unit, name in enumerate(m.unit_names):
        point_at(page, points["sx"][unit], points["sy"][unit])
        # The single unit of its group lies under its group's mean, whose
        # tooltip shows too; the second axis is all but zero for three units.
        tooltip, = [t for t in page.execute_script(TOOLTIPS) if t.startswith("unit: ")]
        assert tooltip.startswith(f"unit: {name} group: {m.group_names[m.unit_groups[unit]]} "
                                  f"lines: {m.unit_lines[unit]} conversations: {m.unit_conversations[unit]} "
                                  f"MR1: {m.points[unit, 0]:.3f} SVD2: ")
    search = page.execute_script(WIDGET, "search", "input")
    for unit, name in reversed(list(enumerate(m.unit_names))):
        search.clear()
        search_for(page, name)
        WebDriverWait(page, 10).until(lambda d: d.execute_script(
            "return Bokeh.documents[0].get_model_by_name('units').selected.indices[0]") == unit)
        assert marked(page)[f"point of {name}"] == pytest.approx(m.points[unit, :2], rel=1e-5)
        assert f"Unit {name} (group " in page.execute_script(PAGE_TEXT)
    with pytest.raises(NoAlertPresentException):
        page.switch_to.alert.text
    assert console_errors(page) == []
