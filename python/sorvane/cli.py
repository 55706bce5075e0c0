"""The ``sorvane`` command line: one subcommand per capability.

User errors (a missing file, a cell that is not a number, too few rows, bad options) print
one line to standard error and exit with status 2; they never show a traceback.
"""

from __future__ import annotations

import argparse
import csv
import math

import json
import sys
import warnings
from collections.abc import Callable, Sequence
from typing import Any, TextIO, cast

import numpy as np
import numpy.typing as npt

from ._types import Auto, IrfBackground, IrfShift, Noise, RegularizationRule

Array = npt.NDArray[np.float64]


class UserError(Exception):
    """A problem with the user's input, reported as one line and exit status 2."""


# -- reading tables ------------------------------------------------------------------------

# Input files larger than this are refused (--max-bytes raises it): reading text costs about
# a minute per 40 MB and holds several times the file's size in memory while it parses.
MAX_INPUT_BYTES = 64 * 2**20


def _check_input_size(path: str, max_bytes: int) -> None:
    """Refuses what is not a regular file (a device, a pipe by name) or is over the size limit."""
    import os
    import stat

    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise UserError(f"{path}: no such file") from None
    except OSError as exc:
        raise UserError(f"{path}: {exc.strerror}") from None
    if stat.S_ISDIR(st.st_mode):
        raise UserError(f"{path}: is a directory")
    if not stat.S_ISREG(st.st_mode):
        raise UserError(f"{path}: not a regular file (devices and named pipes are not read; "
                        "use - for standard input)")
    if st.st_size > max_bytes:
        raise UserError(f"{path}: {st.st_size} bytes, more than the input limit of {max_bytes} "
                        "bytes; pass --max-bytes N to read it anyway")


def _read_text(path: str, max_bytes: int = MAX_INPUT_BYTES) -> str:
    if path == "-":
        text = sys.stdin.read(max_bytes + 1)
        if len(text) > max_bytes:
            raise UserError(f"-: standard input holds more than the input limit of {max_bytes} "
                            "characters; pass --max-bytes N to read it anyway")
        return text
    _check_input_size(path, max_bytes)
    try:
        with open(path, encoding="utf-8-sig") as fh:
            return fh.read()
    except FileNotFoundError:
        raise UserError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise UserError(f"{path}: is a directory") from None
    except UnicodeDecodeError:
        raise UserError(f"{path}: not a text file (expected CSV or whitespace-separated columns)") from None
    except OSError as exc:
        raise UserError(f"{path}: {exc.strerror}") from None


_DELIMITERS = {"comma": ",", "tab": "\t", "whitespace": None, ",": ",", "\\t": "\t", ";": ";"}


def _split_rows(text: str, delimiter: str | None) -> list[list[str]]:
    lines = [ln for ln in text.splitlines() if ln.strip() and not ln.lstrip().startswith("#")]
    if delimiter == "sniff":
        sample = "\n".join(lines[:20])
        if "\t" in sample:
            delimiter = "\t"
        elif "," in sample:
            delimiter = ","
        elif ";" in sample:
            delimiter = ";"
        else:
            delimiter = None
    if delimiter is None:
        return [ln.split() for ln in lines]
    return [[cell.strip() for cell in row] for row in csv.reader(lines, delimiter=delimiter)]


def _is_number(cell: str) -> bool:
    try:
        float(cell)
    except ValueError:
        return False
    return True


def read_table(path: str, *, delimiter: str = "sniff", skip_rows: int = 0,
               max_bytes: int | None = None) -> tuple[list[str] | None, Array]:
    """A numeric table from CSV/TSV/whitespace text (or a .npy file): header, values by column.

    Files over ``max_bytes`` (default MAX_INPUT_BYTES) and files that are not regular are refused.
    """
    limit = MAX_INPUT_BYTES if max_bytes is None else max_bytes
    if path.endswith(".npy") and path != "-":
        _check_input_size(path, limit)
        try:
            arr = np.load(path, allow_pickle=False)
        except FileNotFoundError:
            raise UserError(f"{path}: no such file") from None
        except (ValueError, OSError) as exc:
            raise UserError(f"{path}: not a readable .npy array ({exc})") from None
        if arr.dtype.kind not in "iuf":
            raise UserError(f"{path}: the array must be numeric, got dtype {arr.dtype}")
        arr2 = np.asarray(arr, dtype=np.float64)
        if arr2.ndim == 1:
            arr2 = arr2[:, None]
        if arr2.ndim != 2:
            raise UserError(f"{path}: expected a 1-D or 2-D array, got shape {arr2.shape}")
        return None, arr2
    rows = _split_rows(_read_text(path, limit), None if delimiter == "whitespace" else
                       _DELIMITERS.get(delimiter, delimiter) if delimiter != "sniff" else "sniff")
    rows = rows[skip_rows:]
    if not rows:
        raise UserError(f"{path}: no data rows")
    header: list[str] | None = None
    if not all(_is_number(c) for c in rows[0] if c != ""):
        header, rows = rows[0], rows[1:]
    if not rows:
        raise UserError(f"{path}: no data rows after the header")
    width = len(rows[0])
    values = np.empty((len(rows), width))
    first_line = skip_rows + (2 if header is not None else 1)
    for i, row in enumerate(rows):
        if len(row) != width:
            raise UserError(f"{path}: row {first_line + i} has {len(row)} columns, expected {width}")
        for j, cell in enumerate(row):
            try:
                values[i, j] = float(cell)
            except ValueError:
                name = header[j] if header is not None and j < len(header) else str(j)
                raise UserError(
                    f"{path}: row {first_line + i}, column {name}: {cell!r} is not a number") from None
    return header, values


def pick_column(spec: str | None, header: list[str] | None, default: int, ncols: int,
                what: str) -> int:
    if spec is None:
        idx = default
    elif header is not None and spec in header:
        idx = header.index(spec)
    else:
        try:
            idx = int(spec)
        except ValueError:
            raise UserError(f"--{what}-column {spec!r}: no such column"
                            + (f" (columns: {', '.join(header)})" if header else "")) from None
    if not 0 <= idx < ncols:
        raise UserError(f"--{what}-column {spec}: the table has {ncols} columns (0 to {ncols - 1})")
    return idx


def read_curve(args: argparse.Namespace) -> tuple[Array, Array]:
    """t and y from the file and column options, checked as the commands need them."""
    header, values = read_table(args.file, delimiter=args.delimiter, skip_rows=args.skip_rows,
                                max_bytes=args.max_bytes)
    ncols = values.shape[1]
    if ncols < 2:
        raise UserError(f"{args.file}: need two numeric columns (time and value), found {ncols}")
    ti = pick_column(args.time_column, header, 0, ncols, "time")
    yi = pick_column(args.value_column, header, 1 if ti != 1 else 0, ncols, "value")
    t, y = values[:, ti], values[:, yi]
    return t, y


