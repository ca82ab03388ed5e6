"""The Python module on 3840x2160 frames against numpy.copyto of the same array, in one run:
each dtype to a new array and in place, on 1, 2 and 4 threads; ratios, medians of the repeats.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_arrays.py [--repeats N]
"""

import argparse
import statistics
import time

import numpy as np

import spallow


def median_seconds(call, repeats):
    call()  # pages touched, band threads started
    times = []
    for _ in range(repeats):
        begin = time.perf_counter()
        call()
        times.append(time.perf_counter() - begin)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--size", default="3840x2160")
    options = parser.parse_args()
    width, height = map(int, options.size.split("x"))
    rng = np.random.default_rng(1)
    settings = dict(amount=50, noise="uniform-animation", phase=30)
    print(f"{width}x{height} RGBA, {settings}; times as multiples of numpy.copyto")
    print(f"{'dtype':8} {'copyto ms':>9} {'t=1':>6} {'t=2':>6} {'t=4':>6} {'t=1/t=4':>8} "
          f"{'in place t=1':>13} {'t=4':>6}")
    for dtype in (np.uint8, np.uint16, np.float32):
        if dtype == np.float32:
            image = rng.random((height, width, 4), dtype=np.float32)
        else:
            image = rng.integers(0, np.iinfo(dtype).max + 1, (height, width, 4), dtype=dtype)
        out = np.empty_like(image)
        copy = median_seconds(lambda: np.copyto(out, image), options.repeats)
        new = {t: median_seconds(lambda: spallow.apply(image, out=out, threads=t, **settings),
                                 options.repeats) for t in (1, 2, 4)}
        place = {t: median_seconds(lambda: spallow.apply(out, out=out, threads=t, **settings),
                                   options.repeats) for t in (1, 4)}
        print(f"{np.dtype(dtype).name:8} {copy * 1e3:9.2f} {new[1] / copy:6.2f} "
              f"{new[2] / copy:6.2f} {new[4] / copy:6.2f} {new[1] / new[4]:8.2f} "
              f"{place[1] / copy:13.2f} {place[4] / copy:6.2f}")


if __name__ == "__main__":
    main()
