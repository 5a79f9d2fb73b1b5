// The four input readers, driven as the package drives them: shared by the
// fuzz targets and by the native tests, which replay every input that once
// crashed or hung a reader.
#pragma once

#include <string>
#include <vector>

namespace fuzz_readers {

// The readers, by the names of their folders under corpus/ and regressions/.
const std::vector<std::string>& names();

// Reads the file at `path` with the named reader. Returns normally, or throws
// host::Error with the reader's own message: both are clean outcomes.
void read(const std::string& reader, const char* path);

}  // namespace fuzz_readers