def _check_curve(t: Array, y: Array, path: str, *, min_rows: int, positive: bool) -> None:
    if t.size < min_rows:
        raise UserError(f"{path}: {t.size} rows; at least {min_rows} are needed")
    if not np.all(np.isfinite(t)) or not np.all(np.isfinite(y)):
        raise UserError(f"{path}: the time and value columns must be finite numbers")
    if positive and np.any(t <= 0):
        raise UserError(f"{path}: times must be > 0 (row {int(np.flatnonzero(t <= 0)[0]) + 1})")
    if np.any(np.diff(t) < 0):
        raise UserError(f"{path}: times must be ascending (row {int(np.flatnonzero(np.diff(t) < 0)[0]) + 2})")


def _byte_count(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of bytes, got {text!r}") from None
    if n <= 0:
        raise argparse.ArgumentTypeError(f"must be > 0, got {n}")
    return n


def _max_bytes_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--max-bytes", type=_byte_count, default=MAX_INPUT_BYTES, metavar="N",
                   help=f"largest input file read, in bytes (default: {MAX_INPUT_BYTES}, 64 MiB)")


def add_input_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("file", help="CSV, TSV or whitespace-separated text, .npy, or - for standard input")
    p.add_argument("--time-column", metavar="COL", help="name or index of the time column (default: first)")
    p.add_argument("--value-column", metavar="COL", help="name or index of the value column (default: second)")
    p.add_argument("--delimiter", default="sniff", choices=["sniff", "comma", "tab", "whitespace"],
                   help="column separator (default: sniffed from the file)")
    p.add_argument("--skip-rows", type=int, default=0, metavar="N", help="lines to skip before the data or header")
    _max_bytes_option(p)


def add_output_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--json", action="store_true", help="print the result as JSON instead of a report")
    p.add_argument("--plot", metavar="OUT.png", help="write a plot of the result to this file")


def print_warnings(result: Any) -> None:
    """The result's warnings on standard error, one line each (the Python warnings of the
    call are silenced in main(), so each shows once)."""
    for w in result.warnings:
        print(f"sorvane: warning: {w.text} [{w.code}]", file=sys.stderr)


def add_interval_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--ci", choices=["profile", "bootstrap", "wald"],
                   help="confidence intervals of every parameter by this method, printed after "
                        "the report")
    p.add_argument("--level", type=float, default=0.683, metavar="P",
                   help="coverage of --ci (default: 0.683)")
    p.add_argument("--n-boot", type=int, default=1000, metavar="N",
                   help="bootstrap replicas of --ci bootstrap (default: 1000)")
    p.add_argument("--seed", type=int, metavar="S", help="seed of --ci bootstrap")


def intervals(result: Any, args: argparse.Namespace) -> None:
    """Computes the intervals --ci asks for; the result's report then shows them."""
    if getattr(args, "ci", None) is None:
        return
    if not result.success:
        print("sorvane: no confidence intervals: the fit did not succeed", file=sys.stderr)
        return
    result.confidence_intervals(level=args.level, method=args.ci, n_boot=args.n_boot,
                                seed=args.seed)


def emit(result: Any, args: argparse.Namespace, out: TextIO) -> None:
    """Prints the report or JSON and the warnings, and writes the plot when asked."""
    print_warnings(result)
    found = getattr(result, "_intervals", None)
    if found is not None:
        print_warnings(found)
    if args.json:
        doc = result.to_dict()
        if found is not None:
            doc["confidence_intervals"] = found.to_dict()
        json.dump(doc, out, indent=2, allow_nan=True)
        out.write("\n")
    else:
        out.write(result.report() + "\n")
    if args.plot:
        import matplotlib

        matplotlib.use("Agg")
        ax = result.plot()
        try:
            ax.figure.savefig(args.plot, dpi=120, bbox_inches="tight")
        except OSError as exc:
            raise UserError(f"--plot {args.plot}: {exc.strerror}") from None
        if not args.json:
            out.write(f"plot written to {args.plot}\n")


# -- subcommands -------------------------------------------------------------------------------

def _cmd_decompose(args: argparse.Namespace) -> int:
    from .decompose import decompose

    t, y = read_curve(args)
    _check_curve(t, y, args.file, min_rows=4, positive=True)
    result = decompose(t, y, method=args.method)
    emit(result, args, sys.stdout)
    return 0


def _cmd_invert(args: argparse.Namespace) -> int:
    import warnings

    from ._expr import parse_expression, parse_times
    from ._limits import SizeLimitError, set_limits
    from .inverse import invert

    F = parse_expression(args.expr)
    t = parse_times(args.t)
    previous = set_limits(max_bytes=args.max_bytes)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        try:
            f = invert(F, t, method=args.method, terms=args.terms)
        except SizeLimitError as exc:
            raise UserError(str(exc).removeprefix("invert: ").replace(
                "sorvane.set_limits(max_bytes=...)", "--max-bytes N")) from None
        except (ValueError, TypeError) as exc:
            raise UserError(str(exc).removeprefix("invert: ")) from None
        finally:
            set_limits(**previous)
    for w in caught:
        print(f"sorvane invert: warning: {str(w.message).removeprefix('invert: ')}", file=sys.stderr)
    for ti, fi in zip(t.tolist(), f.tolist()):
        sys.stdout.write(f"{ti!r} {fi!r}\n")
    return 0


def _read_irf(path: str, t: Array) -> Array:
    """The IRF of --irf: one column of values, or time and value columns matching the data."""
    _, values = read_table(path)
    irf = values[:, 0] if values.shape[1] == 1 else values[:, 1]
    if irf.size != t.size:
        raise UserError(f"--irf {path}: {irf.size} rows, but the data have {t.size} bins")
    if values.shape[1] > 1 and t.size > 1:
        step = abs(float(t[1] - t[0])) or 1.0
        if not np.allclose(values[:, 0], t, rtol=0.0, atol=1e-3 * step):
            raise UserError(f"--irf {path}: its times differ from the data's")
    if not np.all(np.isfinite(irf)):
        raise UserError(f"--irf {path}: the values must be finite numbers")
    return irf


def add_fix_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--fix", action="append", default=[], metavar="NAME=VALUE",
                   help="hold a parameter at a value, named as in the report's correlations "
                        "(amplitude1, rate2, offset, beta, t1_1, efficiency, irf_shift ...); "
                        "repeat for more")


def parse_fix(entries: list[str]) -> dict[str, float] | None:
    """--fix NAME=VALUE entries as the fits' fix= dict (None when there are none)."""
    out: dict[str, float] = {}
    for entry in entries:
        name, sep, value = entry.partition("=")
        try:
            if not sep or not name.strip():
                raise ValueError
            out[name.strip()] = float(value)
        except ValueError:
            raise UserError(f"--fix {entry!r}: expected NAME=VALUE, e.g. offset=0") from None
    return out or None


def _number_or(value: str | None, word: str, option: str) -> float | str | None:
    if value is None or value == word:
        return value
    try:
        return float(value)
    except ValueError:
        raise UserError(f"{option} {value!r}: expected '{word}' or a number") from None


