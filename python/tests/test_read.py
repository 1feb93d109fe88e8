"""read() and call() on the bundled sample: the element model."""
import numpy as np
import pytest

import tagwalk
from conftest import SAMPLE


def test_read_gives_elements_with_their_header_fields_and_bytes():
    result = tagwalk.read(SAMPLE)
    name = result["PatientName"]
    assert name is result[0x0010, 0x0010] is result[(0x0010, 0x0010)] is result[0x00100010]
    assert (name.tag, name.vr, name.length, name.keyword) == ((0x0010, 0x0010), "PN", 8, "PatientName")
    assert name.data.dtype == np.uint8 and name.data.shape == (1, 8)
    assert name.data.tobytes() == b"DOE^JANE"
    assert name.value == "DOE^JANE"
    assert name.is_little_endian is True and name.items is None
    assert result.description == {"Txfr": "1.2.840.10008.1.2.1", "Endian": "L", "VR": "EXPLICIT",
                                  "MachineOrder": tagwalk.MACHINE_ORDER}
    assert "PatientName" in result and (0x0010, 0x0011) not in result and "NoSuchKeyword" not in result
    with pytest.raises(KeyError):
        result["PatientAge"]
