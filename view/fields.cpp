/*
 * Finds the element fields of a struct array by name and reads single values from them. The
 * readers check presence and class first and give 0, an empty string or no bytes where these don't
 * fit, so callers need no checks of their own.
 */
#include "view/view.h"

namespace view {

AttrFields::AttrFields(const hvArray* array)
    : group(hst::fieldNumber(array, "Group")),
      element(hst::fieldNumber(array, "Element")),
      vr(hst::fieldNumber(array, "VR")),
      length(hst::fieldNumber(array, "Length")),
      data(hst::fieldNumber(array, "Data")),
      location(hst::fieldNumber(array, "Location")),
      little(hst::fieldNumber(array, "IsLittleEndian")) {}

double numberAt(const hvArray* array, std::size_t index, int field) {
    if (field < 0) return 0;
    const hvArray* value = hst::fieldAt(array, index, field);
    // The count is tested too, because an empty double array has no first number to read.
    if (!value || hst::classOf(value) != HV_CLASS_DOUBLE || hst::rowsOf(value) * hst::colsOf(value) == 0) return 0;
    return hvGetPr(value)[0];
}

std::string textAt(const hvArray* array, std::size_t index, int field) {
    if (field < 0) return "";
    const hvArray* value = hst::fieldAt(array, index, field);
    return value && hst::classOf(value) == HV_CLASS_CHAR ? hst::textOf(value) : "";
}

Bytes bytesOf(const hvArray* value) {
    if (!value || hst::classOf(value) != HV_CLASS_UINT8) return {};
    // Points into the host array without copying, so the bytes are valid only as long as that
    // array.
    return {static_cast<const std::uint8_t*>(hvGetData(value)), hst::rowsOf(value) * hst::colsOf(value)};
}

bool implicitDataSet(const hvArray* description) {
    if (!description || hst::classOf(description) != HV_CLASS_STRUCT ||
        hst::rowsOf(description) * hst::colsOf(description) == 0) {
        return false;
    }
    int field = hst::fieldNumber(description, "VR");
    // Only the first row's VR counts, and it must match exactly.
    return field >= 0 && textAt(description, 0, field) == "IMPLICIT";
}

}  // namespace view
