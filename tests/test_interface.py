"""The surface a user touches: the exported names, the keyword-only
options, the documented result types and their short descriptions, whole
numbers given as floats, one summary in every rendering, the notebook's
view, and the corpus's declared shape on every kind of corpus."""
import base64
import html
import inspect
import re

import numpy as np
import pytest

import derovid
from derovid.base.runner import LOCAL
from derovid.output.picture import caption
from derovid.reading import NotYetRead, read_one, read_partitions

# Each exported function and method with a data argument: its positional
# parameters, then its keyword-only options, in order.
SIGNATURES = {
    derovid.read_lines: (["source"], ["conversation", "unit", "group", "covariate", "codes", "client", "order", "cluster"]),
    derovid.fit: (["lines"], ["rotation", "window", "max_window", "window_forward", "weighted", "ordered",
                              "self_weight", "unit_circle", "groups", "pairs", "permutations", "bootstrap",
                              "seed", "batch_lines", "progress", "client"]),
    derovid.FittedModel.project: (["self", "lines"], ["batch_lines", "progress"]),
    derovid.Model.write: (["self", "out_dir"], ["picture", "html"]),
    derovid.Projection.write: (["self", "out_dir"], ["picture"]),
    derovid.load_model: (["path"], []),
}

# Each result type and the attributes its docstring (or its base's) documents.
DOCUMENTED = {
    derovid.StudyResults: ["space", "unit_names", "unit_groups", "unit_lines", "unit_conversations",
                           "unit_covariate", "group_names", "line_weights", "points", "centroids", "fit",
                           "group_statistics", "group_interval", "effect_size", "n_lines", "n_conversations",
                           "window", "module_axes", "fit_bootstrap", "permutation", "pairs", "notes",
                           "code_names", "connections", "rotation", "axes", "axis_names", "nodes"],
    derovid.FittedModel: ["space", "group_networks"],
    derovid.FittedSpace: ["code_names", "connections", "stanza", "rotation", "axis_names", "centre", "axes",
                          "nodes", "unit_circle", "self_weight"],
    derovid.Projected: ["space", "group_networks", "unit_names", "unit_groups", "group_names", "unit_lines",
                        "unit_covariate", "line_weights", "points", "centroids"],
    derovid.Corpus: ["code_names", "source", "runner", "unit_names", "unit_group", "group_names", "unit_lines",
                     "unit_covariate", "unit_conversation", "unit_conversations", "n_lines", "n_conversations",
                     "pieces", "conversations_per_group"],
    derovid.GroupStatistics: ["name", "units", "conversations", "mean", "half_width"],
    derovid.PairResult: ["groups", "axis", "means", "half_widths", "cohens_d", "permutation", "adjusted_pvalue"],
    derovid.Permutation: ["axis", "statistic", "pvalue", "permutations", "seed", "level"],
    derovid.BootstrapInterval: ["low", "high", "method", "replicates", "level", "failed", "statistics"],
    derovid.GroupNetworks: ["names", "line_weights", "labels"],
    derovid.Summary: ["rows", "facts"],
}

EXPORTED = ["BootstrapInterval", "Corpus", "FittedModel", "FittedSpace", "GroupNetworks", "GroupStatistics",
            "DataWarning", "InputError", "Lines", "MissingExtra", "Model", "PairResult", "Partitions", "Permutation",
            "Projected", "Projection", "ReducedFit", "Row", "SavedModel", "Stanza", "StreamedLines", "StudyResults",
            "Summary", "cluster", "fit", "fit_reduced", "load_model", "read_lines", "sample_lines", "sample_path",
            "write_results", "__version__"]

SAMPLE = {"conversation": "conversation", "unit": "speaker", "covariate": "experience",
          "codes": derovid.reading.SAMPLE_CODES}


@pytest.fixture(scope="module")
def model():
    return derovid.fit(derovid.sample_lines(), window=4, bootstrap=20, permutations=19, seed=1)


def test_the_exported_names_are_the_table():
    assert sorted(derovid.__all__) == sorted(EXPORTED)
    assert all(hasattr(derovid, name) for name in derovid.__all__)


