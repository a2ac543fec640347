# Types of qxpcx.batch (its code is in batch.py).
import os
from typing import Any, Callable, Optional, Sequence, TextIO, Union

FORMATS: dict[str, str]

_Entry = dict[str, Any]
_Convert = Callable[[str, int, str, str, Optional[str], str], _Entry]

class Refused(ValueError):
    problems: list[str]
    def __init__(self, problems: Sequence[str]) -> None: ...

class Stopped(RuntimeError):
    manifest: dict[str, Any]
    status: int
    def __init__(self, message: str, manifest: dict[str, Any], status: int = ...) -> None: ...

def find_tool() -> Optional[str]: ...
def convert_page(source: str, page: int, output: str, fmt: str, tool: Optional[str] = None,
                 run: str = "0") -> _Entry: ...
def convert_pages(convert: Optional[_Convert], items: bytes, fmt: str, tool: Optional[str],
                  run: str = "0") -> bytes: ...
def expand(sources: Sequence[Union[str, "os.PathLike[str]"]]) -> list[str]: ...
def plan(files: Sequence[str], outdir: str, fmt: str, manifest: Optional[str] = None
         ) -> tuple[list[_Entry], list[tuple[str, int, str]], dict[tuple[str, int], _Entry]]: ...
def run(sources: Sequence[Union[str, "os.PathLike[str]"]], outdir: str, fmt: str, client: Any, retries: int = 2,
        convert: Optional[_Convert] = None, progress: bool = False, stream: TextIO = ...,
        pages_per_task: Optional[int] = None, manifest: Optional[str] = None,
        worker_wait: float = 60.0) -> dict[str, Any]: ...
def main(argv: Optional[Sequence[str]] = None) -> int: ...