def _cmd_fit(args: argparse.Namespace) -> int:
    from .fit import fit_exponentials
    from .lifetime import fit_stretched

    t, y = read_curve(args)
    if not np.all(np.isfinite(t)) or not np.all(np.isfinite(y)):
        raise UserError(f"{args.file}: the time and value columns must be finite numbers")
    comps: int | Auto = "auto"
    if args.components != "auto":
        if args.stretched:
            raise UserError("--components does not apply to --stretched (one stretched term)")
        try:
            comps = int(args.components)
        except ValueError:
            raise UserError(f"--components {args.components!r}: expected 'auto' or an integer") from None
    if args.irf is None and (args.irf_shift is not None or args.irf_background is not None):
        raise UserError(f"{'--irf-shift' if args.irf_shift is not None else '--irf-background'} "
                        "needs --irf")
    shift = _number_or(args.irf_shift, "fit", "--irf-shift")
    background: float | str | None = "auto"
    if args.irf_background == "none":
        background = None
    elif args.irf_background not in (None, "auto"):
        try:
            background = float(args.irf_background)
        except ValueError:
            raise UserError(f"--irf-background {args.irf_background!r}: expected 'auto', "
                            "'none' or a number") from None
    irf = _read_irf(args.irf, t) if args.irf is not None else None
    lifetime: dict[str, Any] = {"irf": irf, "period": args.period, "irf_background": background,
                                "irf_shift": "fit" if shift is None else shift}
    noise = _noise_flags(args)
    func = "fit_stretched" if args.stretched else "fit_exponentials"
    try:
        fix = parse_fix(args.fix)
        if args.stretched:
            result: Any = fit_stretched(t, y, sigma=args.sigma, noise=noise, offset=args.offset,
                                        fix=fix, **lifetime)
        else:
            result = fit_exponentials(t, y, n_components=comps, max_components=args.max_components,
                                      sigma=args.sigma, noise=noise, offset=args.offset,
                                      criterion=args.criterion, fix=fix, **lifetime)
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc).removeprefix(f"{func}: ")) from None
    intervals(result, args)
    emit(result, args, sys.stdout)
    return 0 if result.success else 1


def _noise_flags(args: argparse.Namespace) -> Noise:
    """--poisson or --rician (at most one), else Gaussian noise."""
    if args.poisson and args.rician:
        raise UserError("--poisson and --rician exclude each other")
    return "poisson" if args.poisson else "rician" if args.rician else "gaussian"


def _cmd_recovery(args: argparse.Namespace) -> int:
    from .recovery import fit_recovery

    t, y = read_curve(args)
    comps: int | Auto = "auto"
    if args.components != "auto":
        try:
            comps = int(args.components)
        except ValueError:
            raise UserError(f"--components {args.components!r}: expected 'auto' or an integer") from None
    try:
        result = fit_recovery(t, y, kind=args.kind, n_components=comps,
                              max_components=args.max_components, offset=args.offset,
                              sigma=args.sigma, noise=_noise_flags(args),
                              criterion=args.criterion, magnitude=args.magnitude,
                              fix=parse_fix(args.fix))
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc).removeprefix("fit_recovery: ")) from None
    intervals(result, args)
    emit(result, args, sys.stdout)
    return 0 if result.success else 1


def _cmd_spectrum(args: argparse.Namespace) -> int:
    from .spectrum import decay_spectrum

    t, y = read_curve(args)
    _check_curve(t, y, args.file, min_rows=3, positive=False)
    if np.any(t < 0):
        raise UserError(f"{args.file}: times must be >= 0 (row {int(np.flatnonzero(t < 0)[0]) + 1})")
    reg: RegularizationRule | float
    if args.regularization in ("gcv", "lcurve"):
        reg = cast(RegularizationRule, args.regularization)
    else:
        try:
            reg = float(args.regularization)
        except ValueError:
            raise UserError(f"--regularization {args.regularization!r}: expected gcv, lcurve "
                            "or a number") from None
    try:
        result = decay_spectrum(t, y, sigma=args.sigma, regularization=reg, penalty=args.penalty,
                                offset=args.offset, kernel=args.kernel, magnitude=args.magnitude)
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc).removeprefix("decay_spectrum: ")) from None
    emit(result, args, sys.stdout)
    return 0 if result.success else 1


def _spectrum_kernel_parser(p: argparse.ArgumentParser) -> None:
    _spectrum_parser(p)
    p.add_argument("--kernel", default="exponential",
                   choices=["exponential", "inversion_recovery", "saturation_recovery"],
                   help="decay e^(-t/tau), or a T1 recovery 1 - 2e^(-t/tau) / 1 - e^(-t/tau) "
                        "with a free baseline (default: exponential)")
    p.add_argument("--magnitude", action="store_true",
                   help="the values are magnitudes with --sigma the noise of each channel: "
                        "corrected for the Rician bias at the fitted decay")


def _read_axis(path: str, name: str, max_bytes: int) -> Array:
    """One column of sample points (a single-column text file or a 1-D .npy)."""
    _, values = read_table(path, max_bytes=max_bytes)
    if values.shape[1] != 1:
        raise UserError(f"{path}: --{name} expects one column of values, found {values.shape[1]}")
    return np.asarray(values[:, 0], dtype=np.float64)


def _cmd_spectrum2d(args: argparse.Namespace) -> int:
    from .spectrum2d import decay_spectrum_2d

    _, y = read_table(args.file, max_bytes=args.max_bytes)
    t1 = _read_axis(args.t1, "t1", args.max_bytes)
    t2 = _read_axis(args.t2, "t2", args.max_bytes)
    kernels = tuple(k.strip() for k in args.kernels.split(","))
    if len(kernels) != 2:
        raise UserError(f"--kernels {args.kernels!r}: expected two names separated by a comma")
    reg: Any = args.regularization
    if reg not in ("gcv", "lcurve", "brd"):
        try:
            reg = float(reg)
        except ValueError:
            raise UserError(f"--regularization {args.regularization!r}: expected gcv, lcurve, "
                            "brd or a number") from None
    if args.tau < 3:
        raise UserError(f"--tau {args.tau}: at least 3 grid points per axis")
    try:
        from .spectrum2d import _default_grid

        tau1 = _default_grid(t1, kernels[0], "decay_spectrum_2d", "t1", args.tau)
        tau2 = _default_grid(t2, kernels[1], "decay_spectrum_2d", "t2", args.tau)
        result = decay_spectrum_2d(t1, t2, y, kernels=kernels,
                                   tau1=tau1, tau2=tau2, regularization=reg, sigma=args.sigma,
                                   threads=args.threads)
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc).removeprefix("decay_spectrum_2d: ")) from None
    emit(result, args, sys.stdout)
    return 0 if result.success else 1