@pytest.mark.parametrize("function, expected", SIGNATURES.items(), ids=lambda f: getattr(f, "__qualname__", ""))
def test_options_after_the_data_are_keyword_only(function, expected):
    parameters = inspect.signature(function).parameters.values()
    positional = [p.name for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD]
    keyword_only = [p.name for p in parameters if p.kind is p.KEYWORD_ONLY]
    assert (positional, keyword_only) == expected
    # No public signature shows an object of the package's own as a default.
    assert not [p for p in parameters if p.default is not p.empty and " object at 0x" in repr(p.default)]


@pytest.mark.parametrize("kind, attributes", DOCUMENTED.items(), ids=lambda k: getattr(k, "__name__", ""))
def test_result_types_document_their_attributes(kind, attributes):
    documented = " ".join(inspect.getdoc(base) or "" for base in kind.__mro__)
    missing = [name for name in attributes if not re.search(rf"\b{name}\b", documented)]
    assert not missing
    assert all(hasattr(kind, name) or name in getattr(kind, "__dataclass_fields__", {})
               or name in getattr(kind, "__annotations__", {}) for name in attributes)


def test_the_sample_needs_its_own_function():
    with pytest.raises(TypeError):
        derovid.read_lines()
    assert derovid.sample_lines().unit_names == derovid.read_lines(derovid.sample_path(), **SAMPLE).unit_names


@pytest.mark.parametrize("option, given, expected", [
    ("window", 4.0, 4), ("max_window", 6.0, 6), ("permutations", 9.0, 9), ("bootstrap", 5.0, 5),
    ("seed", 3.0, 3), ("seed", np.float64(3.0), 3), ("batch_lines", 500.0, 500), ("window_forward", 1.0, 1)])
def test_whole_numbers_may_come_as_floats(option, given, expected):
    lines = derovid.sample_lines()
    base = {"window": 3, "rotation": "svd"} if option == "window_forward" else {"window": 3}
    as_float = derovid.fit(lines, **{**base, option: given})
    as_int = derovid.fit(lines, **{**base, option: expected})
    assert as_float.summary() == as_int.summary()
    np.testing.assert_array_equal(as_float.points, as_int.points)


@pytest.mark.parametrize("option, given", [("window", 4.5), ("permutations", 9.5), ("seed", float("nan")),
                                           ("bootstrap", "5"), ("max_window", True), ("batch_lines", 1.5)])
def test_fractions_and_non_numbers_are_refused_in_one_line(option, given):
    with pytest.raises(derovid.InputError, match=re.escape(f"{option} must be a whole number, not {given!r}")):
        derovid.fit(derovid.sample_lines(), **{option: given})


@pytest.mark.parametrize("progress", [True, False])
def test_progress_is_a_switch(capfd, progress):
    derovid.fit(derovid.sample_lines(), window=4, progress=progress)
    reported = capfd.readouterr().err
    assert ("building the unit space" in reported) == progress and (reported == "") != progress


def test_the_summary_renders_the_same_rows_everywhere(model):
    table = model.summary_table()
    text = table.as_text()
    assert text == model.summary() == str(table)
    assert text.splitlines() == [row.as_text() for row in table.rows]
    # The HTML holds each row's label and value once, escaped, and nothing else as text.
    shown = re.findall(r"<tr><th[^>]*>(.*?)</th><td>(.*?)</td></tr>", table.as_html())
    assert shown == [(html.escape(row.label), html.escape(row.value)) for row in table.rows]
    columns = table.columns()
    assert list(zip(columns["label"], columns["value"])) == [(row.label, row.value) for row in table.rows]
    # The record and the caption say what the summary's facts say.
    facts, record = table.facts, model.to_dict()
    assert record["fit_interval"]["method"] == facts["fit_interval"] and facts["fit_interval"] in text
    assert record["separation_by_construction"] == facts["by_construction"]
    assert facts["permutation"] in text
    words = caption(model)
    assert facts["permutation"][1:] in words and facts["by_construction"][1:] in words


def test_a_name_with_a_colon_is_one_row():
    """Labels are never found by splitting text: a group named with ": "
    is one row, its name whole."""
    pa = pytest.importorskip("pyarrow")
    table = pa.csv.read_csv(derovid.sample_path())
    groups = pa.compute.binary_join_element_wise("team: ", table["group"], "")
    table = table.set_column(table.schema.get_field_index("group"), "group", groups)
    summary = derovid.fit(derovid.read_lines(table, **SAMPLE), window=3).summary_table()
    assert [row.label for row in summary.rows if row.width == 10] == ["team: guided", "team: open"]


