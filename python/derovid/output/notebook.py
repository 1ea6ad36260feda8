"""A fitted model in a notebook: the summary as a small table, and the
page's plot in a frame of its own, or the static picture where the page
would be too large for a cell."""
from __future__ import annotations

import base64
import html
import io

from ..inference import StudyResults
from .page import page_html
from .picture import figure
from .summary import summary

# Above this many units the page (its scripts and every unit's numbers) is
# too large to keep in a notebook cell: the static picture is shown instead.
MAX_PAGE_UNITS = 5000
FRAME_HEIGHT = 1000


def summary_table(model: StudyResults) -> str:
    """The summary's lines as rows of a table: what each line is about, and what it says."""
    rows = []
    for line in summary(model).splitlines():
        head, _, rest = line.strip().partition(": ")
        cells = (head, rest) if rest and len(head) < 60 else ("", line.strip())
        rows.append("<tr>" + "".join(f'<td style="text-align:left">{html.escape(cell)}</td>'
                                     for cell in cells) + "</tr>")
    return f'<table>{"".join(rows)}</table>'


def notebook_html(model: StudyResults) -> str:
    if len(model.units) <= MAX_PAGE_UNITS:
        # The page is a document of its own: in a frame its scripts and
        # styles meet none of the notebook's.
        shown = (f'<iframe srcdoc="{html.escape(page_html(model), quote=True)}" '
                 f'style="width:100%;height:{FRAME_HEIGHT}px;border:none"></iframe>')
    else:
        buffer = io.BytesIO()
        figure(model).savefig(buffer, format="png", dpi=80)
        shown = (f'<img alt="the model\'s picture" '
                 f'src="data:image/png;base64,{base64.b64encode(buffer.getvalue()).decode()}">')
    return summary_table(model) + shown