def _spectrum2d_parser(p: argparse.ArgumentParser) -> None:
    p.add_argument("file", help="the data Y as a 2-D .npy array (or text table): one row per t1, "
                                "one column per t2")
    p.add_argument("--t1", required=True, metavar="T1.csv",
                   help="sample points of the first axis (rows of Y), one per line")
    p.add_argument("--t2", required=True, metavar="T2.csv",
                   help="sample points of the second axis (columns of Y), one per line")
    p.add_argument("--kernels", default="inversion_recovery,exponential", metavar="K1,K2",
                   help="kernel of each axis: exponential, inversion_recovery, "
                        "saturation_recovery or diffusion (b-values, grid of D) "
                        "(default: inversion_recovery,exponential)")
    p.add_argument("--regularization", default="gcv", metavar="RULE",
                   help="gcv (generalised cross-validation), lcurve (corner of the L-curve), "
                        "brd (Butler-Reeds-Dawson) or a fixed alpha (default: gcv)")
    p.add_argument("--sigma", type=float, metavar="S",
                   help="standard deviation of the noise of every datum (default: estimated)")
    p.add_argument("--tau", type=int, default=100, metavar="N",
                   help="grid points per axis (default: 100)")
    p.add_argument("--threads", type=int, metavar="N", help="worker threads (default: all CPUs available)")
    _max_bytes_option(p)
    add_output_options(p)


def _batch_table(result: Any, names: list[str]) -> tuple[list[str], list[list[Any]]]:
    """One row per curve: its name, success, reason, then the parameters."""
    width = result.decay_times.shape[-1]
    header = ["curve", "success", "reason", "n_components"]
    header += [f"{f}_{j + 1}" for f in ("amplitude", "amplitude_stderr", "decay_time",
                                         "decay_time_stderr") for j in range(width)]
    header += ["offset", "offset_stderr", "chisqr", "redchi"]
    rows = []
    for i, name in enumerate(names):
        row: list[Any] = [name, bool(result.success[i]), result.REASONS[int(result.status[i])],
                          int(result.n_components[i])]
        for arr in (result.amplitudes, result.amplitudes_stderr, result.decay_times,
                    result.decay_times_stderr):
            row += [float(x) for x in arr[i]]
        # Without a background term the offset is not a fitted value: NaN (an empty cell in CSV).
        off = (float(result.offset[i]), float(result.offset_stderr[i])) if result.has_offset \
            else (math.nan, math.nan)
        row += [*off, float(result.chisqr[i]), float(result.redchi[i])]
        rows.append(row)
    return header, rows


def _cmd_fit_batch(args: argparse.Namespace) -> int:
    from .batch import fit_exponentials_batch

    header, values = read_table(args.file, delimiter=args.delimiter, skip_rows=args.skip_rows,
                                max_bytes=args.max_bytes)
    ncols = values.shape[1]
    if ncols < 2:
        raise UserError(f"{args.file}: need a time column and at least one curve column, found {ncols} column(s)")
    ti = pick_column(args.time_column, header, 0, ncols, "time")
    t = values[:, ti]
    if not np.all(np.isfinite(t)):
        raise UserError(f"{args.file}: the time column must hold finite numbers (missing values "
                        "go in the curve columns as nan)")
    curves = [j for j in range(ncols) if j != ti]
    names = [header[j] if header is not None and j < len(header) else str(j) for j in curves]
    comps: int | Auto = "auto"
    if args.components != "auto":
        try:
            comps = int(args.components)
        except ValueError:
            raise UserError(f"--components {args.components!r}: expected 'auto' or an integer") from None
    if args.output and not args.output.endswith((".csv", ".npy")):
        raise UserError(f"--output {args.output}: the name must end in .csv or .npy")
    try:
        result = fit_exponentials_batch(
            t, np.ascontiguousarray(values[:, curves].T), n_components=comps,
            max_components=args.max_components, sigma=args.sigma,
            noise="poisson" if args.poisson else "gaussian", offset=args.offset,
            criterion=args.criterion, shared_rates=args.shared_rates, threads=args.threads,
            progress=args.progress, fix=parse_fix(args.fix))
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc).removeprefix("fit_exponentials_batch: ")) from None
    print_warnings(result)
    cols, rows = _batch_table(result, names)
    if args.output and args.output.endswith(".npy"):
        dtype = [("curve", f"U{max(1, max(len(n) for n in names))}"), ("success", "?"),
                 ("reason", f"U{max(len(r[2]) for r in rows) if rows else 1}"),
                 ("n_components", "i4")] + [(c, "f8") for c in cols[4:]]
        table = np.array([tuple(r) for r in rows], dtype=dtype)
        try:
            np.save(args.output, table, allow_pickle=False)
        except OSError as exc:
            raise UserError(f"--output {args.output}: {exc.strerror}") from None
    else:
        def write(fh: TextIO) -> None:
            w = csv.writer(fh, lineterminator="\n")
            w.writerow(cols)
            blank = set() if result.has_offset else {cols.index("offset"), cols.index("offset_stderr")}
            w.writerows([["" if j in blank else repr(c) if isinstance(c, float) else c
                          for j, c in enumerate(r)] for r in rows])

        if args.output:
            try:
                with open(args.output, "w", encoding="utf-8", newline="") as fh:
                    write(fh)
            except OSError as exc:
                raise UserError(f"--output {args.output}: {exc.strerror}") from None
        else:
            write(sys.stdout)
    if args.output:
        sys.stdout.write(result.report() + f"\nparameters written to {args.output}\n")
    return 0 if bool(np.any(result.success)) else 1


# -- lifetime images ---------------------------------------------------------------------------

def _flim_parser(p: argparse.ArgumentParser) -> None:
    p.add_argument("file", help="the lifetime image: PTU (T3 image), TIFF stack, .npy/.npz, "
                                "NetCDF or zarr (see sorvane.io.read)")
    p.add_argument("--irf", required=True, metavar="IRF",
                   help="the instrument response on the image's bins: CSV/TSV (values, or time "
                        "and value), .npy, or a PTU decay")
    p.add_argument("--bin", type=int, default=1, metavar="K",
                   help="pool K x K pixels before fitting (default: 1, none)")
    p.add_argument("--kernel", choices=["sum", "gaussian"], default="sum",
                   help="--bin adds K x K blocks (sum, the image shrinks) or neighbours with "
                        "Gaussian weights of FWHM K (gaussian, same grid) (default: sum)")
    p.add_argument("--threshold", type=float, default=100.0, metavar="N",
                   help="fit only pixels with at least N photons after binning (default: 100)")
    p.add_argument("--components", default="2", metavar="K",
                   help="number of decay times, or 'auto' to choose per pixel (default: 2)")
    p.add_argument("--max-components", type=int, default=3, metavar="K",
                   help="largest number tried by --components auto (default: 3)")
    p.add_argument("--channel", type=int, metavar="C", help="detection channel (default: all summed)")
    p.add_argument("--frame", type=int, metavar="F", help="one frame (default: all summed)")
    p.add_argument("--bin-width", type=float, metavar="NS",
                   help="bin width in ns, for files that do not record it (TIFF, .npy)")
    p.add_argument("--period", type=float, metavar="NS",
                   help="laser period in ns (default: the file's; 0 for none)")
    p.add_argument("--irf-background", metavar="auto|none|B",
                   help="the IRF's floor: estimated and removed (auto, the default), B a bin "
                        "removed, or none")
    p.add_argument("--irf-shift", default="global", metavar="global|fit|DT",
                   help="the IRF's shift: fitted once on the decay of all pixels summed and "
                        "held there in every pixel (global, the default), fitted in each pixel "
                        "(fit), or DT ns")
    p.add_argument("--out", metavar="MAPS", help="write the maps to MAPS.nc, MAPS.zarr or MAPS.tif")
    p.add_argument("--png", metavar="OVERVIEW.png",
                   help="write an overview: intensity, mean decay time, decay-time histogram, "
                        "phasors")
    p.add_argument("--threads", type=int, metavar="N", help="worker threads (default: all CPUs available)")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar of the fits (needs tqdm; default: when standard "
                        "error is a terminal and tqdm is installed)")
    add_fix_option(p)


