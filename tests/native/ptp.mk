# PTP core, compiled without R (routines.cpp is the only R-facing file).
CORE_SOURCES += $(SRC)/ptp/util.cpp $(SRC)/ptp/likelihood.cpp $(SRC)/ptp/dp.cpp $(SRC)/ptp/mcmc.cpp \
                $(SRC)/ptp/tree/newick.cpp $(SRC)/ptp/tree/tree.cpp
