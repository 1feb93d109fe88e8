/*
 * Walks nested struct arrays of data elements depth first and hands out one Element per call to
 * next(), the same object refilled each time. The constructor pushes the top array as the first
 * level; next() enters the last element's children, drops levels that are used up, reads a row and
 * has settle() choose its VR. Each level keeps its own position, character set, private creators
 * and Pixel Representation. An array given to takePixelDataFrom() continues the top level, so it
 * has to be given before that level runs out. settledVR() holds the VR rules and needs no cursor.
 */
#include "view/view.h"

namespace view {
namespace {

bool isStructArray(const hvArray* array) { return array && hst::classOf(array) == HV_CLASS_STRUCT; }

// Every field of one row, fetched from the host in one call (field by
// field for an array of more fields than the module's).
struct Row {
    static constexpr int capacity = 16;
    const hvArray* array;
    std::size_t index;
    hvArray* slots[capacity];
    int count;
    Row(const hvArray* a, std::size_t i) : array(a), index(i), count(hst::fieldsAt(a, i, slots, capacity)) {}
    const hvArray* at(int field) const {
        if (field < 0) return nullptr;
        // When the bulk fetch gave nothing, each field is asked for on its own; callers see no
        // difference.
        if (count > 0) return field < count ? slots[field] : nullptr;
        return hst::fieldAt(array, index, field);
    }
    double number(int field) const {
        // Zero also stands for a missing, empty or non-double value, so a caller can't tell these
        // from a stored 0.
        hst::ArrayView v = hst::viewOf(at(field));
        return v.classId == HV_CLASS_DOUBLE && v.rows * v.cols > 0 ? static_cast<const double*>(v.data)[0] : 0;
    }
    std::string_view text(int field) const {
        hst::ArrayView v = hst::viewOf(at(field));
        return v.classId == HV_CLASS_CHAR ? std::string_view(static_cast<const char*>(v.data), v.rows * v.cols)
                                          : std::string_view();
    }
};

}  // namespace

Cursor::Cursor(const hvArray* attributes, bool implicitVR, const Keywords* keywords, const ShortReads* shortReads)
    : keywords_(keywords), shortReads_(shortReads && !shortReads->empty() ? shortReads : nullptr),
      implicit_(implicitVR) {
    // Anything but a struct array leaves the stack empty, and the first next() returns null. The
    // -2 marks the level's Pixel Representation as not looked for yet.
    if (isStructArray(attributes)) {
        stack_.push_back(Level{attributes, fieldsOf(attributes), hst::rowsOf(attributes) * hst::colsOf(attributes), 0,
                               0, nullptr, {}, -2, 0});
    }
}

Cursor::~Cursor() = default;

// A field set's names live as long as any array of it, and the arrays
// walked live as long as the walk: the same address of field 0's name is
// the same set of names.
const AttrFields& Cursor::fieldsOf(const hvArray* array) {
    const char* key = hst::fieldName(array, 0);
    int count = hst::fieldCount(array);
    // The result refers to the one cached set, which the next array with other names overwrites,
    // so a level keeps its own copy. Without a first field name nothing is reused.
    if (key != fieldsKey_ || count != fieldsCount_ || !key) {
        fields_ = AttrFields(array);
        fieldsKey_ = key;
        fieldsCount_ = count;
    }
    return fields_;
}

std::size_t Cursor::itemCount(const hvArray* children) {
    if (!isStructArray(children)) return 0;
    const AttrFields& f = fieldsOf(children);
    std::size_t items = 0, n = hst::rowsOf(children) * hst::colsOf(children);
    for (std::size_t c = 0; c < n; ++c) {
        Row row(children, c);
        // Only item starts (FFFE,E000) count; any other row in the array is passed over.
        if (row.number(f.element) == 0xE000 && row.number(f.group) == 0xFFFE) ++items;
    }
    return items;
}

// Pixel Representation (0028,0103) of the nearest data set up the tree that
// has one, each level's found once.
int Cursor::pixelRepresentation() {
    // Innermost level first, so a nested data set's own value wins over that of the data set
    // around it.
    for (std::size_t l = stack_.size(); l-- > 0;) {
        Level& level = stack_[l];
        if (level.pixelRepresentation == -2) {
            // Set before the scan: a level without a usable value stays at -1 and is not scanned
            // again for later elements.
            level.pixelRepresentation = -1;
            const AttrFields& f = level.fields;
            for (std::size_t i = 0; i < level.count; ++i) {
                if (numberAt(level.array, i, f.group) != 0x0028 || numberAt(level.array, i, f.element) != 0x0103) continue;
                Bytes bytes = bytesOf(f.data >= 0 ? hst::fieldAt(level.array, i, f.data) : nullptr);
                // A value under two bytes leaves -1, and the search goes on in the level above.
                // The first matching row decides, as the loop ends with it.
                if (bytes.size >= 2) {
                    level.pixelRepresentation =
                        static_cast<int>(readUnsigned(bytes.data, 2, numberAt(level.array, i, f.little) != 0));
                }
                break;
            }
        }
        if (level.pixelRepresentation >= 0) return level.pixelRepresentation;
    }
    return -1;
}

// The VR a front shows and decodes by: what the data set leaves open is
// settled from it, and a private element of unknown VR takes its creator's
// dictionary entry.
void Cursor::settle(Level& level) {
    Element& e = current_;
    std::uint16_t group = e.group, element = e.element;
    // The element object is reused, so whatever the last one left in these fields has to be
    // cleared before the branches below, which may set none of them.
    e.creatorElement = isCreatorElement(group, element);
    e.creator = {};
    e.privateEntry = {};
    e.fromDictionary = false;
    if (e.creatorElement && e.bytes) {
        // A creator in (gggg,00bb) reserves the elements bb00 to bbFF of its group: one at 0010
        // covers 1000 to 10FF. Only the bytes really held go into the name.
        level.creators.push_back(Creator{group, static_cast<std::uint8_t>(element),
                                         std::string(trimText(e.bytes.text().substr(0, e.held), true))});
    } else if (element >= 0x1000 && isPrivateGroup(group)) {
        for (const Creator& c : level.creators) {
            // Element 1012 shifted right by 8 gives block 10. There is no early exit, so a later
            // creator of the same block replaces an earlier one. Creators of outer levels are not
            // consulted.
            if (c.group == group && c.block == element >> 8) e.creator = c.text;
        }
        if (!e.creator.empty()) e.privateEntry = privateName(e.creator, group, element);
    }
    SettleInput in;
    in.group = group;
    in.element = element;
    in.storedVR = e.storedVR;
    in.hasChildren = e.children != nullptr;
    in.implicitVR = implicit_;
    in.creatorElement = e.creatorElement;
    in.privateEntry = e.privateEntry;
    in.keywords = keywords_;
    // Pixel Representation is passed as a callback because finding it scans whole levels, and only
    // elements that may be US or SS need it.
    e.vr = settledVR(in, pixelRepresentationOf, this, e.fromDictionary);
}

int Cursor::pixelRepresentationOf(void* cursor) { return static_cast<Cursor*>(cursor)->pixelRepresentation(); }

// Odd groups above 0008 except FFFF: 0009 is private, 0007 is not.
bool isPrivateGroup(std::uint16_t group) { return (group & 1) && group > 0x0008 && group != 0xFFFF; }

bool isCreatorElement(std::uint16_t group, std::uint16_t element) {
    return isPrivateGroup(group) && element >= 0x0010 && element <= 0x00FF;
}

std::string_view settledVR(const SettleInput& in, int (*pixelRepresentation)(void*), void* context,
                           bool& fromDictionary) {
    // The branches exclude each other and the first that fits decides. The result is a view into
    // the input's strings, the dictionary or a literal, so it must not outlive them.
    fromDictionary = false;
    std::string_view vr = in.storedVR;
    bool unknownVR = vr.empty() || vr == "UN";
    // Implicit VR stores no VR in the file, so a US here may stand for either type; only a Pixel
    // Representation of 1 makes it SS. Group 0002 is left out since file meta information is
    // always explicit.
    if (in.implicitVR && in.group != 0x0002 && vr == "US" && ambiguousVR(in.group, in.element) == "US or SS") {
        if (pixelRepresentation(context) == 1) vr = "SS";
    } else if (in.creatorElement && unknownVR) {
        vr = "LO";
    } else if (!in.privateEntry.name.empty() && unknownVR && in.privateEntry.vr.size() == 2 &&
               in.privateEntry.vr != "UN") {
        // Only a two-letter entry is taken, so a missing or compound dictionary VR leaves the
        // stored one as it is.
        vr = in.privateEntry.vr;
    } else if (vr == "UN" && !isPrivateGroup(in.group) && in.group != 0xFFFE && in.keywords && !in.hasChildren) {
        // A public element stored as UN reads by its dictionary VR, as the
        // registry intends; the front marks it.
        const std::string& known = in.keywords->vrOf(in.group, in.element);
        // SQ is refused because an element without children has no items to show. What fails this
        // test stays UN.
        if (known.size() == 2 && known != "UN" && known != "SQ" && known != "na") {
            vr = known;
            if (vr == "US" && ambiguousVR(in.group, in.element) == "US or SS" && pixelRepresentation(context) == 1) {
                vr = "SS";
            }
            fromDictionary = true;
        }
    }
    return vr;
}

// Gives the caller its own string where the inputs may go away before the result does.
std::string settleVR(const SettleInput& in, int (*pixelRepresentation)(void*), void* context, bool& fromDictionary) {
    return std::string(settledVR(in, pixelRepresentation, context, fromDictionary));
}

void Cursor::takePixelDataFrom(const hvArray* attributes) {
    // Anything but a struct array means there is no second source, and the walk ends with its
    // first array.
    pixelSource_ = isStructArray(attributes) ? attributes : nullptr;
}

bool hasRawSequences(const hvArray* attributes) {
    if (!isStructArray(attributes)) return false;
    AttrFields f(attributes);
    std::size_t count = hst::rowsOf(attributes) * hst::colsOf(attributes);
    for (std::size_t i = 0; i < count; ++i) {
        // A sequence counts as raw when its Data is non-empty bytes instead of a struct array.
        // Only the given array is searched, not its children.
        if (f.data >= 0 && bytesOf(hst::fieldAt(attributes, i, f.data)).size > 0 && textAt(attributes, i, f.vr) == "SQ") {
            return true;
        }
    }
    return false;
}

const Element* Cursor::next() {
    // Counts the levels left during this call alone, so a caller can close what it opened for
    // them.
    closed_ = 0;
    // Children are entered one call late, so that the caller gets the parent first. The new level
    // inherits the character set but starts with no creators and its own item count.
    if (descend_) {
        descend_ = false;
        const Element& parent = current_;
        const hvArray* children = parent.children;
        stack_.push_back(Level{children, fieldsOf(children), hst::rowsOf(children) * hst::colsOf(children), 0,
                               parent.depth + 1, stack_.back().charset, {}, -2, 0});
    }
    // Several levels can end at once: after the last element of an item that is itself last in its
    // sequence, both go. An empty child array is dropped here too, right after it was pushed.
    while (!stack_.empty() && stack_.back().next == stack_.back().count) {
        if (pixelSource_ && stack_.size() == 1) {
            // The call without the pixel flag ends before the pixel data
            // (also where its last element is a sequence whose items end
            // here): the top level goes on with the pixel call's elements
            // after its last.
            const hvArray* source = pixelSource_;
            // Cleared so that the switch happens once. Otherwise the end of the second array would
            // lead back here with no rows left to take, and the loop would not end.
            pixelSource_ = nullptr;
            Level& top = stack_.back();
            AttrFields f(source);
            // Rows up to the last location handed out are skipped: after 5000, an array with
            // locations 400, 5000 and 5200 goes on at index 2. This relies on ascending locations.
            std::size_t count = hst::rowsOf(source) * hst::colsOf(source), from = 0;
            while (from < count && numberAt(source, from, f.location) <= lastTopLocation_) ++from;
            // Only the array and the position change; the creators and the character set met so
            // far stay valid for the elements that follow.
            top.array = source;
            top.fields = f;
            top.count = count;
            top.next = from;
            continue;
        }
        stack_.pop_back();
        ++closed_;
    }
    if (stack_.empty()) return nullptr;
    Level& level = stack_.back();
    std::size_t i = level.next++;
    const hvArray* array = level.array;
    const AttrFields& f = level.fields;
    Row row(array, i);
    Element& e = current_;
    e.array = array;
    e.index = i;
    e.depth = level.depth;
    e.group = static_cast<std::uint16_t>(row.number(f.group));
    e.element = static_cast<std::uint16_t>(row.number(f.element));
    e.length = row.number(f.length);
    e.location = row.number(f.location);
    // Nested locations are left out, since the switch to the pixel call's array compares top-level
    // rows only.
    if (e.depth == 0) lastTopLocation_ = e.location;
    e.little = row.number(f.little) != 0;
    e.storedVR = row.text(f.vr);
    e.data = row.at(f.data);
    hst::ArrayView data = hst::viewOf(e.data);
    // Data is either a struct array of children or uint8 bytes; for any other class the element
    // has neither.
    e.children = data.classId == HV_CLASS_STRUCT ? e.data : nullptr;
    e.bytes = data.classId == HV_CLASS_UINT8
                  ? Bytes{static_cast<const std::uint8_t*>(data.data), data.rows * data.cols}
                  : Bytes{};
    // Bytes that a short read never delivered don't count as held: 100 bytes of which the read
    // obtained 60 have a tail of 40, so held is 60.
    e.held = e.bytes.size - (e.bytes && shortReads_ ? zeroTailOf(*shortReads_, e.location, e.bytes.size) : 0);
    e.isItem = e.group == 0xFFFE && e.element == 0xE000;
    e.itemNumber = e.isItem ? ++level.items : 0;
    // What the data set says about the values that follow, in it and its items.
    if (e.group == 0x0008 && e.element == 0x0005 && e.bytes) level.charset = Charset::fromValue(e.bytes.text().substr(0, e.held));
    // Has to come after bytes, held and children are filled, since the VR and the creator are
    // derived from them.
    settle(level);
    e.charset = level.charset.get();
    descend_ = e.children != nullptr;
    return &e;
}

}  // namespace view