def _global_shift(t: Array, Y: Array, irf: Array, period: float | None,
                  background: IrfBackground, comps: int | Auto) -> IrfShift:
    """The IRF's shift fitted on the decay of all pixels summed: one instrument, one shift,
    found where the photons are many; "fit" (per pixel) when that fit fails."""
    from .fit import fit_exponentials

    total = np.nansum(Y.reshape(-1, Y.shape[-1]), axis=0)
    if not np.any(total > 0):
        return "fit"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        whole = fit_exponentials(t, total, n_components=comps, noise="poisson", offset=True,
                                 irf=irf, period=period, irf_background=background)
    if not whole.success or not math.isfinite(whole.irf_shift):
        return "fit"
    sys.stdout.write(f"IRF shift {whole.irf_shift:.4g} ± {whole.irf_shift_stderr:.2g} ns, fitted on "
                     "the summed decay, held in every pixel\n")
    return float(whole.irf_shift)


def _show_progress(asked: bool | None) -> bool:
    """--progress as given, else a bar when someone watches standard error and tqdm is there."""
    if asked is not None:
        return asked
    import importlib.util

    return sys.stderr.isatty() and importlib.util.find_spec("tqdm") is not None


def _cmd_flim(args: argparse.Namespace) -> int:
    import os

    from . import flim
    from .batch import fit_exponentials_batch
    from .io import read

    if args.out and not args.out.lower().rstrip("/").endswith((".nc", ".zarr", ".tif", ".tiff")):
        raise UserError(f"--out {args.out}: the name must end in .nc, .zarr or .tif")
    if args.bin < 1:
        raise UserError(f"--bin {args.bin}: must be >= 1")
    comps: int | Auto = "auto"
    if args.components != "auto":
        try:
            comps = int(args.components)
        except ValueError:
            raise UserError(f"--components {args.components!r}: expected 'auto' or an integer") from None
    background: IrfBackground = "auto"
    if args.irf_background == "none":
        background = None
    elif args.irf_background not in (None, "auto"):
        try:
            background = float(args.irf_background)
        except ValueError:
            raise UserError(f"--irf-background {args.irf_background!r}: expected 'auto', "
                            "'none' or a number") from None
    for path in (args.file, args.irf):
        if not os.path.exists(path):
            raise UserError(f"{path}: no such file")
    try:
        image = read(args.file, channel=args.channel, frame=args.frame, bin_width=args.bin_width)
        # A PTU file's histogram ends at its last photon: an IRF from one is read on the
        # image's bins, and an image shorter than its IRF is read again on the IRF's.
        irf = flim.read_irf(args.irf, dtime_bins=image.sizes["time"])
        if image.attrs["format"] == "PTU" and irf.sizes["time"] > image.sizes["time"]:
            image = read(args.file, channel=args.channel, frame=args.frame,
                         dtime_bins=irf.sizes["time"])
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc)) from None
    if "channel" in image.dims:
        image = image.sum("channel", keep_attrs=True)
    t = image["time"]
    if irf.sizes["time"] != t.size:
        raise UserError(f"--irf {args.irf}: {irf.sizes['time']} bins, but the image has {t.size}")
    if "time" in irf.coords:
        step = float(image.attrs["bin_width"])
        if not np.allclose(irf["time"].values - irf["time"].values[0],
                           t.values - t.values[0], rtol=0.0, atol=1e-3 * step):
            raise UserError(f"--irf {args.irf}: its bins differ from the image's "
                            f"({step:g} ns wide)")
    period = image.attrs.get("period") if args.period is None else (args.period or None)
    try:
        image = flim.bin(image, args.bin, kernel=args.kernel)
        masked, kept = flim.mask(image, args.threshold, return_mask=True)
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc)) from None
    kept_n = int(kept.sum())
    sys.stdout.write(f"{args.file}: {image.sizes['y']} x {image.sizes['x']} pixels of "
                     f"{t.size} bins ({float(image.attrs['bin_width']):g} ns"
                     + (f", period {float(period):g} ns" if period else "") + f"); "
                     f"{kept_n} with at least {args.threshold:g} photons\n")
    Y = np.asarray(masked.values, dtype=np.float64)
    shift: IrfShift = "fit"
    try:
        if args.irf_shift == "global":
            shift = _global_shift(t.values, Y, irf.values, period, background, comps)
        elif args.irf_shift != "fit":
            shift = float(args.irf_shift)
        result = fit_exponentials_batch(
            t, Y, n_components=comps, max_components=args.max_components, noise="poisson",
            offset=True, irf=irf.values, period=period, irf_background=background,
            irf_shift=shift, threads=args.threads, progress=_show_progress(args.progress),
            fix=parse_fix(args.fix))
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc).removeprefix("fit_exponentials_batch: ")) from None
    print_warnings(result)
    sys.stdout.write(result.report() + "\n")
    below = result.failures().get("no finite samples", 0)
    if below:
        sys.stdout.write(f"{below} pixels below the threshold were not fitted (\"no finite "
                         "samples\")\n")
    if args.out:
        out = args.out.rstrip("/")
        total = flim.intensity(masked)
        try:
            if out.lower().endswith(".nc"):
                result.to_netcdf(out, dims=("y", "x"))
            elif out.lower().endswith(".zarr"):
                result.to_zarr(out, dims=("y", "x"))
            else:
                result.to_tiff(out, extra={"intensity": total})
        except OSError as exc:
            raise UserError(f"--out {args.out}: {exc.strerror or exc}") from None
        sys.stdout.write(f"maps written to {args.out}\n")
    if args.png:
        import matplotlib

        matplotlib.use("Agg")
        fig = flim.overview(masked, result, irf=irf.values, period=period,
                            threshold=args.threshold, title=os.path.basename(args.file))
        try:
            fig.savefig(args.png, dpi=110)
        except OSError as exc:
            raise UserError(f"--png {args.png}: {exc.strerror}") from None
        sys.stdout.write(f"overview written to {args.png}\n")
    return 0 if bool(np.any(result.success)) else 1


Command = tuple[str, str, str, Callable[[argparse.ArgumentParser], None], Callable[[argparse.Namespace], int]]


def _decompose_parser(p: argparse.ArgumentParser) -> None:
    add_input_options(p)
    p.add_argument("--method", choices=["ridges", "deflate"], default="ridges",
                   help="wavelet ridges in the log-time plane, or iterative deflation (default: ridges)")
    add_output_options(p)


