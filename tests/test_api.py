"""The API as a notebook uses it: paths of any kind, help that documents
each public piece, and a fitted space that places units where the fit put
them."""
import inspect
import os
import typing

import numpy as np
import pytest

import derovid


class Where(os.PathLike):
    """A path-like object that is not a `pathlib.Path`."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


@pytest.fixture(scope="module")
def model():
    return derovid.fit(derovid.sample_lines())


SAMPLE = {"covariate": "experience", "codes": derovid.reading.SAMPLE_CODES}


@pytest.mark.parametrize("kind", [str, Where])
def test_every_path_may_be_a_string_or_path_like(tmp_path, model, kind):
    lines = derovid.read_lines(kind(derovid.sample_path()), **SAMPLE)
    assert lines.n_lines == 1931
    written = derovid.write_results(model, kind(tmp_path / "out"))
    assert sorted(p.name for p in written.values()) == ["kova_model.png", "model", "model.html", "model.json",
                                                        "summary.txt", "units.csv"]
    assert all(p.is_file() for name, p in written.items() if name != "model")
    assert derovid.load_model(written["model"]).space.code_names == model.code_names
    assert model.draw(kind(tmp_path / "again.png")).is_file()
    several = derovid.read_lines([kind(derovid.sample_path()), kind(derovid.sample_path())], **SAMPLE)
    assert several.unit_names == lines.unit_names


@pytest.mark.parametrize("target", [derovid.read_lines, derovid.fit, derovid.write_results,
                                    derovid.Model, derovid.Model.summary, derovid.Model.to_dict,
                                    derovid.Model.draw, derovid.Model.project, derovid.Model.save,
                                    derovid.load_model, derovid.SavedModel, derovid.Projection,
                                    derovid.Projection.summary, derovid.Projection.to_dict,
                                    derovid.Projection.draw, derovid.Projection.write,
                                    derovid.FittedSpace, derovid.FittedSpace.points,
                                    derovid.FittedSpace.centroids, derovid.Lines, derovid.cluster.connect])
def test_public_pieces_have_docstrings_and_type_hints(target):
    assert inspect.getdoc(target)
    function = target.__init__ if inspect.isclass(target) else target
    hints = typing.get_type_hints(function)
    parameters = [p for p in inspect.signature(function).parameters if p != "self"]
    assert set(parameters) <= set(hints), f"unannotated: {set(parameters) - set(hints)}"


@pytest.mark.parametrize("options", [{}, {"rotation": "svd"}, {"rotation": "gmr"}, {"unit_circle": True}])
def test_the_fitted_space_places_the_fitted_units_where_the_fit_put_them(options):
    model = derovid.fit(derovid.sample_lines(), **options)
    space = model.space
    np.testing.assert_array_equal(space.points(model.line_weights), model.points)
    np.testing.assert_array_equal(space.centroids(model.line_weights), model.centroids)
    # The model reads the space's parts through itself.
    assert model.nodes is space.nodes and model.axes is space.axes
    assert model.axis_names == space.axis_names and model.code_names == space.code_names
    assert space.stanza.back == model.window["window_size"]


def test_without_a_path_the_drawings_are_returned(tmp_path, model):
    """Without a path, the picture is a figure and the page its text; with
    one, each is written there and its path returned; no page with
    html=False."""
    figure = model.draw()
    assert type(figure).__name__ == "Figure" and len(figure.axes) == 3
    page = model.to_html()
    assert page.startswith("<!DOCTYPE html>")
    written = model.to_html(tmp_path / "page.html")
    assert written == tmp_path / "page.html" and written.read_text()[:2000] == page[:2000]
    placed = model.project(derovid.sample_lines())
    assert type(placed.draw()).__name__ == "Figure" and placed.draw(tmp_path / "placed.png").is_file()
    written = model.write(tmp_path / "out", html=False)
    assert "page" not in written and not (tmp_path / "out" / "model.html").exists()
