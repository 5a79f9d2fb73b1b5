CORE_SOURCES += $(SRC)/asap/asap.cpp $(SRC)/asap/coalescent.cpp $(SRC)/asap/asap_dist.cpp
