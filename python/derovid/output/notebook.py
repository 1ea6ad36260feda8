"""A fitted model in a notebook: its summary as a table, the static
picture beside it, and a link to the interactive page when one was
written. The page itself stays out of the cell: its scripts and every
unit's numbers would make the notebook megabytes large."""
from __future__ import annotations

import base64
import html
import io
import os
from pathlib import Path

from ..inference import StudyResults
from .picture import figure
from .summary import summarise

# The picture's resolution in the cell: the sample's model is about 100 kB.
NOTEBOOK_DPI = 72


def picture_png(model: StudyResults) -> bytes:
    """The model's picture as PNG bytes, at the notebook's resolution."""
    fig = figure(model)
    buffer = io.BytesIO()
    try:
        fig.savefig(buffer, format="png", dpi=NOTEBOOK_DPI)
    finally:
        fig.clear()
    return buffer.getvalue()


def page_link(page: Path | None) -> str:
    """A link to the page, relative to the working folder (where a
    notebook server looks for files) when it lies below it."""
    if page is None:
        return ""
    target = Path(page).resolve()
    try:
        href = target.relative_to(Path.cwd()).as_posix()
    except ValueError:
        href = target.as_uri()
    return (f'<p><a href="{html.escape(href, quote=True)}" target="_blank">the interactive page: '
            f'{html.escape(os.fspath(page))}</a></p>')


def notebook_html(model: StudyResults, page: Path | None = None) -> str:
    """The table and the picture, each scaled to the cell's width."""
    picture = base64.b64encode(picture_png(model)).decode()
    return ('<div class="derovid-model" style="max-width:100%;overflow-x:auto">'
            + summarise(model).as_html()
            + f'<img alt="the model\'s picture" style="max-width:100%;height:auto" '
              f'src="data:image/png;base64,{picture}">'
            + page_link(page) + "</div>")