def _invert_parser(p: argparse.ArgumentParser) -> None:
    from .inverse import METHODS

    p.add_argument("expr", metavar="EXPR",
                   help="F(s) as a numpy expression in s, e.g. '1/(s+1)' or 'exp(-s)/s' "
                        "(numbers, s, pi, e, + - * / ** and elementary functions such as exp, "
                        "log, sqrt, sin, cosh); an EXPR starting with '-' goes last, after '--'")
    p.add_argument("--t", required=True, metavar="START:STOP:N",
                   help="N times from START to STOP, or a comma-separated list; all > 0")
    p.add_argument("--method", choices=["auto", *METHODS], default="auto",
                   help="talbot for decays and diffusion, dehoog for oscillations and steps, "
                        "auto for talbot where it agrees with dehoog (default: auto)")
    p.add_argument("--terms", type=int, metavar="N",
                   help="nodes per time point (default: the method's own)")
    from ._limits import DEFAULT_MAX_BYTES

    p.add_argument("--max-bytes", type=_byte_count, default=DEFAULT_MAX_BYTES, metavar="N",
                   help="largest working memory, in bytes, for the nodes and F's values "
                        f"(default: {DEFAULT_MAX_BYTES}, 2 GiB)")


def _fit_parser(p: argparse.ArgumentParser) -> None:
    add_input_options(p)
    p.add_argument("--components", default="auto", metavar="K",
                   help="number of exponential components, or 'auto' to choose it (default: auto)")
    p.add_argument("--max-components", type=int, default=4, metavar="K",
                   help="largest number tried by --components auto (default: 4)")
    p.add_argument("--criterion", choices=["bic", "aicc", "aic"], default="bic",
                   help="information criterion of the automatic choice (default: bic)")
    p.add_argument("--sigma", type=float, metavar="S",
                   help="standard deviation of the noise of every sample (default: estimated)")
    p.add_argument("--poisson", action="store_true",
                   help="the values are photon counts: maximum-likelihood fit under Poisson noise")
    p.add_argument("--rician", action="store_true",
                   help="the values are magnitudes with --sigma the noise of each channel: "
                        "maximum-likelihood fit under Rician noise")
    p.add_argument("--offset", action="store_true", help="fit a constant background too")
    p.add_argument("--irf", metavar="IRF.csv",
                   help="measured instrument response on the same bins (one column, or time and "
                        "value): fit by reconvolution; t must be the uniform bin centres")
    p.add_argument("--irf-shift", metavar="fit|DT",
                   help="fit the IRF's shift (default with --irf) or fix it, in units of t")
    p.add_argument("--irf-background", metavar="auto|none|B",
                   help="the IRF's floor of dark counts: estimated from the bins clear of its "
                        "peak and subtracted (auto, the default), B a bin subtracted, or none "
                        "(the IRF as given)")
    p.add_argument("--period", type=float, metavar="T",
                   help="pulse period (e.g. 12.5 ns at 80 MHz): tails of earlier pulses included")
    p.add_argument("--stretched", action="store_true",
                   help="fit one stretched exponential A*exp(-(t/tau)^beta) instead")
    add_fix_option(p)
    add_interval_options(p)
    add_output_options(p)


def _recovery_parser(p: argparse.ArgumentParser) -> None:
    add_input_options(p)
    p.add_argument("--kind", choices=["saturation", "inversion", "free"], default="saturation",
                   help="saturation (c = 1), inversion (c = 2) or free (c fitted) in "
                        "M*(1 - c*exp(-t/T1)) (default: saturation)")
    p.add_argument("--magnitude", action="store_true",
                   help="the values are magnitudes |signal|: the polarity before the null is restored")
    p.add_argument("--components", default="auto", metavar="K",
                   help="number of T1 components, or 'auto' to choose it (default: auto)")
    p.add_argument("--max-components", type=int, default=4, metavar="K",
                   help="largest number tried by --components auto (default: 4)")
    p.add_argument("--criterion", choices=["bic", "aicc", "aic"], default="bic",
                   help="information criterion of the automatic choice (default: bic)")
    p.add_argument("--sigma", type=float, metavar="S",
                   help="standard deviation of the noise of every sample (default: estimated)")
    p.add_argument("--poisson", action="store_true",
                   help="the values are counts: maximum-likelihood fit under Poisson noise")
    p.add_argument("--rician", action="store_true",
                   help="the values are magnitudes with --sigma the noise of each channel: "
                        "maximum-likelihood fit under Rician noise (implies --magnitude)")
    p.add_argument("--offset", action="store_true", help="fit a constant offset too")
    add_fix_option(p)
    add_interval_options(p)
    add_output_options(p)


def _spectrum_parser(p: argparse.ArgumentParser) -> None:
    add_input_options(p)
    p.add_argument("--regularization", default="gcv", metavar="RULE",
                   help="gcv (generalised cross-validation), lcurve (corner of the L-curve) or a "
                        "fixed alpha (default: gcv)")
    p.add_argument("--penalty", choices=["curvature", "identity"], default="curvature",
                   help="smooth the distribution (second differences) or keep it small "
                        "(default: curvature)")
    p.add_argument("--sigma", type=float, metavar="S",
                   help="standard deviation of the noise of every sample (weights the fit)")
    p.add_argument("--offset", action="store_true", help="fit a constant background too")
    add_output_options(p)


def _fit_batch_parser(p: argparse.ArgumentParser) -> None:
    p.add_argument("file", help="CSV, TSV or whitespace-separated text (or a 2-D .npy array): "
                                "a time column and one column per curve, nan for missing values")
    p.add_argument("--time-column", metavar="COL", help="name or index of the time column (default: first)")
    p.add_argument("--delimiter", default="sniff", choices=["sniff", "comma", "tab", "whitespace"],
                   help="column separator (default: sniffed from the file)")
    p.add_argument("--skip-rows", type=int, default=0, metavar="N", help="lines to skip before the data or header")
    _max_bytes_option(p)
    p.add_argument("--components", default="auto", metavar="K",
                   help="number of exponential components, or 'auto' to choose it per curve (default: auto)")
    p.add_argument("--max-components", type=int, default=4, metavar="K",
                   help="largest number tried by --components auto (default: 4)")
    p.add_argument("--criterion", choices=["bic", "aicc", "aic"], default="bic",
                   help="information criterion of the automatic choice (default: bic)")
    p.add_argument("--sigma", type=float, metavar="S",
                   help="standard deviation of the noise of every sample (default: estimated)")
    p.add_argument("--poisson", action="store_true",
                   help="the values are photon counts: maximum-likelihood fits under Poisson noise")
    p.add_argument("--offset", action="store_true", help="fit a constant background per curve too "
                        "(without it the offset columns are left empty: not fitted)")
    p.add_argument("--shared-rates", action="store_true",
                   help="global analysis: decay times shared by all curves, amplitudes per curve")
    p.add_argument("--threads", type=int, metavar="N", help="worker threads (default: all CPUs available)")
    p.add_argument("--progress", action="store_true", help="show a progress bar (needs tqdm)")
    add_fix_option(p)
    p.add_argument("-o", "--output", metavar="OUT",
                   help="write the parameters to OUT.csv or OUT.npy and print a report "
                        "(default: CSV on standard output)")


# -- frequency-domain spectra (impedance, permittivity) ------------------------------------------

