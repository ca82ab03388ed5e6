from typing import Any, Literal, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

__version__: str

Noise = Literal["uniform", "squared", "uniform-animation", "squared-animation"]
OriginalAlpha = Literal["add", "clamp", "scale", "edges"]
Overflow = Literal["clip", "wrap-back", "wrap"]
Variant = Literal["current", "legacy"]
AlphaPlace = Literal["first", "last"]
Image = Union[npt.NDArray[np.uint8], npt.NDArray[np.uint16], npt.NDArray[np.float32]]
# One value, one per frame of a batch, or keys {frame: value}.
PerFrame = Union[float, Sequence[float], Mapping[int, float]]

def apply(
    image: Image,
    *,
    noise: Noise = "uniform",
    amount: PerFrame = 0.0,
    original_alpha: OriginalAlpha = "clamp",
    overflow: Overflow = "wrap-back",
    seed: Optional[PerFrame] = None,
    phase: Optional[PerFrame] = None,
    cycle: Optional[int] = None,
    variant: Variant = "current",
    alpha: AlphaPlace = "last",
    threads: int = 1,
    start_number: int = 1,
    out: Optional[Image] = None,
) -> Image:
    """Alpha noise on an (H, W, 4), (H, W, 2) or (N, H, W, 4 or 2) array; returns out (a new
    array if None)."""

def controls() -> dict[str, Any]:
    """The effect's controls: what spallow params --json lists, less groups and separators."""
