// GDCM as a peer: gdcm::Reader, then every element visited. Implicit-VR
// elements arrive without a VR and sequences of defined length as raw bytes,
// so the walk asks the dictionary and parses those, or they would stay
// unread.
#include <gdcmDataSet.h>
#include <gdcmDict.h>
#include <gdcmDicts.h>
#include <gdcmGlobal.h>
#include <gdcmItem.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>

#include <memory>
#include <set>
#include <vector>

#include "bench/bench.h"

namespace bench {
namespace {

// Runs a benchmark case through GDCM and reports how many objects were visited, with a sum of
// first bytes that makes the walk depend on the values. A lookup case asks the dictionary for each
// tag and opens no file. Other cases read a file, up to the pixel data or whole, and then walk its
// meta header and its data set. The walk and walkItems call each other to descend through nested
// sequences, adding to the same Outcome. Building a reader turns off GDCM's trace output for the
// whole process.
class GdcmReader : public Reader {
public:
    GdcmReader() : dicts_(gdcm::Global::GetInstance().GetDicts()) {
        gdcm::Trace::SetWarning(false);
        gdcm::Trace::SetError(false);
        gdcm::Trace::SetDebug(false);
    }
    const char* name() const override { return "GDCM"; }
    // Frame cases are declined because run has no partial read: it would read the whole file for
    // them.
    bool handles(const Case& c) const override { return c.kind != Kind::pixelsFrames; }

    Outcome run(const Case& c) override {
        Outcome outcome;
        if (c.kind == Kind::lookup) {
            for (const Tag& t : c.tags) {
                const gdcm::DictEntry& entry = dicts_.GetDictEntry(gdcm::Tag(t.group, t.element));
                outcome.sink += static_cast<std::uint64_t>(entry.GetVR());
            }
            outcome.visited = c.tags.size();
            return outcome;
        }
        gdcm::Reader reader;
        reader.SetFileName(c.path.c_str());
        const bool read = c.kind == Kind::header ? reader.ReadUpToTag(gdcm::Tag(0x7FE0, 0x0010), skip_)
                                                 : reader.Read();
        if (!read) {
            outcome.ok = false;
            outcome.note = "gdcm::Reader failed";
            return outcome;
        }
        walk(reader.GetFile().GetHeader(), outcome);
        walk(reader.GetFile().GetDataSet(), outcome);
        return outcome;
    }

private:
    void walk(const gdcm::DataSet& dataSet, Outcome& outcome) {
        for (gdcm::DataSet::ConstIterator it = dataSet.Begin(); it != dataSet.End(); ++it) {
            const gdcm::DataElement& element = *it;
            ++outcome.visited;
            // Empty elements have been counted by now, and GetValue must not be called on them, as
            // there is no value to refer to.
            if (element.IsEmpty()) continue;
            const gdcm::Value& value = element.GetValue();
            if (const auto* items = dynamic_cast<const gdcm::SequenceOfItems*>(&value)) {
                walkItems(*items, outcome);
            } else if (const auto* fragments = dynamic_cast<const gdcm::SequenceOfFragments*>(&value)) {
                const gdcm::ByteValue* table = fragments->GetTable().GetByteValue();
                if (table && table->GetLength() > 0) outcome.sink += static_cast<unsigned char>(table->GetPointer()[0]);
                for (std::size_t i = 0; i < fragments->GetNumberOfFragments(); ++i) {
                    const gdcm::ByteValue* bytes = fragments->GetFragment(i).GetByteValue();
                    if (bytes && bytes->GetLength() > 0) outcome.sink += static_cast<unsigned char>(bytes->GetPointer()[0]);
                    // Each fragment counts as visited, while the offset table adds to the sink but
                    // not to the count.
                    ++outcome.visited;
                }
            } else if (const auto* bytes = dynamic_cast<const gdcm::ByteValue*>(&value)) {
                gdcm::VR vr = element.GetVR();
                // A VR found in the file wins; the dictionary is asked only when there is none.
                if (vr == gdcm::VR::INVALID) vr = dicts_.GetDictEntry(element.GetTag()).GetVR();
                if (vr == gdcm::VR::SQ) {
                    // The parsed sequence is a new object, so the smart pointer must hold it until
                    // walkItems returns. A null result is passed over, though the element itself
                    // stays counted.
                    gdcm::SmartPointer<gdcm::SequenceOfItems> parsed = element.GetValueAsSQ();
                    if (parsed) walkItems(*parsed, outcome);
                } else if (bytes->GetLength() > 0) {
                    outcome.sink += static_cast<unsigned char>(bytes->GetPointer()[0]);
                }
            }
        }
    }

    void walkItems(const gdcm::SequenceOfItems& items, Outcome& outcome) {
        // GDCM numbers items from 1, hence the inclusive upper bound. Two items of three elements
        // each add 8 to visited: the items and their elements.
        for (std::size_t i = 1; i <= items.GetNumberOfItems(); ++i) {
            ++outcome.visited;
            walk(items.GetItem(i).GetNestedDataSet(), outcome);
        }
    }

    const gdcm::Dicts& dicts_;
    // Without this the reader still reads the pixel data value it stops at.
    const std::set<gdcm::Tag> skip_{gdcm::Tag(0x7FE0, 0x0010)};
};

}  // namespace

std::unique_ptr<Reader> makeGdcmReader() { return std::make_unique<GdcmReader>(); }

}  // namespace bench
