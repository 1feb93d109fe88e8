// The host operations beyond the module's contract that result conversion
// uses, and their fallbacks on the contract alone (TAGWALK_CONTRACT_ONLY).
// Results are the same either way; the extras only save time and memory.
#include <cstring>

#include "result/result.h"

#ifndef TAGWALK_CONTRACT_ONLY

// Looked up once for many elements, a number spares the host a search of
// the names for every value.
int structFieldNumber(const hvArray* structArray, const char* name) { return hvGetFieldNumber(structArray, name); }

void setStructField(hvArray* structArray, std::size_t index, int number, const char*, hvArray* value) {
    hvSetFieldByNumber(structArray, index, number, value);
}

// The model's own field list stands in for the count and names, which are passed only because the
// fallback, under the same signature, has to build the array from them.
hvArray* createStructLike(const hvArray* model, std::size_t rows, std::size_t cols, int, const char**) {
    return hvCreateStructLike(model, rows, cols);
}

// The names go unused here: a field is addressed by its number alone, so `numbers` must come from
// structFieldNumber on an array with the same fields.
void setScalarFields(hvArray* structArray, std::size_t index, int count, const int* numbers, const char* const*,
                     const char* const* texts, const double* values) {
    hvSetScalarFields(structArray, index, count, numbers, texts, values);
}

void setValueField(hvArray* structArray, std::size_t index, int number, const char*, std::uint8_t** data,
                   std::size_t count, std::size_t written) {
    if (data == nullptr) {
        // A null `data` means the record has no value and gives 0x0; a present buffer with `count`
        // 0 takes a later branch and gives a row instead.
        hvSetUint8Field(structArray, index, number, 0, 0, nullptr, 0);
    } else if (count >= hvMappedStorageBytes) {
        // The order matters: the block leaves the module's heap first, the row is then made over
        // the bytes `*data` still points to, and only then is the slot cleared, so the record no
        // longer names memory the host owns.
        void* block = heapRelinquish(*data);
        hvArray* row = hvCreateUint8RowAdopt(*data, count, block);
        *data = nullptr;
        hvSetFieldByNumber(structArray, index, number, row);
    } else {
        hvSetUint8Field(structArray, index, number, 1, count, *data, written);
    }
}

#else

// A placeholder: the setters below ignore the number and go by name.
int structFieldNumber(const hvArray*, const char*) { return -1; }

void setStructField(hvArray* structArray, std::size_t index, int, const char* name, hvArray* value) {
    hvSetField(structArray, index, name, value);
}

hvArray* createStructLike(const hvArray*, std::size_t rows, std::size_t cols, int count, const char** names) {
    return hvCreateStructMatrix(rows, cols, count, names);
}

void setScalarFields(hvArray* structArray, std::size_t index, int count, const int*, const char* const* names,
                     const char* const* texts, const double* values) {
    for (int i = 0; i < count; ++i) {
        const char* text = texts != nullptr ? texts[i] : nullptr;
        // The text decides the type, so an empty string still makes a char array, while a null
        // entry falls back to the double at the same position.
        hvArray* value = text != nullptr ? hvCreateString(text) : hvCreateDoubleScalar(values[i]);
        hvSetField(structArray, index, names[i], value);
    }
}

void setValueField(hvArray* structArray, std::size_t index, int, const char* name, std::uint8_t** data,
                   std::size_t count, std::size_t written) {
    hvArray* value;
    if (data == nullptr) {
        value = hvCreateNumericMatrix(0, 0, HV_CLASS_UINT8, HV_REAL);
    } else {
        value = hvCreateNumericMatrix(1, count, HV_CLASS_UINT8, HV_REAL);
        // With `count` 1000 and `written` 600, the row has 1000 elements and 600 are copied.
        // `*data` is left set, so the block stays with the record whatever its size.
        std::memcpy(hvGetData(value), *data, written);
    }
    hvSetField(structArray, index, name, value);
}

#endif