def _read_spectrum(args: argparse.Namespace) -> tuple[Array, npt.NDArray[np.complex128]]:
    """Frequencies and the complex spectrum from the frequency, real and imaginary columns."""
    header, values = read_table(args.file, delimiter=args.delimiter, skip_rows=args.skip_rows,
                                max_bytes=args.max_bytes)
    ncols = values.shape[1]
    if ncols < 3:
        raise UserError(f"{args.file}: need three numeric columns (frequency, real and "
                        f"imaginary part), found {ncols}")
    fi = pick_column(args.freq_column, header, 0, ncols, "freq")
    ri = pick_column(args.real_column, header, 1, ncols, "real")
    ii = pick_column(args.imag_column, header, 2, ncols, "imag")
    f, re, im = values[:, fi], values[:, ri], values[:, ii]
    if f.size < 3:
        raise UserError(f"{args.file}: {f.size} rows; at least 3 are needed")
    if not (np.all(np.isfinite(f)) and np.all(np.isfinite(re)) and np.all(np.isfinite(im))):
        raise UserError(f"{args.file}: the frequency, real and imaginary columns must be finite")
    if np.any(f <= 0):
        raise UserError(f"{args.file}: frequencies must be > 0 (row {int(np.flatnonzero(f <= 0)[0]) + 1})")
    z = re - 1j * im if args.minus_imag else re + 1j * im
    return f, np.asarray(z, dtype=np.complex128)


def _spectrum_input_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("file", help="CSV, TSV or whitespace-separated text with frequency, real and "
                                "imaginary columns, or - for standard input")
    p.add_argument("--freq-column", metavar="COL", help="name or index of the frequency column (default: 0)")
    p.add_argument("--real-column", metavar="COL", help="name or index of the real part (default: 1)")
    p.add_argument("--imag-column", metavar="COL", help="name or index of the imaginary part (default: 2)")
    p.add_argument("--minus-imag", action="store_true",
                   help="the imaginary column holds -Z'' (as Nyquist plots show it) or the loss "
                        "eps'' of a permittivity")
    p.add_argument("--angular", action="store_true", help="frequencies in rad/s (default: Hz)")
    p.add_argument("--kind", choices=["impedance", "permittivity"], default="impedance",
                   help="what the spectrum is (default: impedance)")
    p.add_argument("--delimiter", default="sniff", choices=["sniff", "comma", "tab", "whitespace"],
                   help="column separator (default: sniffed from the file)")
    p.add_argument("--skip-rows", type=int, default=0, metavar="N", help="lines to skip before the data or header")
    _max_bytes_option(p)


def _kk_parser(p: argparse.ArgumentParser) -> None:
    _spectrum_input_options(p)
    p.add_argument("--elements", type=int, metavar="M",
                   help="number of RC elements (default: chosen from the data)")
    p.add_argument("--inductance", action="store_true", help="fit a series inductance too")
    p.add_argument("--capacitance", action="store_true", help="fit a series capacitance too")
    p.add_argument("--tolerance", type=float, default=1.0, metavar="PCT",
                   help="largest rms residual passed, in percent of |Z| (default: 1)")
    add_output_options(p)


def _cmd_kk(args: argparse.Namespace) -> int:
    from .frequency import kramers_kronig

    f, z = _read_spectrum(args)
    try:
        result = kramers_kronig(f, z, kind=args.kind, angular=args.angular, elements=args.elements,
                                inductance=args.inductance, capacitance=args.capacitance,
                                tolerance=args.tolerance)
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc).removeprefix("kramers_kronig: ")) from None
    emit(result, args, sys.stdout)
    return 0 if result.passed else 1


def _drt_parser(p: argparse.ArgumentParser) -> None:
    _spectrum_input_options(p)
    p.add_argument("--regularization", default="discrepancy", metavar="RULE",
                   help="discrepancy (the smoothest fit to the noise), gcv, lcurve, re_im_cv "
                        "(real-imaginary cross-validation) or a fixed alpha (default: "
                        "discrepancy)")
    p.add_argument("--inductance", action="store_true", help="fit a series inductance too")
    add_output_options(p)


def _cmd_drt(args: argparse.Namespace) -> int:
    from .frequency import relaxation_spectrum

    f, z = _read_spectrum(args)
    reg: Any = args.regularization
    if reg not in ("discrepancy", "gcv", "lcurve", "re_im_cv"):
        try:
            reg = float(reg)
        except ValueError:
            raise UserError(f"--regularization {args.regularization!r}: expected gcv, lcurve, "
                            "re_im_cv, discrepancy or a number") from None
    try:
        result = relaxation_spectrum(f, z, kind=args.kind, angular=args.angular,
                                     regularization=reg, inductance=args.inductance)
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc).removeprefix("relaxation_spectrum: ")) from None
    emit(result, args, sys.stdout)
    return 0 if result.success else 1


def _relaxation_parser(p: argparse.ArgumentParser) -> None:
    _spectrum_input_options(p)
    p.add_argument("--model", default="debye",
                   choices=["debye", "cole_cole", "cole_davidson", "havriliak_negami"],
                   help="shape of the relaxation terms (default: debye)")
    p.add_argument("--components", default="auto", metavar="K",
                   help="number of relaxation terms, or auto (default)")
    p.add_argument("--inductance", action="store_true", help="fit a series inductance too (impedance)")
    p.add_argument("--conductivity", action="store_true",
                   help="fit a DC-conductivity term too (permittivity)")
    p.add_argument("--no-high-frequency", action="store_true",
                   help="leave out R_inf (eps_inf)")
    add_fix_option(p)
    add_output_options(p)


def _cmd_relaxation(args: argparse.Namespace) -> int:
    from .relaxation import fit_relaxation

    f, z = _read_spectrum(args)
    comps: Any = args.components
    if comps != "auto":
        try:
            comps = int(comps)
        except ValueError:
            raise UserError(f"--components {args.components!r}: expected auto or an integer") from None
    try:
        result = fit_relaxation(f, z, kind=args.kind, model=args.model, n_components=comps,
                                inductance=args.inductance, conductivity=args.conductivity,
                                high_frequency=not args.no_high_frequency, angular=args.angular,
                                fix=parse_fix(args.fix))
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc).removeprefix("fit_relaxation: ")) from None
    emit(result, args, sys.stdout)
    return 0 if result.success else 1


_FREQUENCY_COMMANDS: list[Command] = [
    ("kk", "Kramers-Kronig test of an impedance or permittivity spectrum (exit status 1 when it fails)",
     "sorvane kk eis.csv --minus-imag --plot kk.png", _kk_parser, _cmd_kk),
    ("drt", "distribution of relaxation times of an impedance or permittivity spectrum",
     "sorvane drt eis.csv --minus-imag --plot drt.png", _drt_parser, _cmd_drt),
    ("relaxation", "fit Debye, Cole-Cole or Havriliak-Negami terms to an impedance or permittivity spectrum",
     "sorvane relaxation eis.csv --minus-imag --inductance --plot fit.png",
     _relaxation_parser, _cmd_relaxation),
]