def test_the_notebook_view_is_small_whole_and_shown_once(model, tmp_path):
    shown = model._repr_html_()
    assert len(shown.encode()) <= 300_000
    assert shown.count("<table") == 1 and shown.count("<img") == 1 and "<iframe" not in shown
    assert shown.count(html.escape(model.summary_table().rows[0].value)) == 1
    assert 'style="max-width:100%;height:auto"' in shown
    picture = base64.b64decode(re.search(r'src="data:image/png;base64,([^"]+)"', shown).group(1))
    assert picture.startswith(b"\x89PNG")
    assert "href" not in shown
    page = model.to_html(tmp_path / "page.html")
    linked = model._repr_html_()
    assert page.is_file() and linked.count("<a href=") == 1 and "page.html" in linked


@pytest.mark.parametrize("describe, says", [
    (lambda m: m, "units=96, groups=[guided, open], codes=[Data, "),
    (lambda m: m.space, "axes=[MR1, SVD2, SVD3, "),
    (lambda m: m.group_networks, "groups=[guided, open], connections=21"),
    (lambda m: derovid.sample_lines(), "lines=1931, conversations=24, units=96"),
    (lambda m: m.project(derovid.sample_lines()), "units=96, groups=[guided, open]"),
    (lambda m: derovid.load_model(m.save(m.saved_to)), "groups=[guided, open], codes=[Data, ")])
def test_descriptions_are_short_and_say_sizes_and_names(model, tmp_path, describe, says):
    model.saved_to = tmp_path / "saved"
    target = describe(model)
    text = repr(target)
    assert text.startswith(type(target).__name__ + "(") and says in text
    assert len(text) < 300 and "array(" not in text and "\n" not in text
    if not isinstance(target, derovid.Model):
        assert "<th scope=\"row\">codes</th>" in target._repr_html_() or "connections" in target._repr_html_()


@pytest.fixture(params=["Lines", "StreamedLines", "Partitions"])
def corpus(request, monkeypatch):
    if request.param == "StreamedLines":
        monkeypatch.setenv("DEROVID_READING", "streamed")
        return derovid.sample_lines().make_first_pass()
    if request.param == "Partitions":
        return read_partitions(str(derovid.sample_path()), LOCAL, **SAMPLE, group="group")
    return derovid.sample_lines()


def test_every_corpus_has_the_declared_shape(corpus):
    assert isinstance(corpus, derovid.Corpus)
    lines = read_one(derovid.sample_path(), **SAMPLE)
    assert (corpus.n_lines, corpus.n_conversations) == (lines.n_lines, lines.n_conversations)
    assert corpus.unit_names == lines.unit_names and corpus.group_names == lines.group_names
    for name in ["unit_group", "unit_lines", "unit_covariate", "unit_conversations"]:
        np.testing.assert_array_equal(getattr(corpus, name), getattr(lines, name))
    everyone = np.arange(len(lines.group_names))
    np.testing.assert_array_equal(corpus.conversations_per_group(everyone, len(everyone)),
                                  lines.conversations_per_group(everyone, len(everyone)))
    def told(corpus):
        return [row for row in derovid.fit(corpus, window=4).summary_table().rows if row.label != "reading"]
    assert told(corpus) == told(lines)


def test_streamed_lines_are_read_by_a_method_never_by_a_question(monkeypatch):
    monkeypatch.setenv("DEROVID_READING", "streamed")
    lines = derovid.sample_lines()
    assert isinstance(lines, derovid.StreamedLines)
    for name in ["unit_names", "n_lines", "group_names"]:
        with pytest.raises(NotYetRead, match=re.escape("the streamed lines are not read yet: make_first_pass()")):
            getattr(lines, name)
    assert lines.passes == 0 and "not yet" in repr(lines)
    assert lines.make_first_pass() is lines and lines.passes == 1 and len(lines.unit_names) == 96
    assert lines.make_first_pass().passes == 1
