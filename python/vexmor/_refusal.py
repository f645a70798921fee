"""A constructor's refusal told as the caller's own error."""


def refusal(error: MemoryError, what: str,
            kind: "type[ValueError]" = ValueError) -> ValueError:
    """The error to raise (``from None``) for a constructor that refused: ``what: <reason>``.

    The extensions raise ``MemoryError("<create> returned NULL")``; when the
    caller's arguments were the reason, its ``__cause__`` is a ValueError naming
    the parameter, its value and the valid range, and that sentence is the
    reason here. Without such a cause, memory ran out.

    >>> from vexmor.analyzer import Specan
    >>> try:
    ...     Specan(fs=1e6, span=100e3, rbw=0.0)
    ... except MemoryError as error:
    ...     print(refusal(error, "no analyzer"))
    no analyzer: rbw must be a positive finite number of Hz, got 0
    """
    cause = error.__cause__
    reason = str(cause) if isinstance(cause, ValueError) else "not enough memory"
    return kind(f"{what}: {reason}")
