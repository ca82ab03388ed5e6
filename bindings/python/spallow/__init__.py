"""Alpha noise on numpy arrays, bit for bit the spallow tool's: spallow.apply(image, amount=40)."""

import ast
import inspect
import re
from typing import Any, Dict, Literal, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from . import _spallow
from ._spallow import __version__

__all__ = ["__version__", "apply", "controls"]


def _choices(control: str) -> Any:
    (found,) = (c for c in _spallow.controls()["controls"] if c["name"] == control)
    return Literal[tuple(x["name"] for x in found["choices"] if "name" in x)]


# The choices as the declaration table has them; the stubs spell the same ones out.
Noise = _choices("Noise")
OriginalAlpha = _choices("Original Alpha")
Overflow = _choices("Overflow")
Variant = Literal["current", "legacy"]
AlphaPlace = Literal["first", "last"]
Image = Union[npt.NDArray[np.uint8], npt.NDArray[np.uint16], npt.NDArray[np.float32]]
# One value, one per frame of a batch, or keys {frame: value}.
PerFrame = Union[float, Sequence[float], Mapping[int, float]]

_ANNOTATIONS = {"image": Image, "noise": Noise, "amount": PerFrame,
                "original_alpha": OriginalAlpha, "overflow": Overflow,
                "seed": Optional[PerFrame], "phase": Optional[PerFrame], "cycle": Optional[int],
                "variant": Variant, "alpha": AlphaPlace, "threads": int, "start_number": int,
                "out": Optional[Image]}


def apply(image, **settings):
    return _spallow.apply(image, **settings)


def _signature() -> inspect.Signature:
    # The extension's signature line, whose defaults come from the declaration table, typed here
    # for help() and editors.
    line = _spallow.apply.__doc__.split("\n", 1)[0]
    params = [inspect.Parameter("image", inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                annotation=Image)]
    for name, default in re.findall(r"(\w+): object = ('[^']*'|[^,)]+)", line):
        params.append(inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY,
                                        default=ast.literal_eval(default),
                                        annotation=_ANNOTATIONS[name]))
    return inspect.Signature(params, return_annotation=Image)


apply.__signature__ = _signature()
apply.__doc__ = _spallow.apply.__doc__.split("\n", 1)[1].strip()


def controls() -> Dict[str, Any]:
    """The effect's controls, as spallow params --json lists them, less the layout's entries
    (groups and separators between choices)."""
    listed = _spallow.controls()
    kept = []
    for control in listed["controls"]:
        if control["type"]["current"] in ("group start", "group end"):
            continue
        if "choices" in control:
            control["choices"] = [c for c in control["choices"] if not c.get("separator")]
        kept.append(control)
    listed["controls"] = kept
    return listed
