# The two commands of the README, and the package checks.
#   make demo   installs what is needed, builds the package and runs the
#               example analyses on the bundled data
#   make test   the same set-up, then every test; ends with "N passed, N failed"
#   make check  R CMD check on a built tarball

R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib

.PHONY: deps install demo test native check document clean

deps:
	@bash tools/deps.sh

install: deps
	@mkdir -p $(LIB)
	@$(R) CMD INSTALL --no-multiarch -l $(LIB) . > $(LIB)/install.log 2>&1 || { cat $(LIB)/install.log; exit 1; }

demo: install
	@R_LIBS=$(LIB) $(RSCRIPT) tools/demo.R

native:
	@$(MAKE) -s -C tests/native

test: install native
	@R_LIBS=$(LIB) $(RSCRIPT) tools/run-tests.R

document: install
	@R_LIBS=$(LIB) $(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'
	@$(MAKE) -s install

check: deps
	rm -rf sorvaten_*.tar.gz sorvaten.Rcheck
	$(R) CMD build --no-build-vignettes .
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual sorvaten_*.tar.gz

clean:
	rm -rf $(LIB) sorvaten_*.tar.gz sorvaten.Rcheck src/*.o src/*/*.o src/*/*/*.o src/*.so
	$(MAKE) -s -C tests/native clean
