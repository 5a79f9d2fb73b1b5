# The readers as the fuzz targets drive them, for the replay of the inputs
# that once crashed or hung one of them.
CORE_SOURCES += ../fuzz/readers.cpp