def _anisotropy_parser(p: argparse.ArgumentParser) -> None:
    p.add_argument("vv", help="parallel decay: time and counts columns (CSV, TSV, text or .npy)")
    p.add_argument("vh", help="perpendicular decay on the same bins")
    p.add_argument("--irf", metavar="IRF.csv",
                   help="measured instrument response on the same bins (one column, or time "
                        "and value); without it, t is the time since the pulse")
    p.add_argument("--g-factor", type=float, default=1.0, metavar="G",
                   help="G in r = (VV - G*VH)/(VV + 2G*VH) (default: 1)")
    p.add_argument("--lifetimes", default="auto", metavar="L",
                   help="number of lifetimes, or 'auto' to choose it (default: auto)")
    p.add_argument("--rotations", default="auto", metavar="R",
                   help="number of rotation times, or 'auto' to choose it (default: auto)")
    p.add_argument("--offset", action="store_true", help="fit a background shared by both decays")
    p.add_argument("--sigma", type=float, metavar="S",
                   help="Gaussian noise of this standard deviation instead of Poisson counts")
    p.add_argument("--irf-shift", metavar="fit|DT",
                   help="fit the IRF's shift (default with --irf) or fix it, in units of t")
    p.add_argument("--period", type=float, metavar="T",
                   help="pulse period: tails of earlier pulses included")
    p.add_argument("--criterion", choices=["bic", "aicc", "aic"], default="bic",
                   help="information criterion of the automatic choices (default: bic)")
    p.add_argument("--fix", action="append", default=[], metavar="NAME=VALUE",
                   help="hold a parameter at a value (amplitude1, lifetime1, r0_1, theta1, "
                        "offset, irf_shift); repeat for more")
    _max_bytes_option(p)
    add_output_options(p)


def _cmd_anisotropy(args: argparse.Namespace) -> int:
    from .anisotropy import fit_anisotropy

    curves = []
    for path in (args.vv, args.vh):
        _, values = read_table(path, max_bytes=args.max_bytes)
        if values.shape[1] < 2:
            raise UserError(f"{path}: need two numeric columns (time and counts), found "
                            f"{values.shape[1]}")
        if not np.all(np.isfinite(values[:, :2])):
            raise UserError(f"{path}: the time and counts columns must be finite numbers")
        curves.append(values[:, :2])
    (t, vv), (t2, vh) = curves[0].T, curves[1].T
    if t.size != t2.size or not np.allclose(t, t2, rtol=0.0, atol=1e-9 * max(1.0, float(np.ptp(t)))):
        raise UserError(f"{args.vh}: its times differ from those of {args.vv}")
    counts: dict[str, int | str] = {}
    for name, value in (("lifetimes", args.lifetimes), ("rotations", args.rotations)):
        try:
            counts[name] = value if value == "auto" else int(value)
        except ValueError:
            raise UserError(f"--{name} {value!r}: expected 'auto' or an integer") from None
    if args.irf is None and args.irf_shift is not None:
        raise UserError("--irf-shift needs --irf")
    shift = _number_or(args.irf_shift, "fit", "--irf-shift")
    try:
        result = fit_anisotropy(
            t, vv, vh, irf=_read_irf(args.irf, t) if args.irf is not None else None,
            g_factor=args.g_factor, n_lifetimes=counts["lifetimes"],  # type: ignore[arg-type]
            n_rotations=counts["rotations"], offset=args.offset,  # type: ignore[arg-type]
            noise="gaussian" if args.sigma is not None else "poisson", sigma=args.sigma,
            period=args.period, irf_shift=shift if isinstance(shift, float) else "fit",
            criterion=args.criterion, fix=parse_fix(args.fix))
    except (ValueError, TypeError) as exc:
        raise UserError(str(exc).removeprefix("fit_anisotropy: ")) from None
    emit(result, args, sys.stdout)
    return 0 if result.success else 1


_ANISOTROPY_COMMANDS: list[Command] = [
    ("anisotropy", "fit parallel and perpendicular decays together: lifetimes, rotation times, r0",
     "sorvane anisotropy vv.csv vh.csv --irf irf.csv --g-factor 1.0 --plot r.png",
     _anisotropy_parser, _cmd_anisotropy),
]


# Each entry: name, one-line help, example, parser set-up, handler.
COMMANDS: list[Command] = [
    ("decompose", "decompose a decay into exponential components",
     "sorvane decompose decay.csv --method deflate --plot decay.png",
     _decompose_parser, _cmd_decompose),
    ("invert", "numerical inverse Laplace transform of an expression F(s), printing t and f(t)",
     "sorvane invert 'exp(-s)/s' --t 0.5:15:30 --method dehoog",
     _invert_parser, _cmd_invert),
    ("fit", "fit a sum of exponentials with uncertainties, choosing the number of components",
     "sorvane fit decay.csv --offset --plot fit.png",
     _fit_parser, _cmd_fit),
    ("recovery", "fit a saturation or inversion recovery curve: T1 values with uncertainties",
     "sorvane recovery t1.csv --kind inversion --plot t1.png",
     _recovery_parser, _cmd_recovery),
    ("spectrum", "distribution of decay times: a regularised, non-negative inverse of the decay",
     "sorvane spectrum t2.csv --regularization lcurve --plot t2.png",
     _spectrum_kernel_parser, _cmd_spectrum),
    ("spectrum2d", "two-dimensional distribution (T1-T2, D-T2 map) from data on two axes",
     "sorvane spectrum2d y.npy --t1 t1.csv --t2 t2.csv --plot map.png",
     _spectrum2d_parser, _cmd_spectrum2d),
    ("fit-batch", "fit every curve of a table (one per column) with exponentials, or all with shared decay times",
     "sorvane fit-batch pixels.csv --components 2 --offset -o params.csv",
     _fit_batch_parser, _cmd_fit_batch),
    ("flim", "lifetime image: read the instrument's file, bin, mask, fit every pixel through "
             "the IRF, write maps and an overview",
     "sorvane flim image.ptu --irf irf.csv --bin 2 --threshold 100 --out maps.nc "
     "--png overview.png", _flim_parser, _cmd_flim),
    *_FREQUENCY_COMMANDS,
    *_ANISOTROPY_COMMANDS,
]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="sorvane",
        description="Laplace transforms, exponential fits and decay-time analysis of decay data.",
        epilog="Run 'sorvane COMMAND --help' for a command's options and an example.")
    from . import __version__

    parser.add_argument("--version", action="version", version=f"sorvane {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name, help_text, example, setup, handler in COMMANDS:
        p = sub.add_parser(name, help=help_text, description=help_text[0].upper() + help_text[1:] + ".",
                           epilog=f"example: {example}",
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        setup(p)
        p.set_defaults(handler=handler)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    from ._warnings import SorvaneWarning

    try:
        with warnings.catch_warnings():
            # Results carry their warnings; the commands print them.
            warnings.simplefilter("ignore", SorvaneWarning)
            return int(args.handler(args))
    except UserError as exc:
        print(f"sorvane {args.command}: {exc}", file=sys.stderr)
        return 2
    except (ValueError, TypeError) as exc:
        print(f"sorvane {args.command}: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"sorvane {args.command}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return 0


if __name__ == "__main__":  # pragma: no cover
    raise SystemExit(main())
