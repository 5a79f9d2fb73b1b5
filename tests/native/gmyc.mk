CORE_SOURCES += $(SRC)/gmyc/gtree.cpp $(SRC)/gmyc/numeric.cpp $(SRC)/gmyc/model.cpp
