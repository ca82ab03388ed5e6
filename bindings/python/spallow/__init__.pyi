from typing import Any, Literal, Optional

import numpy as np
import numpy.typing as npt

__version__: str

Noise = Literal["uniform", "squared", "uniform-animation", "squared-animation"]
OriginalAlpha = Literal["add", "clamp", "scale", "edges"]
Overflow = Literal["clip", "wrap-back", "wrap"]
Variant = Literal["current", "legacy"]
AlphaPlace = Literal["first", "last"]
Image = npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32]

def apply(
    image: Image,
    *,
    noise: Noise = "uniform",
    amount: float = 0.0,
    original_alpha: OriginalAlpha = "clamp",
    overflow: Overflow = "wrap-back",
    seed: Optional[float] = None,
    phase: Optional[float] = None,
    cycle: Optional[int] = None,
    variant: Variant = "current",
    alpha: AlphaPlace = "last",
    threads: int = 1,
    out: Optional[Image] = None,
) -> Image:
    """Alpha noise on an (H, W, 4) or (H, W, 2) array; returns out (a new array if None)."""

def controls() -> dict[str, Any]:
    """The effect's controls: what spallow params --json prints."""
