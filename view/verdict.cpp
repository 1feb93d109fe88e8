#include "view/view.h"

#include "stream/stream.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace view {
namespace {

const char* const deflated = "1.2.840.10008.1.2.1.99";

double recordNumber(const hvArray* array, std::size_t index, const char* field) {
    int f = hst::fieldNumber(array, field);
    const hvArray* value = f >= 0 ? hst::fieldAt(array, index, f) : nullptr;
    if (!value || hst::classOf(value) != HV_CLASS_DOUBLE || hst::rowsOf(value) * hst::colsOf(value) == 0) return -1;
    return hvGetPr(value)[0];
}

std::string descriptionText(const hvArray* array, const char* field) {
    if (!array || hst::classOf(array) != HV_CLASS_STRUCT || hst::rowsOf(array) * hst::colsOf(array) == 0) return "";
    int f = hst::fieldNumber(array, field);
    const hvArray* value = f >= 0 ? hst::fieldAt(array, 0, f) : nullptr;
    return value && hst::classOf(value) == HV_CLASS_CHAR ? hst::textOf(value) : "";
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// A data set starts with the file meta group (0002), a command or
// directory group (0000, 0004) or the identifying group 0008: one byte
// zero, the other below 9, in either byte order. Text, images and archives
// start with two bytes that are neither (letters; 89 50 of a PNG; 1F 8B of
// gzip).
bool plausibleFirstGroup(unsigned group) {
    unsigned swapped = (group >> 8 | group << 8) & 0xFFFF;
    return group <= 0x0008 || swapped <= 0x0008;
}

// Header bytes in front of a value: explicit VR with a 4-byte length
// (OB, SQ, UN, ...) 12, every other kind 8.
std::size_t headerSize(const std::string& vr, bool explicitVR, unsigned group) {
    if (!explicitVR || group == 0xFFFE) return 8;
    return vrInfo(vr).headerSize;
}

std::string textOfRecord(const hvArray* array, std::size_t index, const char* field) {
    int f = hst::fieldNumber(array, field);
    const hvArray* value = f >= 0 ? hst::fieldAt(array, index, f) : nullptr;
    return value && hst::classOf(value) == HV_CLASS_CHAR ? hst::textOf(value) : "";
}

// The first element, at any depth, that is UN of undefined length; -1 in
// `location` when there is none. A stack of struct arrays, not recursion.
struct Found {
    unsigned group = 0, element = 0;
    double location = -1;
};

Found undefinedLengthUN(const hvArray* attributes) {
    std::vector<const hvArray*> pending{attributes};
    // Arrays with the same field names (the same address of field 0's name,
    // all of them alive here) have the same field numbers.
    const char* namesOf = nullptr;
    int namesCount = -1, vr = -1, length = -1, data = -1;
    while (!pending.empty()) {
        const hvArray* array = pending.back();
        pending.pop_back();
        if (!array || hst::classOf(array) != HV_CLASS_STRUCT) continue;
        if (hst::fieldName(array, 0) != namesOf || hst::fieldCount(array) != namesCount || !namesOf) {
            namesOf = hst::fieldName(array, 0);
            namesCount = hst::fieldCount(array);
            vr = hst::fieldNumber(array, "VR"), length = hst::fieldNumber(array, "Length");
            data = hst::fieldNumber(array, "Data");
        }
        if (vr < 0 || length < 0 || data < 0) continue;
        std::size_t count = hst::rowsOf(array) * hst::colsOf(array);
        for (std::size_t i = 0; i < count; ++i) {
            const hvArray* value = hst::fieldAt(array, i, data);
            if (!value || hst::classOf(value) != HV_CLASS_STRUCT) continue;
            hst::ArrayView declared = hst::viewOf(hst::fieldAt(array, i, length));
            bool undefined = declared.classId == HV_CLASS_DOUBLE && declared.rows * declared.cols > 0 &&
                             static_cast<const double*>(declared.data)[0] == 4294967295.0;
            if (undefined && textOfRecord(array, i, "VR") == "UN") {
                return Found{static_cast<unsigned>(recordNumber(array, i, "Group")),
                             static_cast<unsigned>(recordNumber(array, i, "Element")), recordNumber(array, i, "Location")};
            }
            pending.push_back(value);
        }
    }
    return Found{};
}

}  // namespace

Syntax syntaxKind(std::string_view uid) {
    for (std::size_t i = 0; i < txfrRowCount; ++i) {
        const TxfrRow& row = txfrRows[i];
        if (uid.compare(0, row.n, row.text, row.n) != 0 || uid.size() < row.n) continue;
        // A row that is a prefix of another is the catch-all: only its own
        // UID is one the module knows.
        bool catchAll = false;
        for (std::size_t j = 0; j < txfrRowCount; ++j) {
            catchAll |= j != i && std::strncmp(txfrRows[j].text, row.text, row.n) == 0 && txfrRows[j].n > row.n;
        }
        return !catchAll || uid.size() == row.n ? Syntax::known : Syntax::byPrefix;
    }
    return Syntax::unknown;
}

Assessment assess(const hst::CallResult& result, double fileSize, bool mayHoldUndefinedLengthUN) {
    std::vector<std::string> ids;
    for (const hst::Message& w : result.warnings) ids.push_back(w.identifier);
    return assess(result.ok, ids, result.outputs[0].get(), result.outputs[1].get(), fileSize,
                  mayHoldUndefinedLengthUN);
}

Assessment assess(bool ok, const std::vector<std::string>& warningIds, const hvArray* attributes,
                  const hvArray* description, double fileSize, bool mayHoldUndefinedLengthUN) {
    Assessment a;
    if (!ok) {
        a.verdict = Verdict::error;
        return a;
    }
    bool suspicious = false;
    for (const std::string& id : warningIds) {
        if (id == "ravik::tagwalk::suspiciousFile") suspicious = true;
    }
    std::size_t count = attributes && hst::classOf(attributes) == HV_CLASS_STRUCT
                            ? hst::rowsOf(attributes) * hst::colsOf(attributes)
                            : 0;
    if (count == 0) {
        a.verdict = Verdict::notDicom;
        a.reason = "no data element";
        return a;
    }
    // With the marker the first element sits behind it, at 132.
    bool marker = recordNumber(attributes, 0, "Location") >= 132;
    auto firstGroup = static_cast<unsigned>(recordNumber(attributes, 0, "Group"));
    if (!marker && (suspicious || !plausibleFirstGroup(firstGroup))) {
        a.verdict = Verdict::notDicom;
        a.reason = "no DICM marker, and the first group " + hex4(firstGroup) + " is not one a data set starts with";
        return a;
    }

    std::string txfr = descriptionText(description, "Txfr");
    std::string vr = descriptionText(description, "VR");
    if (!marker && vr == "EXPLICIT") {
        a.notes.push_back("no DICM marker and explicit VR: taken as little endian by rule, without a byte-order probe");
        if (firstGroup == 0x0800 || firstGroup == 0x0200) {
            a.notes.push_back("the first group reads as " + hex4(firstGroup) +
                              ": the file is likely big endian, and its lengths and values are read in the wrong "
                              "byte order");
            ++a.doubtful;
        }
    }
    if (startsWith(txfr, deflated)) {
        a.notes.push_back("the data set is deflated (" + txfr +
                          "): read as stored, without inflating it, so the elements after the file meta group are "
                          "not the file's");
        ++a.doubtful;
    } else if (marker && txfr.empty()) {
        a.notes.push_back("the file meta group names no transfer syntax: the data set is read in the encoding found "
                          "for the meta group");
    } else if (!txfr.empty() && syntaxKind(txfr) == Syntax::byPrefix) {
        a.notes.push_back("transfer syntax " + txfr +
                          " is not one tagwalk knows: taken as implicit VR little endian by its prefix");
        ++a.doubtful;
    } else if (!txfr.empty() && syntaxKind(txfr) == Syntax::unknown) {
        a.notes.push_back("transfer syntax " + txfr +
                          " is not one tagwalk knows: the data set is read in the encoding found for the meta group");
        ++a.doubtful;
    }
    // UN of undefined length holds implicit VR little endian whatever the
    // data set's encoding; the module reads it in the data set's.
    if (vr == "EXPLICIT" && mayHoldUndefinedLengthUN) {
        Found un = undefinedLengthUN(attributes);
        if (un.location >= 0) {
            char at[64];
            std::snprintf(at, sizeof at, "(%04X,%04X) at %.0f", un.group & 0xFFFF, un.element & 0xFFFF, un.location);
            a.notes.push_back(std::string("element ") + at +
                              " is UN of undefined length: its content is implicit VR little endian, but it is read "
                              "in explicit VR, so the elements shown in it are not the file's");
            ++a.doubtful;
        }
    }
    // A file that ends inside its last element's header: the module reads
    // what there is as zeros and says nothing.
    double last = recordNumber(attributes, count - 1, "Location");
    auto lastGroup = static_cast<unsigned>(recordNumber(attributes, count - 1, "Group"));
    if (last >= 0 && fileSize > 0 &&
        last + static_cast<double>(headerSize(textOfRecord(attributes, count - 1, "VR"), vr == "EXPLICIT",
                                              lastGroup)) > fileSize) {
        char at[64];
        std::snprintf(at, sizeof at, "(%04X,%04X) at %.0f", lastGroup,
                      static_cast<unsigned>(recordNumber(attributes, count - 1, "Element")), last);
        a.notes.push_back(std::string("the file ends inside the header of its last element ") + at +
                          ": it is cut short, and that element's length is not the file's");
        ++a.doubtful;
    }
    a.verdict = warningIds.empty() && a.doubtful == 0 ? Verdict::read : Verdict::readWithWarnings;
    return a;
}

const char* verdictText(Verdict verdict) {
    switch (verdict) {
    case Verdict::read:
        return "read";
    case Verdict::readWithWarnings:
        return "read with warnings";
    case Verdict::notDicom:
        return "probably not DICOM";
    case Verdict::error:
        return "error";
    }
    return "error";
}

int strictStatus(Verdict worst) {
    switch (worst) {
    case Verdict::read:
        return 0;
    case Verdict::readWithWarnings:
        return 3;
    case Verdict::notDicom:
        return 4;
    case Verdict::error:
        return 1;
    }
    return 1;
}

}  // namespace view
