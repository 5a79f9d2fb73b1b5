CORE_SOURCES += $(SRC)/abgd/sequence.cpp $(SRC)/abgd/distance.cpp $(SRC)/abgd/matrix_file.cpp \
	$(SRC)/abgd/gap.cpp $(SRC)/abgd/groups.cpp $(SRC)/abgd/run.cpp
