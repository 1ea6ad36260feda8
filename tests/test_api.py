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
    return derovid.fit(derovid.read_lines())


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
    model = derovid.fit(derovid.read_lines(), **options)
    space = model.space
    np.testing.assert_array_equal(space.points(model.line_weights), model.points)
    np.testing.assert_array_equal(space.centroids(model.line_weights), model.centroids)
    # The model reads the space's parts through itself.
    assert model.nodes is space.nodes and model.rotation is space.rotation
    assert model.column_names == space.column_names and model.code_names == space.code_names
    assert space.stanza.back == model.window["window_size"]


def test_a_model_shows_itself_in_a_notebook(tmp_path, model):
    """The summary as a table and the page in a frame; the picture as a
    figure without a path, written with one; no page with --no-html."""
    shown = model._repr_html_()
    assert shown.startswith("<table>") and "<td style=\"text-align:left\">window</td>" in shown
    assert '<iframe srcdoc="' in shown and "&lt;script" in shown  # the page, escaped into the frame
    figure = model.draw()
    assert type(figure).__name__ == "Figure" and len(figure.axes) == 3
    assert model.to_html(tmp_path / "page.html").read_text().startswith("<!DOCTYPE html>")
    written = model.write(tmp_path / "out", html=False)
    assert "page" not in written and not (tmp_path / "out" / "model.html").exists()


def test_a_large_model_shows_its_picture_in_a_notebook(model, monkeypatch):
    monkeypatch.setattr(derovid.output.notebook, "MAX_PAGE_UNITS", 10)
    shown = model._repr_html_()
    assert "<iframe" not in shown and 'src="data:image/png;base64,' in shown
