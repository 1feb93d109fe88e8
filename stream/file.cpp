// The record's file stream.
#include <cstdio>

#include "stream/stream.h"

std::size_t streamRead(DICOM* dicom, void* destination, std::size_t count) {
    return std::fread(destination, 1, count, dicom->file);
}

std::int64_t streamTell(DICOM* dicom) { return static_cast<std::int64_t>(std::ftell(dicom->file)); }

bool streamSeek(DICOM* dicom, std::int64_t offset, int whence) {
    return std::fseek(dicom->file, static_cast<long>(offset), whence) == 0;
}

bool streamEof(DICOM* dicom) { return std::feof(dicom->file) != 0; }

bool streamError(DICOM* dicom) { return std::ferror(dicom->file) != 0; }
