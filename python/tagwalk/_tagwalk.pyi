# The extension's interface (python/ext). A name added there is added here
# too: the package's install test runs mypy's stubtest against the built
# extension.
from typing import Any, Callable, List, Optional, Sequence, Tuple, final

import numpy as np
import numpy.typing as npt

_Message = Tuple[str, Tuple[str, ...], str]
_Outputs = Tuple[Any, Optional[dict], List[_Message], str, Optional[_Message]]

INDEX_FILE_COLUMNS: Tuple[str, ...]

class ElementBase:
    group: int
    element: int
    vr: str
    length: int
    vm: str
    name: str
    items: Optional[list]
    location: int
    is_little_endian: bool
    missing: int
    @property
    def data(self) -> Optional[npt.NDArray[np.uint8]]: ...
    def __new__(cls, group: int, element: int, vr: str, length: int, vm: str, name: str,
                data: Optional[npt.NDArray[np.uint8]], location: int, is_little_endian: bool,
                items: Optional[list] = ..., missing: int = ...) -> "ElementBase": ...
    def __reduce__(self) -> Tuple[Any, ...]: ...

@final
class IndexRows:
    def __new__(cls, wanted: Sequence[int], offsets: bool, charset_of: Callable[..., Any],
                cell: Callable[..., Any]) -> "IndexRows": ...
    def row(self, path: str, size: int, outputs: _Outputs) -> list: ...
    def add(self, path: str, size: Optional[int], outputs: _Outputs) -> Any: ...
    def add_error(self, path: str, size: Optional[int], identifier: str, text: str) -> Any: ...
    def take(self) -> Tuple[List[list], list]: ...

def call(module_path: bytes, path: bytes, size: float, machine_order: bytes, pixels: bool, dictionary: bytes,
         frames: Optional[npt.NDArray[np.float64]], element_type: Optional[type],
         only: Optional[Sequence[int]] = ..., dicom_json: bool = ...) -> _Outputs: ...
def unload() -> None: ...
def memory_counts() -> dict: ...
def _fork_before() -> None: ...
def _fork_after() -> None: ...
